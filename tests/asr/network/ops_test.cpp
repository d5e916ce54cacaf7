// Each kernel and op of the network against a slow, obviously correct double-precision reference, over a table of
// shapes that includes the awkward ones (one row, odd sizes, more threads than rows, the decoder's tiny products).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "asr/network/kernels.h"
#include "asr/network/ops.h"

namespace qvlf::asr {
namespace {

std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::vector<std::int8_t> random_int8(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-127, 127);
  std::vector<std::int8_t> v(n);
  for (auto& x : v) x = std::int8_t(dist(rng));
  return v;
}

double gelu_ref(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

struct Shape { const char* name; int m, n, k; };
constexpr Shape kProducts[] = {
    {"scalar", 1, 1, 1},          {"one row, decoder width", 1, 96, 64},  {"beams", 5, 300, 128},
    {"odd everything", 7, 13, 29}, {"encoder-like", 150, 192, 64},        {"long reduction", 3, 17, 1024},
    // Every few-rows width the decoder's beams give, with odd columns and a ragged end of the reduction.
    {"two rows", 2, 9, 47}, {"six rows", 6, 11, 100}, {"eight rows", 8, 15, 33},
    // Past the few-rows path: ragged tiles of rows and columns, and a reduction over more than one chunk of k.
    {"ragged tiles over chunks of k", 37, 14, 2100},
    // Whole and ragged panels of columns side by side, with an odd reduction: a last pair half padding.
    {"ragged panels, odd reduction", 23, 35, 517}, {"whole tiles", 12, 32, 512},
};

TEST(Int8Gemm, MatchesExactIntegerProduct) {
  kernels::Int8Gemm gemm;
  for (const Shape& s : kProducts) {
    SCOPED_TRACE(s.name);
    const auto a = random_int8(std::size_t(s.m) * s.k, 1), b = random_int8(std::size_t(s.n) * s.k, 2);
    std::vector<std::int32_t> c(std::size_t(s.m) * s.n, -1);
    gemm.run(s.m, s.n, s.k, a.data(), b.data(), c.data());
    for (int i = 0; i < s.m; ++i)
      for (int j = 0; j < s.n; ++j) {
        std::int64_t want = 0;
        for (int p = 0; p < s.k; ++p) want += std::int64_t(a[std::size_t(i) * s.k + p]) * b[std::size_t(j) * s.k + p];
        ASSERT_EQ(c[std::size_t(i) * s.n + j], want) << i << "," << j;
      }
  }
}

TEST(Int8Gemm, ExtremeValuesDoNotSaturate) {
  // -127 * -127 summed over a long row overflows any 16-bit intermediate; one row and many take different paths.
  kernels::Int8Gemm gemm;
  const int k = 2048;
  for (const int m : {1, 13}) {
    SCOPED_TRACE(m);
    std::vector<std::int8_t> a(std::size_t(m) * k, -127), b(std::size_t(2) * k, -127);
    std::vector<std::int32_t> c(std::size_t(m) * 2, 0);
    gemm.run(m, 2, k, a.data(), b.data(), c.data());
    for (const std::int32_t sum : c) EXPECT_EQ(sum, 127 * 127 * k);
  }
}

TEST(QuantizeRows, ScaleIs127OverTheLargestMagnitude) {
  const std::vector<float> x = {0.5f, -2.0f, 1.0f, 0.0f, /* zero row */ 0.0f, 0.0f, 0.0f, 0.0f,
                                /* ties */ 0.25f, 1.0f, -0.75f, 0.3f};
  std::vector<std::int8_t> q(12);
  std::vector<float> scales(3);
  kernels::quantize_rows(x.data(), 3, 4, q.data(), scales.data());
  EXPECT_FLOAT_EQ(scales[0], 63.5f);
  EXPECT_EQ(std::vector<int>(q.begin(), q.begin() + 4), (std::vector<int>{32, -127, 64, 0}));  // 31.75 -> 32
  EXPECT_FLOAT_EQ(scales[1], 1.0f);
  EXPECT_EQ(std::vector<int>(q.begin() + 4, q.begin() + 8), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_FLOAT_EQ(scales[2], 127.0f);
  EXPECT_EQ(std::vector<int>(q.begin() + 8, q.end()), (std::vector<int>{32, 127, -95, 38}));  // 31.75, -95.25, 38.1
}

// Float32 and int8 linear layers, bias or none, GELU or none, on both ways the float path splits its work.
TEST(Linear, MatchesReference) {
  ops::Context ctx(2);
  ops::Scratch scratch;
  struct Case { const char* name; int m, out, in; bool quantized, bias; kernels::Activation act; };
  const Case cases[] = {
      {"float, one row (split by columns)", 1, 600, 64, false, true, kernels::Activation::none},
      {"float, many rows (split by rows)", 130, 40, 48, false, true, kernels::Activation::gelu},
      {"float, no bias", 3, 7, 5, false, false, kernels::Activation::none},
      {"float, tanh gelu", 9, 33, 16, false, true, kernels::Activation::gelu_tanh},
      {"int8, one row", 1, 300, 64, true, true, kernels::Activation::none},
      {"int8, many rows with gelu", 70, 96, 128, true, true, kernels::Activation::gelu},
      {"int8, no bias", 5, 31, 17, true, false, kernels::Activation::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = random_floats(std::size_t(c.m) * c.in, 3);
    const auto wf = random_floats(std::size_t(c.out) * c.in, 4, 0.2f);
    const auto bias = random_floats(std::size_t(c.out), 5);
    const auto wq = random_int8(std::size_t(c.out) * c.in, 6);
    std::vector<float> wscale(std::size_t(c.out));
    for (int r = 0; r < c.out; ++r) wscale[std::size_t(r)] = 100.0f + float(r % 17);
    ops::Linear w;
    w.out = c.out;
    w.in = c.in;
    w.bias = c.bias ? bias.data() : nullptr;
    if (c.quantized) {
      w.q = wq.data();
      for (float s : wscale) w.inv_scale.push_back(1.0f / s);
    } else {
      w.f = wf.data();
    }
    std::vector<float> y(std::size_t(c.m) * c.out);
    ops::linear(ctx, w, x.data(), c.m, y.data(), c.act, scratch);

    for (int i = 0; i < c.m; ++i) {
      // The int8 reference quantises the row exactly as stated (127 / max|row|, round half to even).
      std::vector<double> row(std::size_t(c.in));
      double amax = 0;
      for (int p = 0; p < c.in; ++p) amax = std::max(amax, double(std::fabs(x[std::size_t(i) * c.in + p])));
      const double in_scale = amax > 0 ? double(127.0f / float(amax)) : 1.0;
      for (int p = 0; p < c.in; ++p) {
        const double v = x[std::size_t(i) * c.in + p];
        row[std::size_t(p)] = c.quantized ? std::nearbyint(double(float(v * in_scale))) : v;
      }
      for (int j = 0; j < c.out; ++j) {
        double acc = 0;
        for (int p = 0; p < c.in; ++p)
          acc += row[std::size_t(p)] *
                 (c.quantized ? double(wq[std::size_t(j) * c.in + p]) : double(wf[std::size_t(j) * c.in + p]));
        double want = c.quantized ? acc / (in_scale * wscale[std::size_t(j)]) : acc;
        if (c.bias) want += bias[std::size_t(j)];
        if (c.act == kernels::Activation::gelu) want = gelu_ref(want);
        if (c.act == kernels::Activation::gelu_tanh)
          want = 0.5 * want * (1 + std::tanh(std::sqrt(2 / M_PI) * (want + 0.044715 * want * want * want)));
        ASSERT_NEAR(y[std::size_t(i) * c.out + j], want, 2e-5 * (1 + std::fabs(want))) << i << "," << j;
      }
    }
  }
}

// A Linear over int8 weights (per-row scales) or float32 ones, with a bias; the data lives in the fixture.
struct TestLinear {
  TestLinear(int out, int in, bool quantized, std::uint32_t seed)
      : f(random_floats(std::size_t(out) * in, seed, 0.2f)), q(random_int8(std::size_t(out) * in, seed + 1)),
        bias(random_floats(std::size_t(out), seed + 2)) {
    w.out = out;
    w.in = in;
    w.bias = bias.data();
    if (quantized) {
      w.q = q.data();
      for (int r = 0; r < out; ++r) w.inv_scale.push_back(1.0f / (100.0f + float(r % 13)));
    } else {
      w.f = f.data();
    }
  }
  std::vector<float> f;
  std::vector<std::int8_t> q;
  std::vector<float> bias;
  ops::Linear w;
};

// The encoder's products that run a block of rows at a time must give, bit for bit, what the plain linears give
// for the same rows: on a few rows (one block) and on a window's length (blocks, the last ragged), int8 and float32.
TEST(RowBlockProducts, GiveThePlainLinearsBits) {
  ops::Context ctx(2);
  ops::Scratch scratch;
  for (const bool quantized : {true, false})
    for (const int m : {40, 300}) {
      SCOPED_TRACE(std::string(quantized ? "int8, " : "float32, ") + std::to_string(m) + " rows");
      const auto x = random_floats(std::size_t(m) * 64, 21);
      const TestLinear in(256, 64, quantized, 30), out(64, 256, quantized, 40), kv(2 * 48, 64, quantized, 50);

      std::vector<float> hidden(std::size_t(m) * 256), want(std::size_t(m) * 64), got(want.size(), -1.0f);
      ops::linear(ctx, in.w, x.data(), m, hidden.data(), kernels::Activation::gelu, scratch);
      ops::linear(ctx, out.w, hidden.data(), m, want.data(), kernels::Activation::none, scratch);
      ops::feed_forward(ctx, in.w, out.w, x.data(), m, got.data(), kernels::Activation::gelu, scratch);
      EXPECT_EQ(got, want) << "feed_forward";

      std::vector<float> rows(std::size_t(m) * 96);
      ops::linear(ctx, kv.w, x.data(), m, rows.data(), kernels::Activation::none, scratch);
      std::vector<float> keys(std::size_t(48) * m, -1.0f), values(keys.size(), -1.0f);
      ops::linear_transposed_halves(ctx, kv.w, x.data(), m, keys.data(), values.data(), scratch);
      for (int c = 0; c < 48; ++c)
        for (int j = 0; j < m; ++j) {
          ASSERT_EQ(keys[std::size_t(c) * m + j], rows[std::size_t(j) * 96 + c]) << "key " << c << "," << j;
          ASSERT_EQ(values[std::size_t(c) * m + j], rows[std::size_t(j) * 96 + 48 + c]) << "value " << c << "," << j;
        }
    }
}

TEST(Linear, RejectsAShapeItCannotRun) {
  ops::Context ctx;
  ops::Scratch scratch;
  ops::Linear w;  // no weights at all
  w.out = 4;
  w.in = 4;
  float x[4] = {}, y[4] = {};
  EXPECT_THROW(ops::linear(ctx, w, x, 1, y, kernels::Activation::none, scratch), std::invalid_argument);
}

TEST(ScalarFunctions, StayWithinFloatAccuracyOfTheLibraryFunctions) {
  double exp_err = 0, erf_err = 0, gelu_err = 0;
  for (double x = -87.0; x <= 88.0; x += 0.0137) {
    const double want = std::exp(double(float(x)));
    exp_err = std::max(exp_err, std::fabs(kernels::fast_exp(float(x)) - want) / want);
  }
  for (double x = -8.0; x <= 8.0; x += 0.00113) {
    erf_err = std::max(erf_err, std::fabs(kernels::fast_erf(float(x)) - std::erf(double(float(x)))));
    gelu_err = std::max(gelu_err, std::fabs(kernels::gelu(float(x)) - gelu_ref(double(float(x)))) /
                                      (1 + std::fabs(double(float(x)))));
  }
  EXPECT_LT(exp_err, 3e-7);
  EXPECT_LT(erf_err, 5e-7);
  EXPECT_LT(gelu_err, 5e-7);
  EXPECT_EQ(kernels::fast_exp(-1000.0f) < 1e-37f, true);  // saturates, never NaN
  EXPECT_FLOAT_EQ(kernels::fast_erf(100.0f), 1.0f);
  EXPECT_FLOAT_EQ(kernels::gelu_tanh(-100.0f), -0.0f);
  EXPECT_FLOAT_EQ(kernels::gelu_tanh(100.0f), 100.0f);
}

TEST(LayerNorm, MatchesReferenceAndClampsVariance) {
  for (int n : {1, 7, 64, 384, 1280}) {
    SCOPED_TRACE(n);
    const int m = 5;
    auto x = random_floats(std::size_t(m) * n, 7, 3.0f);
    for (int j = 0; j < n; ++j) x[std::size_t(j)] = 1000.5f;  // a constant row: variance is 0, maybe negative in float
    const auto gamma = random_floats(std::size_t(n), 8), beta = random_floats(std::size_t(n), 9);
    std::vector<float> y(x.size());
    ops::layer_norm(ops::Context(), x.data(), m, n, gamma.data(), beta.data(), y.data());
    for (int i = 0; i < m; ++i) {
      double mean = 0, var = 0;
      for (int j = 0; j < n; ++j) mean += x[std::size_t(i) * n + j];
      mean /= n;
      for (int j = 0; j < n; ++j) var += std::pow(x[std::size_t(i) * n + j] - mean, 2);
      var /= n;
      for (int j = 0; j < n; ++j) {
        const double want = (x[std::size_t(i) * n + j] - mean) / std::sqrt(var + 1e-5) * gamma[std::size_t(j)] + beta[std::size_t(j)];
        ASSERT_NEAR(y[std::size_t(i) * n + j], want, 1e-4 * (1 + std::fabs(want))) << i << "," << j;
      }
    }
  }
}

TEST(Softmax, MatchesReferenceWithoutOverflow) {
  for (int n : {1, 2, 31, 1500}) {
    SCOPED_TRACE(n);
    auto x = random_floats(std::size_t(n), 10, 20.0f);
    x[0] = 500.0f;  // exp would overflow without the max shift
    std::vector<double> want(x.begin(), x.end());
    const double mx = *std::max_element(want.begin(), want.end());
    double sum = 0;
    for (double& v : want) sum += (v = std::exp(v - mx));
    kernels::softmax(x.data(), n);
    for (int j = 0; j < n; ++j) ASSERT_NEAR(x[std::size_t(j)], want[std::size_t(j)] / sum, 1e-6) << j;
  }
}

TEST(RowScans, GiveWhatThePlainLoopsGive) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { const char* name; std::vector<float> row; };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one", {2.0f}},
      {"ties: the first wins", {1, 5, 3, 5, 5}},
      {"all forbidden", std::vector<float>(40, -inf)},
  };
  for (int n : {15, 16, 17, 51865}) {
    auto row = random_floats(std::size_t(n), std::uint32_t(20 + n), 4.0f);
    for (std::size_t i = 0; i < row.size(); i += 3) row[i] = -inf;
    cases.push_back({"random with forbidden ids", row});
    row.back() = 99.0f;
    cases.push_back({"largest in the last, maybe ragged, stretch", row});
    row[row.size() / 2] = 99.0f;
    cases.push_back({"largest twice", row});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << c.row.size());
    const int n = static_cast<int>(c.row.size());
    const auto top = std::max_element(c.row.begin(), c.row.end());
    EXPECT_EQ(kernels::max_value(c.row.data(), n), n == 0 ? -inf : *top);
    EXPECT_EQ(kernels::first_max_index(c.row.data(), n), top - c.row.begin());
    const auto weights = random_floats(c.row.size(), 31, 0.01f);
    double want = 0;
    for (int i = 0; i < n; ++i)
      if (c.row[std::size_t(i)] != -inf) want += weights[std::size_t(i)];
    EXPECT_NEAR(kernels::sum_allowed(weights.data(), c.row.data(), n), want, 1e-12);
  }
}

// Scores against transposed keys are computed in column groups whose width depends on where a column falls; the
// sum of each column must not: the same keys give the same scores however many columns follow them.
TEST(ScoresAgainstTransposedKeys, AColumnScoresTheSameWhereverItFalls) {
  constexpr int K = 64, WIDE = 1536;
  const auto keys = random_floats(std::size_t(K) * WIDE, 40);
  for (int m : {1, 5, 8}) {
    const auto q = random_floats(std::size_t(m) * K, 41);
    std::vector<float> all(std::size_t(m) * WIDE);
    kernels::small_scores_t(m, WIDE, K, 0.125f, q.data(), K, keys.data(), WIDE, all.data(), WIDE);
    for (int n : {1500, 1472, 40, 17, 16, 5}) {
      SCOPED_TRACE(testing::Message() << m << " rows, " << n << " columns");
      std::vector<float> part(std::size_t(m) * n);
      kernels::small_scores_t(m, n, K, 0.125f, q.data(), K, keys.data(), WIDE, part.data(), n);
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
          ASSERT_EQ(part[std::size_t(i) * n + j], all[std::size_t(i) * WIDE + j]) << i << "," << j;
    }
  }
}

// Naive convolution, kernel 3, zero padding 1: y[t][o] = b[o] + sum_c,k w[o][c][k] x[c][t*stride + k - 1].
TEST(Conv1d, MatchesDirectConvolution) {
  ops::Context ctx(2);
  ops::Scratch scratch;
  struct Case { const char* name; int in, out, t, stride; bool channel_major; };
  const Case cases[] = {
      {"mel-like input, stride 1", 8, 12, 20, 1, true},  {"time-major, stride 2", 12, 12, 20, 2, false},
      {"odd length, stride 2", 5, 3, 7, 2, false},       {"single frame", 4, 6, 1, 1, true},
      {"two frames, stride 2", 3, 2, 2, 2, true},
      // Long enough to run in row blocks, the last one ragged.
      {"a window's length in row blocks, stride 2", 6, 10, 601, 2, false},
      {"a window's length in row blocks, stride 1", 4, 8, 530, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = random_floats(std::size_t(c.in) * c.t, 11);
    const auto w = random_floats(std::size_t(c.out) * c.in * 3, 12, 0.3f);
    const auto b = random_floats(std::size_t(c.out), 13);
    auto at = [&](int ch, int t) -> double {
      if (t < 0 || t >= c.t) return 0.0;
      return c.channel_major ? x[std::size_t(ch) * c.t + t] : x[std::size_t(t) * c.in + ch];
    };
    ops::Linear lin;
    lin.out = c.out;
    lin.in = c.in * 3;
    lin.f = w.data();
    lin.bias = b.data();
    const int t_out = (c.t - 1) / c.stride + 1;
    std::vector<float> y(std::size_t(t_out) * c.out);
    ops::conv1d(ctx, lin, x.data(), c.in, c.t, c.channel_major ? std::size_t(c.t) : 1,
                c.channel_major ? 1 : std::size_t(c.in), c.stride, y.data(), kernels::Activation::gelu, scratch);
    for (int t = 0; t < t_out; ++t)
      for (int o = 0; o < c.out; ++o) {
        double acc = b[std::size_t(o)];
        for (int ch = 0; ch < c.in; ++ch)
          for (int k = 0; k < 3; ++k) acc += w[(std::size_t(o) * c.in + ch) * 3 + k] * at(ch, t * c.stride + k - 1);
        ASSERT_NEAR(y[std::size_t(t) * c.out + o], gelu_ref(acc), 1e-4 * (1 + std::fabs(acc))) << t << "," << o;
      }
  }
}

// Attention over strided, batched Q/K/V, with and without the causal limit.
TEST(Attention, MatchesReference) {
  ops::Context ctx(2);
  struct Case { const char* name; int batches, heads, dh, queries, keys, causal; bool transposed; };
  const Case cases[] = {
      {"encoder self-attention, blocks of queries", 1, 3, 8, 150, 150, -1, false},
      {"cross-attention, stacked beams", 1, 2, 16, 5, 40, -1, false},
      {"cross-attention, transposed keys and values", 1, 2, 16, 5, 40, -1, true},
      {"prompt against transposed keys and values", 2, 2, 8, 20, 33, -1, true},
      {"one beam against a whole window's transposed keys", 1, 2, 64, 1, 1500, -1, true},
      {"eight beams, odd head width, ragged key blocks", 1, 2, 7, 8, 70, -1, true},
      {"causal prompt", 2, 2, 8, 9, 9, 0, false},
      {"causal step over a cache", 3, 2, 8, 1, 12, 11, false},
      {"causal chunk over a cache", 2, 4, 4, 3, 10, 7, false},
      {"single key", 1, 1, 4, 1, 1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = c.heads * c.dh;
    // Q inside a wider fused row, K and V in another buffer, so every stride differs from the width.
    const int ldq = 3 * width, ldkv = 2 * width + 3, ldo = width + 5;
    const std::size_t q_batch = std::size_t(c.queries) * ldq + 7, kv_batch = std::size_t(c.keys) * ldkv + 11,
                      out_batch = std::size_t(c.queries) * ldo;
    const auto q = random_floats(c.batches * q_batch, 14, 2.0f);
    const auto kv = random_floats(c.batches * kv_batch, 15, 2.0f);
    std::vector<float> out(c.batches * out_batch, 123.0f);
    ops::AttentionArgs a;
    a.batches = c.batches;
    a.heads = c.heads;
    a.head_dim = c.dh;
    a.queries = c.queries;
    a.keys = c.keys;
    a.causal_offset = c.causal;
    a.q = q.data();
    a.ldq = ldq;
    a.q_batch = q_batch;
    a.k = kv.data();
    a.v = kv.data() + width;
    a.ldk = a.ldv = ldkv;
    a.k_batch = a.v_batch = kv_batch;
    // The same keys stored [width x keys] with padded rows.
    const int ldkt = c.keys + 3;
    const std::size_t kt_batch = std::size_t(width) * ldkt;
    std::vector<float> kt(c.batches * kt_batch, -1e30f), vt(c.batches * kt_batch, -1e30f);
    for (int b = 0; b < c.batches; ++b)
      for (int j = 0; j < c.keys; ++j)
        for (int col = 0; col < width; ++col) {
          kt[b * kt_batch + std::size_t(col) * ldkt + j] = kv[b * kv_batch + std::size_t(j) * ldkv + col];
          vt[b * kt_batch + std::size_t(col) * ldkt + j] = kv[b * kv_batch + std::size_t(j) * ldkv + width + col];
        }
    if (c.transposed) {
      a.keys_transposed = a.values_transposed = true;
      a.k = kt.data();
      a.v = vt.data();
      a.ldk = a.ldv = ldkt;
      a.k_batch = a.v_batch = kt_batch;
    }
    a.out = out.data();
    a.ldo = ldo;
    a.out_batch = out_batch;
    ops::attention(ctx, a);
    for (int b = 0; b < c.batches; ++b)
      for (int h = 0; h < c.heads; ++h)
        for (int i = 0; i < c.queries; ++i) {
          const int visible = c.causal < 0 ? c.keys : c.causal + i + 1;
          std::vector<double> p(static_cast<std::size_t>(visible));
          for (int j = 0; j < visible; ++j) {
            double dot = 0;
            for (int e = 0; e < c.dh; ++e)
              dot += double(q[b * q_batch + std::size_t(i) * ldq + h * c.dh + e]) *
                     kv[b * kv_batch + std::size_t(j) * ldkv + h * c.dh + e];
            p[std::size_t(j)] = dot / std::sqrt(double(c.dh));
          }
          const double mx = *std::max_element(p.begin(), p.end());
          double sum = 0;
          for (double& v : p) sum += (v = std::exp(v - mx));
          for (int e = 0; e < c.dh; ++e) {
            double want = 0;
            for (int j = 0; j < visible; ++j)
              want += p[std::size_t(j)] / sum * kv[b * kv_batch + std::size_t(j) * ldkv + width + h * c.dh + e];
            ASSERT_NEAR(out[b * out_batch + std::size_t(i) * ldo + h * c.dh + e], want, 1e-4 * (1 + std::fabs(want)))
                << b << "," << h << "," << i << "," << e;
          }
        }
    // Padding between rows is left alone.
    if (ldo > width) {
      EXPECT_EQ(out[std::size_t(width)], 123.0f);
    }
  }
}

// Half precision: the vector conversions must give the portable ones' bits, round to nearest even, and keep
// infinities, NaN, signed zeros and subnormals; counts not a multiple of eight exercise the scalar tails.
TEST(HalfFloats, ConvertLikeThePortableCodeAndRoundToNearestEven) {
  struct Case { float value; std::uint16_t bits; };
  const Case cases[] = {
      {0.0f, 0x0000},      {-0.0f, 0x8000},        {1.0f, 0x3c00},           {-2.0f, 0xc000},
      {65504.0f, 0x7bff},  {65519.0f, 0x7bff},     {65520.0f, 0x7c00},       {1e6f, 0x7c00},
      {0x1p-24f, 0x0001},  {0x1p-25f, 0x0000},     {0x1.8p-24f, 0x0002},     {0x1p-14f, 0x0400},
      {1.0f + 0x1p-11f, 0x3c00},  // a tie rounds to the even mantissa
      {1.0f + 0x1.8p-10f, 0x3c02},
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {-std::numeric_limits<float>::infinity(), 0xfc00},
  };
  std::vector<float> values;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kernels::float_to_half(c.value), c.bits);
    if (c.value == c.value && std::fabs(c.value) < 65520.0f && c.bits != 0x0000 && c.bits != 0x8000 &&
        c.value != 0x1.8p-24f && c.value != 1.0f + 0x1p-11f && c.value != 1.0f + 0x1.8p-10f && c.value != 65519.0f) {
      EXPECT_EQ(kernels::half_to_float(c.bits), c.value);
    }
    values.push_back(c.value);
  }
  EXPECT_TRUE(std::isnan(kernels::half_to_float(kernels::float_to_half(std::numeric_limits<float>::quiet_NaN()))));
  // Values over the whole range of exponents, in vector lengths and scalar tails.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> exponent(-30.0f, 17.0f);
  for (int i = 0; i < 4003; ++i) values.push_back((i % 2 ? -1.0f : 1.0f) * std::exp2(exponent(rng)));
  std::vector<std::uint16_t> halves(values.size());
  kernels::to_half(values.data(), values.size(), halves.data());
  std::vector<float> back(values.size());
  kernels::from_half(halves.data(), halves.size(), back.data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    ASSERT_EQ(halves[i], kernels::float_to_half(values[i]));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(kernels::half_to_float(halves[i])));
    // Normal halves keep the value to half a unit in the 11th significant bit.
    if (std::fabs(values[i]) >= 0x1p-14f && std::fabs(values[i]) < 65504.0f) {
      ASSERT_LE(std::fabs(back[i] - values[i]), std::fabs(values[i]) * 0x1p-11f);
    }
  }
}

// The few-rows products over half keys and values must be the float products over the same (rounded) values, on
// the decoder's shapes and the awkward ones: one to eight rows, a window's 1500 positions, odd head widths, fewer
// than eight keys, columns and value rows that leave ragged tails.
TEST(HalfFloats, FewRowsProductsEqualTheFloatProductsOfTheSameValues) {
  struct Shape { int m, n, k; };
  const Shape shapes[] = {{1, 1500, 64}, {5, 1500, 64}, {8, 1500, 64}, {3, 70, 7}, {6, 5, 9}, {2, 17, 33}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " x " << s.k);
    const int ldb = s.n + 3;
    const auto a = random_floats(std::size_t(s.m) * s.k, 60);
    auto b = random_floats(std::size_t(s.k) * ldb, 61, 2.0f);
    std::vector<std::uint16_t> bh(b.size());
    kernels::to_half(b.data(), b.size(), bh.data());
    kernels::from_half(bh.data(), bh.size(), b.data());  // the float products get the very values the halves hold
    std::vector<float> want(std::size_t(s.m) * s.n), got(want.size());
    kernels::small_scores_t(s.m, s.n, s.k, 0.125f, a.data(), s.k, b.data(), ldb, want.data(), s.n);
    kernels::small_scores_t_half(s.m, s.n, s.k, 0.125f, a.data(), s.k, bh.data(), ldb, got.data(), s.n);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << i;

    // Weights [m x k'] against values [n' x k'] stored [n' rows, ldb]: here n' = k rows of n positions.
    const auto p = random_floats(std::size_t(s.m) * s.n, 62);
    std::vector<float> sum_want(std::size_t(s.m) * s.k), sum_got(sum_want.size());
    kernels::small_weighted_sum_t(s.m, s.k, s.n, p.data(), s.n, b.data(), ldb, sum_want.data(), s.k);
    kernels::small_weighted_sum_t_half(s.m, s.k, s.n, p.data(), s.n, bh.data(), ldb, sum_got.data(), s.k);
    for (std::size_t i = 0; i < sum_want.size(); ++i)
      ASSERT_NEAR(sum_got[i], sum_want[i], 1e-5 * (1 + std::fabs(sum_want[i]))) << i;
  }
}

// The cross-attention of an int8 model end to end in half precision: the window's keys and values projected and
// stored as halves, then read by one beam, five beams and a prompt's many queries, against the same projection
// kept in float32. Half rounding moves each key and value by at most 2^-11 (4.9e-4) of itself, and the outputs move
// by about that much of their scale (6e-4 here): the bound is 2e-3, against the about 1e-2 by which int8 weights and
// activations already differ from float32.
TEST(HalfFloats, CrossAttentionStaysWithinHalfPrecisionOfFloat32) {
  ops::Context ctx(2);
  ops::Scratch scratch;
  constexpr int POSITIONS = 1500, HEADS = 2, DH = 64, D = HEADS * DH;
  const auto states = random_floats(std::size_t(POSITIONS) * D, 70);
  const TestLinear kv(2 * D, D, true, 71);
  std::vector<float> keys(std::size_t(D) * POSITIONS), values(keys.size());
  std::vector<std::uint16_t> half_keys(keys.size()), half_values(keys.size());
  ops::linear_transposed_halves(ctx, kv.w, states.data(), POSITIONS, keys.data(), values.data(), scratch);
  ops::linear_transposed_halves(ctx, kv.w, states.data(), POSITIONS, half_keys.data(), half_values.data(), scratch);
  for (std::size_t i = 0; i < keys.size(); i += 97) {
    ASSERT_EQ(half_keys[i], kernels::float_to_half(keys[i]));
    ASSERT_EQ(half_values[i], kernels::float_to_half(values[i]));
  }
  for (const int queries : {1, 5, 20}) {
    SCOPED_TRACE(testing::Message() << queries << " queries");
    const auto q = random_floats(std::size_t(queries) * D, 72, 0.3f);
    ops::AttentionArgs a;
    a.heads = HEADS;
    a.head_dim = DH;
    a.queries = queries;
    a.keys = POSITIONS;
    a.q = q.data();
    a.ldq = D;
    a.ldk = a.ldv = POSITIONS;
    a.keys_transposed = a.values_transposed = true;
    a.ldo = D;
    std::vector<float> want(std::size_t(queries) * D), got(want.size());
    a.k = keys.data();
    a.v = values.data();
    a.out = want.data();
    ops::attention(ctx, a);
    a.k = a.v = nullptr;
    a.k_half = half_keys.data();
    a.v_half = half_values.data();
    a.out = got.data();
    ops::attention(ctx, a);
    double scale = 0, err = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      scale = std::max(scale, double(std::fabs(want[i])));
      err = std::max(err, double(std::fabs(got[i] - want[i])));
    }
    EXPECT_LT(err, 2e-3 * scale) << "error " << err << " of " << scale;
    EXPECT_GT(err, 0.0);  // the halves really are read
  }
}

TEST(Attention, RejectsACausalLimitPastTheKeys) {
  ops::Context ctx;
  ops::AttentionArgs a;
  a.queries = 2;
  a.keys = 3;
  a.causal_offset = 2;  // the second query would need a fourth key
  float buffer[64] = {};
  a.q = a.k = a.v = buffer;
  a.out = buffer;
  a.head_dim = 4;
  a.ldq = a.ldk = a.ldv = a.ldo = 4;
  EXPECT_THROW(ops::attention(ctx, a), std::invalid_argument);
}

}  // namespace
}  // namespace qvlf::asr
