// The few-rows int8 product (decoder steps) against oneDNN's and a plain integer reference: it must give the
// same integers, and the linear layer built on it the same floats to the bit, whatever the shape and threads.
// And the few-rows float products of the decoder's self-attention against a double-precision reference.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <random>
#include <vector>

#include "asr/model_file.h"
#include "asr/network/kernels.h"
#include "asr/network/ops.h"

namespace qvlf::asr {
namespace {

// Full range including -128, which quantised activations never hold but the integer product must still take.
std::vector<std::int8_t> random_int8(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-128, 127);
  std::vector<std::int8_t> v(n);
  for (auto& x : v) x = std::int8_t(dist(rng));
  return v;
}

std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::vector<std::int32_t> row_sums(const std::vector<std::int8_t>& b, int n, int k) {
  std::vector<std::int32_t> sums(std::size_t(n), 0);
  kernels::int8_row_sums(b.data(), n, k, sums.data());
  return sums;
}

void expect_matches_reference(const std::vector<std::int32_t>& c, const std::vector<std::int8_t>& a,
                              const std::vector<std::int8_t>& b, int m, int n, int k) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      std::int64_t want = 0;
      for (int p = 0; p < k; ++p) want += std::int64_t(a[std::size_t(i) * k + p]) * b[std::size_t(j) * k + p];
      ASSERT_EQ(c[std::size_t(i) * n + j], want) << "row " << i << ", output " << j;
    }
}

class SmallInt8Gemm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kernels::small_int8_available()) GTEST_SKIP() << "this CPU has no AVX-512 VNNI";
  }
};

TEST_F(SmallInt8Gemm, RowSumsAreTheSumsOfEachRow) {
  struct Case { int n, k; };
  for (const Case s : {Case{1, 1}, Case{3, 64}, Case{5, 401}, Case{2, 4096}}) {
    const auto b = random_int8(std::size_t(s.n) * s.k, 11);
    const auto sums = row_sums(b, s.n, s.k);
    for (int j = 0; j < s.n; ++j) {
      std::int32_t want = 0;
      for (int p = 0; p < s.k; ++p) want += b[std::size_t(j) * s.k + p];
      EXPECT_EQ(sums[std::size_t(j)], want) << s.n << "x" << s.k << " row " << j;
    }
  }
}

TEST_F(SmallInt8Gemm, SameIntegersAsOneDnnAndTheReference) {
  // Every row count the decoder uses (and past one group of eight), reductions that are whole vectors, one
  // vector and a tail, shorter than a vector, the base model's widths, and output counts that are not a
  // multiple of any register block.
  struct Shape { int n, k; };
  constexpr Shape shapes[] = {{1, 64}, {7, 80}, {1, 1}, {13, 63}, {33, 65}, {96, 512}, {70, 384 + 17}, {37, 2048}};
  const kernels::Int8Gemm onednn;
  for (const Shape& s : shapes)
    for (int m = 1; m <= 11; ++m) {
      SCOPED_TRACE(::testing::Message() << m << "x" << s.n << "x" << s.k);
      const auto a = random_int8(std::size_t(m) * s.k, 100 + std::uint32_t(m));
      const auto b = random_int8(std::size_t(s.n) * s.k, 200 + std::uint32_t(s.k));
      const auto sums = row_sums(b, s.n, s.k);
      std::vector<std::int32_t> want(std::size_t(m) * s.n, -1);
      onednn.run(m, s.n, s.k, a.data(), b.data(), want.data());
      expect_matches_reference(want, a, b, m, s.n, s.k);
      for (int threads : {1, 2}) {
        const parallel::ThreadPool pool(threads);
        std::vector<std::int32_t> got(std::size_t(m) * s.n, -7);
        kernels::small_int8_gemm(m, s.n, s.k, a.data(), b.data(), sums.data(), got.data(), pool);
        ASSERT_EQ(got, want) << threads << " threads";
      }
    }
}

TEST_F(SmallInt8Gemm, VocabularySizedProductSplitsAcrossThreads) {
  // Tens of thousands of outputs: every thread gets many blocks, and the last block is partial.
  const int n = 51865, k = 96;
  const auto b = random_int8(std::size_t(n) * k, 7);
  const auto sums = row_sums(b, n, k);
  const kernels::Int8Gemm onednn;
  for (int m : {1, 5, 8}) {
    SCOPED_TRACE(m);
    const auto a = random_int8(std::size_t(m) * k, 8);
    std::vector<std::int32_t> want(std::size_t(m) * n);
    onednn.run(m, n, k, a.data(), b.data(), want.data());
    expect_matches_reference(want, a, b, m, n, k);
    for (int threads : {1, 2}) {
      const parallel::ThreadPool pool(threads);
      std::vector<std::int32_t> got(std::size_t(m) * n, -7);
      kernels::small_int8_gemm(m, n, k, a.data(), b.data(), sums.data(), got.data(), pool);
      ASSERT_EQ(got, want) << threads << " threads";
    }
  }
}

TEST_F(SmallInt8Gemm, ExtremeValuesOverLongRowsStayExact) {
  // The largest magnitudes either sign can reach, summed over rows long enough to overflow 16 bits many times.
  const int m = 3, n = 5, k = 4096 + 33;
  struct Case { const char* name; std::int8_t a, b; };
  for (const Case c : {Case{"both most negative", -128, -128}, Case{"mixed signs", -128, 127},
                       Case{"both most positive", 127, 127}, Case{"zero activations", 0, -128}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int8_t> a(std::size_t(m) * k, c.a), b(std::size_t(n) * k, c.b);
    const auto sums = row_sums(b, n, k);
    std::vector<std::int32_t> got(std::size_t(m) * n);
    kernels::small_int8_gemm(m, n, k, a.data(), b.data(), sums.data(), got.data(), parallel::ThreadPool(2));
    expect_matches_reference(got, a, b, m, n, k);
  }
}

TEST_F(SmallInt8Gemm, ReadsNothingPastTheLastWeight) {
  // The weights end exactly where an inaccessible page begins; a full-width load of the last row's tail would
  // fault.
  const long page = sysconf(_SC_PAGESIZE);
  const int n = 3, k = 100;
  const std::size_t bytes = std::size_t(n) * k;
  void* map = mmap(nullptr, std::size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(map);
  ASSERT_EQ(mprotect(base + page, std::size_t(page), PROT_NONE), 0);
  const auto weights = random_int8(bytes, 21);
  auto* b = reinterpret_cast<std::int8_t*>(base + page - bytes);
  std::memcpy(b, weights.data(), bytes);
  const auto a = random_int8(std::size_t(2) * k, 22);
  const auto sums = row_sums(weights, n, k);
  std::vector<std::int32_t> got(std::size_t(2) * n);
  kernels::small_int8_gemm(2, n, k, a.data(), b, sums.data(), got.data(), parallel::ThreadPool(1));
  expect_matches_reference(got, a, weights, 2, n, k);
  munmap(map, std::size_t(2 * page));
}

TEST_F(SmallInt8Gemm, LinearGivesTheSameFloatsAsTheOneDnnPath) {
  // make_linear prepares the row sums, so the layer takes the direct kernel for a few rows; the same layer
  // without them takes oneDNN. Bias, activations and thread counts must not open any difference.
  struct Case { const char* name; int out, in; bool bias; kernels::Activation act; };
  const Case cases[] = {
      {"attention width, bias", 64, 64, true, kernels::Activation::none},
      {"feed-forward in, gelu", 256, 80, true, kernels::Activation::gelu},
      {"feed-forward out, tail", 37, 384 + 17, true, kernels::Activation::gelu_tanh},
      {"vocabulary-like, no bias", 5003, 64, false, kernels::Activation::none},
      {"single output", 1, 7, true, kernels::Activation::none},
  };
  for (const Case& c : cases) {
    const auto wq = random_int8(std::size_t(c.out) * c.in, 31);
    std::vector<float> wscale(std::size_t(c.out));
    for (int r = 0; r < c.out; ++r) wscale[std::size_t(r)] = 90.0f + float(r % 23) * 1.7f;
    const auto bias = random_floats(std::size_t(c.out), 32);
    Weight weight;
    weight.rows = std::size_t(c.out);
    weight.cols = std::size_t(c.in);
    weight.q = wq;
    weight.scale = wscale;
    const ops::Linear direct = ops::make_linear(weight, c.bias ? bias.data() : nullptr, c.bias ? bias.size() : 0,
                                                c.out, c.in, "test");
    ASSERT_EQ(direct.row_sums, row_sums(wq, c.out, c.in)) << c.name;
    ops::Linear via_onednn = direct;
    via_onednn.row_sums.clear();
    for (int m = 1; m <= kernels::SMALL_INT8_ROWS; ++m)
      for (int threads : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << m << " rows, " << threads << " threads");
        ops::Context ctx(threads);
        ops::Scratch scratch;
        const auto x = random_floats(std::size_t(m) * c.in, 40 + std::uint32_t(m), 2.0f);
        std::vector<float> want(std::size_t(m) * c.out), got(std::size_t(m) * c.out);
        ops::linear(ctx, via_onednn, x.data(), m, want.data(), c.act, scratch);
        ops::linear(ctx, direct, x.data(), m, got.data(), c.act, scratch);
        for (std::size_t e = 0; e < got.size(); ++e)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[e]), std::bit_cast<std::uint32_t>(want[e]))
              << "element " << e << ": " << got[e] << " vs " << want[e];
      }
    // And the layer really took the direct kernel: it alone reads the row sums, so shifting them shifts y.
    ops::Linear shifted = direct;
    for (auto& s : shifted.row_sums) s += 1;
    ops::Context ctx;
    ops::Scratch scratch;
    const auto x = random_floats(std::size_t(2) * c.in, 50, 2.0f);
    std::vector<float> want(std::size_t(2) * c.out), got(std::size_t(2) * c.out);
    ops::linear(ctx, direct, x.data(), 2, want.data(), kernels::Activation::none, scratch);
    ops::linear(ctx, shifted, x.data(), 2, got.data(), kernels::Activation::none, scratch);
    EXPECT_NE(got, want) << c.name;
  }
}


// The few-rows attention products of one test case: queries, the weights given to the second product, and both
// outputs (scores `lds` apart, outputs `ldo` apart).
struct AttentionCase {
  int rows, keys, width;
  float alpha;
  const float* q;
  int ldq;
  const float* w;
  int lds;
  const float* scores;
  const float* out;
  int ldo;
};

// Checks both products against double-precision sums, wherever the keys and values are stored: key_at(j, e) and
// value_at(j, e) read element e of key or value j. Float sums of n terms stay within about n * 2^-24 of the sum of
// the terms' magnitudes; random ones much closer. A term left out or taken twice moves a result by a whole term.
// Outputs past the last key or element must still be NaN.
template <typename KeyAt, typename ValueAt>
void check_attention(const AttentionCase& c, KeyAt key_at, ValueAt value_at) {
  for (int i = 0; i < c.rows; ++i) {
    for (int j = 0; j < c.keys; ++j) {
      double want = 0.0, size = 0.0;
      for (int e = 0; e < c.width; ++e) {
        const double term = double(c.q[std::size_t(i) * c.ldq + e]) * key_at(j, e);
        want += term;
        size += std::fabs(term);
      }
      ASSERT_NEAR(c.scores[std::size_t(i) * c.lds + j], c.alpha * want, c.alpha * size * 1e-5)
          << "score " << i << ", " << j;
    }
    for (int j = c.keys; j < c.lds; ++j)
      ASSERT_TRUE(std::isnan(c.scores[std::size_t(i) * c.lds + j])) << "wrote past key " << j;
    for (int e = 0; e < c.width; ++e) {
      double want = 0.0, size = 0.0;
      for (int j = 0; j < c.keys; ++j) {
        const double term = double(c.w[std::size_t(i) * c.lds + j]) * value_at(j, e);
        want += term;
        size += std::fabs(term);
      }
      ASSERT_NEAR(c.out[std::size_t(i) * c.ldo + e], want, size * 1e-5) << "output " << i << ", " << e;
    }
    for (int e = c.width; e < c.ldo; ++e)
      ASSERT_TRUE(std::isnan(c.out[std::size_t(i) * c.ldo + e])) << "wrote past output " << e;
  }
}

TEST(SmallAttentionProducts, MatchADoublePrecisionReference) {
  // Queries against keys stored row by row, then weights against values stored row by row, as the decoder's
  // self-attention runs them: every row count up to the few-rows limit, key counts on both sides of whole groups
  // of keys and up to one past the longest window, the heads' width and widths that leave a rest after whole
  // vectors. Rows sit in wider strides, as heads do in the layer-wide cache; outputs not written stay NaN and fail.
  constexpr float alpha = 0.125f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const int width : {64, 40, 7})
    for (const int keys : {1, 15, 16, 17, 63, 448, 449})
      for (const int rows : {1, 2, 5, 8}) {
        SCOPED_TRACE(::testing::Message() << rows << " rows, " << keys << " keys, width " << width);
        const int ldq = width + 9, ldk = width + 24, ldv = width + 40, lds = keys + 3, ldo = width + 5;
        const auto q = random_floats(std::size_t(rows) * ldq, 60);
        // The last key and value rows end at their width, so that a read past them shows under the sanitizers.
        const auto k = random_floats(std::size_t(keys - 1) * ldk + width, 61);
        const auto v = random_floats(std::size_t(keys - 1) * ldv + width, 62);
        const auto w = random_floats(std::size_t(rows) * lds, 63);
        std::vector<float> scores(std::size_t(rows) * lds, nan), out(std::size_t(rows) * ldo, nan);
        kernels::small_scores(rows, keys, width, alpha, q.data(), ldq, k.data(), ldk, scores.data(), lds);
        kernels::small_weighted_sum(rows, width, keys, w.data(), lds, v.data(), ldv, out.data(), ldo);
        check_attention({rows, keys, width, alpha, q.data(), ldq, w.data(), lds, scores.data(), out.data(), ldo},
                        [&](int j, int e) { return k[std::size_t(j) * ldk + e]; },
                        [&](int j, int e) { return v[std::size_t(j) * ldv + e]; });
        if (::testing::Test::HasFatalFailure()) return;
      }
}

}  // namespace
TEST(SmallTransposedAttentionProducts, MatchADoublePrecisionReference) {
  // Queries against keys stored transposed, then weights against values stored transposed, as the decoder's
  // cross-attention runs them on the window: every row count up to the few-rows limit (the kernels take rows in
  // groups, and columns or value rows in blocks, sized to the CPU's registers), key counts on both sides of whole
  // vectors and blocks up to a full window, the heads' width and one that is not a whole number of vectors.
  // Outputs not written stay NaN and fail.
  constexpr float alpha = 0.125f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const int width : {64, 7})
    for (const int keys : {1, 15, 16, 17, 33, 63, 64, 65, 1500})
      for (const int rows : {1, 2, 3, 5, 6, 7, 8}) {
        SCOPED_TRACE(::testing::Message() << rows << " rows, " << keys << " keys, width " << width);
        const int ldq = width + 9, ldk = keys + 24, ldv = keys + 40, lds = keys + 3, ldo = width + 5;
        const auto q = random_floats(std::size_t(rows) * ldq, 70);
        const auto k = random_floats(std::size_t(width - 1) * ldk + keys, 71);
        const auto v = random_floats(std::size_t(width - 1) * ldv + keys, 72);
        const auto w = random_floats(std::size_t(rows) * lds, 73);
        std::vector<float> scores(std::size_t(rows) * lds, nan), out(std::size_t(rows) * ldo, nan);
        kernels::small_scores_t(rows, keys, width, alpha, q.data(), ldq, k.data(), ldk, scores.data(), lds);
        kernels::small_weighted_sum_t(rows, width, keys, w.data(), lds, v.data(), ldv, out.data(), ldo);
        check_attention({rows, keys, width, alpha, q.data(), ldq, w.data(), lds, scores.data(), out.data(), ldo},
                        [&](int j, int e) { return k[std::size_t(e) * ldk + j]; },
                        [&](int j, int e) { return v[std::size_t(e) * ldv + j]; });
        if (::testing::Test::HasFatalFailure()) return;
      }
}

}  // namespace qvlf::asr
