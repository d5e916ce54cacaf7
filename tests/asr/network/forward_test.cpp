// The whole network on small generated models in the real file format, against a naive float64 forward pass
// written straight from the layer equations (full recomputation, no caches), plus the decoder-session contracts
// the search code relies on: incremental steps, logits at earlier positions, beam reordering.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "asr/model_file.h"
#include "asr/network/whisper_network.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace qvlf::asr {
namespace {

using Matrix = std::vector<double>;  // row-major, shape carried by the caller

// ---- Reference forward pass in double precision ----------------------------------------------------------------

class Reference {
 public:
  explicit Reference(const ModelFile& model) : _m(model) {
    const ModelDims& dims = model.dims();
    _d = int(dims.d_model);
    _h = int(dims.heads);
  }

  // mel [M x frames] -> [frames/2 x d]
  Matrix encode(const std::vector<float>& mel, int frames) const {
    const int M = int(_m.dims().n_mels);
    Matrix x0(std::size_t(M) * frames);
    for (std::size_t i = 0; i < x0.size(); ++i) x0[i] = mel[i];
    Matrix h1 = conv(x0, M, frames, "encoder/conv1", 1);  // [d x frames], channel-major
    Matrix h2 = conv(h1, _d, frames, "encoder/conv2", 2);
    const int t = frames / 2;
    const Tensor& pos = _m.tensor("encoder/position_encodings/encodings");
    Matrix x(std::size_t(t) * _d);
    for (int i = 0; i < t; ++i)
      for (int c = 0; c < _d; ++c) x[std::size_t(i) * _d + c] = h2[std::size_t(c) * t + i] + pos.data[std::size_t(i) * _d + c];
    for (std::size_t l = 0; l < _m.dims().encoder_layers; ++l) {
      const std::string p = "encoder/layer_" + std::to_string(l);
      Matrix n = norm(x, t, p + "/self_attention/layer_norm");
      Matrix qkv = linear(n, t, p + "/self_attention/linear_0");
      Matrix a = attend(qkv, 3 * _d, 0, qkv, 3 * _d, _d, 2 * _d, t, t, false);
      add(x, linear(a, t, p + "/self_attention/linear_1"));
      n = norm(x, t, p + "/ffn/layer_norm");
      Matrix f = linear(n, t, p + "/ffn/linear_0");
      for (double& v : f) v = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
      add(x, linear(f, t, p + "/ffn/linear_1"));
    }
    return norm(x, t, "encoder/layer_norm");
  }

  // Logits [tokens.size() x V] at every position of a sequence starting at position 0.
  Matrix decode(const std::vector<int>& tokens, const Matrix& audio, int positions) const {
    const int n = int(tokens.size());
    const Tensor& pos = _m.tensor("decoder/position_encodings/encodings");
    Matrix x(std::size_t(n) * _d);
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < _d; ++c)
        x[std::size_t(i) * _d + c] = w(_m.weight("decoder/embeddings/weight"), std::size_t(tokens[std::size_t(i)]), std::size_t(c)) + pos.data[std::size_t(i) * _d + c];
    for (std::size_t l = 0; l < _m.dims().decoder_layers; ++l) {
      const std::string p = "decoder/layer_" + std::to_string(l);
      Matrix nx = norm(x, n, p + "/self_attention/layer_norm");
      Matrix qkv = linear(nx, n, p + "/self_attention/linear_0");
      add(x, linear(attend(qkv, 3 * _d, 0, qkv, 3 * _d, _d, 2 * _d, n, n, true), n, p + "/self_attention/linear_1"));
      nx = norm(x, n, p + "/attention/layer_norm");
      Matrix q = linear(nx, n, p + "/attention/linear_0");
      Matrix kv = linear(audio, positions, p + "/attention/linear_1");
      add(x, linear(attend(q, _d, 0, kv, 2 * _d, 0, _d, n, positions, false), n, p + "/attention/linear_2"));
      nx = norm(x, n, p + "/ffn/layer_norm");
      Matrix f = linear(nx, n, p + "/ffn/linear_0");
      for (double& v : f) v = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
      add(x, linear(f, n, p + "/ffn/linear_1"));
    }
    x = norm(x, n, "decoder/layer_norm");
    return linear(x, n, "decoder/projection", false);
  }

 private:
  static double w(const Weight& wt, std::size_t r, std::size_t c) {
    return wt.quantized() ? double(wt.q[r * wt.cols + c]) / wt.scale[r] : double(wt.f[r * wt.cols + c]);
  }
  Matrix linear(const Matrix& x, int rows, const std::string& prefix, bool bias = true) const {
    const Weight& wt = _m.weight(prefix + "/weight");
    const int out = int(wt.rows), in = int(wt.cols);
    const float* b = bias ? _m.tensor(prefix + "/bias").data.data() : nullptr;
    Matrix y(std::size_t(rows) * out);
    std::vector<double> row(static_cast<std::size_t>(in));
    for (int o = 0; o < out; ++o) {
      for (int k = 0; k < in; ++k) row[std::size_t(k)] = w(wt, std::size_t(o), std::size_t(k));
      for (int i = 0; i < rows; ++i) {
        double acc = b ? double(b[o]) : 0.0;
        for (int k = 0; k < in; ++k) acc += x[std::size_t(i) * in + k] * row[std::size_t(k)];
        y[std::size_t(i) * out + o] = acc;
      }
    }
    return y;
  }
  // x [in x t] channel-major -> GELU(conv) [d x t_out] channel-major
  Matrix conv(const Matrix& x, int in, int t, const std::string& prefix, int stride) const {
    const int t_out = (t - 1) / stride + 1;
    const auto& bias = _m.tensor(prefix + "/bias").data;
    const Weight& wt = _m.weight(prefix + "/weight");
    Matrix y(std::size_t(_d) * t_out);
    for (int o = 0; o < _d; ++o)
      for (int j = 0; j < t_out; ++j) {
        double acc = bias[std::size_t(o)];
        for (int c = 0; c < in; ++c)
          for (int k = 0; k < 3; ++k) {
            const int s = j * stride + k - 1;
            if (s >= 0 && s < t) acc += w(wt, std::size_t(o), std::size_t(c * 3 + k)) * x[std::size_t(c) * t + s];
          }
        y[std::size_t(o) * t_out + j] = 0.5 * acc * (1 + std::erf(acc / std::sqrt(2.0)));
      }
    return y;
  }
  Matrix norm(const Matrix& x, int rows, const std::string& prefix) const {
    const auto& g = _m.tensor(prefix + "/gamma").data;
    const auto& b = _m.tensor(prefix + "/beta").data;
    Matrix y(x.size());
    for (int i = 0; i < rows; ++i) {
      double mean = 0, var = 0;
      for (int c = 0; c < _d; ++c) mean += x[std::size_t(i) * _d + c];
      mean /= _d;
      for (int c = 0; c < _d; ++c) var += std::pow(x[std::size_t(i) * _d + c] - mean, 2);
      var /= _d;
      for (int c = 0; c < _d; ++c)
        y[std::size_t(i) * _d + c] = (x[std::size_t(i) * _d + c] - mean) / std::sqrt(var + 1e-5) * g[std::size_t(c)] + b[std::size_t(c)];
    }
    return y;
  }
  // Heads of width d/h; q at column q_off of rows of width ldq, keys/values at k_off/v_off of rows of width ldkv.
  Matrix attend(const Matrix& q, int ldq, int q_off, const Matrix& kv, int ldkv, int k_off, int v_off, int nq, int nk,
                bool causal) const {
    const int dh = _d / _h;
    Matrix out(std::size_t(nq) * _d);
    for (int h = 0; h < _h; ++h)
      for (int i = 0; i < nq; ++i) {
        const int visible = causal ? i + 1 : nk;
        std::vector<double> p(static_cast<std::size_t>(visible));
        double mx = -1e300, sum = 0;
        for (int j = 0; j < visible; ++j) {
          double dot = 0;
          for (int e = 0; e < dh; ++e)
            dot += q[std::size_t(i) * ldq + q_off + h * dh + e] * kv[std::size_t(j) * ldkv + k_off + h * dh + e];
          p[std::size_t(j)] = dot / std::sqrt(double(dh));
          mx = std::max(mx, p[std::size_t(j)]);
        }
        for (double& v : p) sum += (v = std::exp(v - mx));
        for (int e = 0; e < dh; ++e) {
          double acc = 0;
          for (int j = 0; j < visible; ++j) acc += p[std::size_t(j)] / sum * kv[std::size_t(j) * ldkv + v_off + h * dh + e];
          out[std::size_t(i) * _d + h * dh + e] = acc;
        }
      }
    return out;
  }
  static void add(Matrix& x, const Matrix& y) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
  }

  const ModelFile& _m;
  int _d = 0, _h = 0;
};

// ---- Fixture: one small generated model, loaded both ways -----------------------------------------------------

constexpr int FRAMES = 64;  // a short window keeps the reference fast; the network takes any even count
constexpr int SOT = 50258, EN = 50259, TRANSCRIBE = 50359, NO_TIMESTAMPS = 50363;

class NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir("qvlf-network");
    testing::WhisperModelShape shape;
    shape.d_model = 128;
    shape.heads = 2;
    shape.seed = 7;
    shape.write_tokenizer = false;
    testing::write_whisper_model(dir->path(), shape);
    f32 = new std::shared_ptr<const ModelFile>(ModelFile::load(dir->path(), {ComputeType::float32}));
    i8 = new std::shared_ptr<const ModelFile>(ModelFile::load(dir->path(), {ComputeType::int8}));
  }
  static void TearDownTestSuite() {
    delete f32;
    delete i8;
    delete dir;
  }

  static std::vector<float> mel(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.5f);
    std::vector<float> m(std::size_t(80) * FRAMES);
    for (float& v : m) v = dist(rng);
    return m;
  }

  static inline testing::TempDir* dir = nullptr;
  static inline std::shared_ptr<const ModelFile>* f32 = nullptr;
  static inline std::shared_ptr<const ModelFile>* i8 = nullptr;
};

// Largest |a - b| relative to the largest |b|.
double relative_error(std::span<const float> a, const Matrix& b) {
  double err = 0, scale = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    err = std::max(err, std::fabs(a[i] - b[i]));
    scale = std::max(scale, std::fabs(b[i]));
  }
  return err / scale;
}
double relative_error(std::span<const float> a, std::span<const float> b) {
  return relative_error(a, Matrix(b.begin(), b.end()));
}

TEST_F(NetworkTest, ReadsItsGeometryFromTheModel) {
  WhisperNetwork net(*f32, 1);
  EXPECT_EQ(net.width(), 128);
  EXPECT_EQ(net.heads(), 2);
  EXPECT_EQ(net.n_mels(), 80);
  EXPECT_EQ(net.encoder_layers(), 2);
  EXPECT_EQ(net.decoder_layers(), 2);
  EXPECT_EQ(net.vocab_size(), 51865);
  EXPECT_EQ(net.audio_positions(), 1500);
  EXPECT_EQ(net.text_positions(), 448);
  EXPECT_EQ(net.threads(), 1);
  EXPECT_GE(WhisperNetwork(*f32).threads(), 1);
}

// Float32 weights: the network must equal the float64 pass up to float32 rounding. Int8 weights: the reference
// uses the same dequantised weights, so the only difference left is the per-row quantisation of activations
// (about 0.4 % per product), which the stated bound covers with room to spare.
TEST_F(NetworkTest, EncoderAndDecoderMatchTheFloat64Reference) {
  struct Case { const char* name; std::shared_ptr<const ModelFile>* model; double encoder_tol, logits_tol; };
  const Case cases[] = {{"float32", f32, 2e-5, 5e-5}, {"int8", i8, 3e-2, 3e-2}};
  const std::vector<float> input = mel(1);
  const std::vector<int> prompt = {SOT, EN, TRANSCRIBE, 440, 1029, 13};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperNetwork net(*c.model, 2);
    Reference ref(**c.model);
    const EncoderOutput audio = net.encode(input.data(), FRAMES);
    ASSERT_EQ(audio.positions(), FRAMES / 2);
    ASSERT_EQ(audio.width(), 128);
    const Matrix want_audio = ref.encode(input, FRAMES);
    EXPECT_LT(relative_error(audio.states(), want_audio), c.encoder_tol);

    DecoderState state = net.start(audio);
    const std::vector<int> all = {0, 1, 2, 3, 4, 5};
    const Logits logits = net.step(state, {prompt}, all);
    ASSERT_EQ(logits.rows, 6);
    ASSERT_EQ(logits.vocab, 51865);
    // Compare against the reference fed the network's own encoder output, so decoder errors show on their own.
    const Matrix audio_in(audio.states().begin(), audio.states().end());
    const Matrix want = ref.decode(prompt, audio_in, FRAMES / 2);
    EXPECT_LT(relative_error(logits.values, want), c.logits_tol);
    EXPECT_EQ(state.length(), 6);
  }
}

TEST_F(NetworkTest, Int8AgreesWithFloat32OnTheSameModel) {
  WhisperNetwork net_f(*f32, 2), net_q(*i8, 2);
  const std::vector<float> input = mel(2);
  const EncoderOutput audio_f = net_f.encode(input.data(), FRAMES), audio_q = net_q.encode(input.data(), FRAMES);
  EXPECT_LT(relative_error(audio_q.states(), audio_f.states()), 3e-2);
  DecoderState sf = net_f.start(audio_f), sq = net_q.start(audio_q);
  const std::vector<int> prompt = {SOT, EN, TRANSCRIBE, NO_TIMESTAMPS};
  const Logits lf = net_f.step(sf, {prompt}), lq = net_q.step(sq, {prompt});
  EXPECT_LT(relative_error(lq.values, lf.values), 5e-2);
  // The ranking that greedy search reads survives quantisation at the top.
  const auto top = [](const Logits& l) { return std::max_element(l.values.begin(), l.values.end()) - l.values.begin(); };
  EXPECT_EQ(top(lq), top(lf));
}

// Feeding a prompt and then one token at a time must give what one pass over the whole sequence gives, at every
// position, and logits at an earlier offset (no-speech, language detection) must be those of that prefix.
TEST_F(NetworkTest, IncrementalStepsEqualFullRecomputation) {
  for (auto* model : {f32, i8}) {
    SCOPED_TRACE(model == f32 ? "float32" : "int8");
    WhisperNetwork net(*model, 2);
    const std::vector<float> input = mel(3);
    const EncoderOutput audio = net.encode(input.data(), FRAMES);
    const std::vector<int> sequence = {SOT, EN, TRANSCRIBE, 50364, 440, 1029, 286, 13, 50414};

    DecoderState full = net.start(audio);
    std::vector<int> every(sequence.size());
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = int(i);
    const Logits all = net.step(full, {sequence}, every);

    DecoderState inc = net.start(audio);
    const Logits first = net.step(inc, {std::vector<int>(sequence.begin(), sequence.begin() + 3)}, std::vector<int>{0, 2});
    EXPECT_LT(relative_error(first.row(0), all.row(0)), 1e-4);  // after <|startoftranscript|>
    EXPECT_LT(relative_error(first.row(1), all.row(2)), 1e-4);
    for (std::size_t i = 3; i < sequence.size(); ++i) {
      const Logits next = net.step(inc, {{sequence[i]}});
      ASSERT_EQ(next.rows, 1);
      EXPECT_LT(relative_error(next.row(0), all.row(int(i))), 1e-4) << "position " << i;
    }
    EXPECT_EQ(inc.length(), int(sequence.size()));

    // Language detection: <|startoftranscript|> alone.
    DecoderState lang = net.start(audio);
    EXPECT_LT(relative_error(net.step(lang, {{SOT}}).row(0), all.row(0)), 1e-4);
  }
}

// Beams that diverge, then get reordered (one dropped, one duplicated), must each carry exactly the history of
// its source: compare every beam with a single-beam session fed that beam's tokens.
TEST_F(NetworkTest, BeamsFollowTheirSourcesThroughReorder) {
  WhisperNetwork net(*i8, 2);
  const std::vector<float> input = mel(4);
  const EncoderOutput audio = net.encode(input.data(), FRAMES);
  const std::vector<int> prompt = {SOT, EN, TRANSCRIBE};

  DecoderState beams = net.start(audio, 1);
  net.step(beams, {prompt});
  net.reorder(beams, {0, 0, 0});
  ASSERT_EQ(beams.beams(), 3);
  std::vector<std::vector<int>> history(3, prompt);
  const std::vector<std::vector<int>> feeds = {{440}, {1029}, {286}};
  net.step(beams, feeds);
  for (int b = 0; b < 3; ++b) history[std::size_t(b)].push_back(feeds[std::size_t(b)][0]);
  // Beam 0 continues old beam 2, beam 1 old beam 0, old beam 1 is dropped; then grow to 4 beams.
  const std::vector<int> sources = {2, 0, 2, 0};
  net.reorder(beams, sources);
  std::vector<std::vector<int>> reordered;
  for (int s : sources) reordered.push_back(history[std::size_t(s)]);
  const std::vector<std::vector<int>> more = {{13}, {11}, {50364}, {13}};
  for (int b = 0; b < 4; ++b) reordered[std::size_t(b)].push_back(more[std::size_t(b)][0]);
  const Logits got = net.step(beams, more);
  ASSERT_EQ(got.rows, 4);
  EXPECT_EQ(beams.length(), 5);

  for (int b = 0; b < 4; ++b) {
    SCOPED_TRACE(b);
    DecoderState alone = net.start(audio, 1);
    const Logits want = net.step(alone, {reordered[std::size_t(b)]});
    EXPECT_LT(relative_error(got.row(b), want.row(0)), 1e-4);
  }
  // Beams fed different tokens really differ (the comparison above is not vacuous).
  EXPECT_GT(relative_error(got.row(0), got.row(1)), 1e-3);
}

// Reorder moves the caches in place, parking one beam to break a cycle, and to a larger block when a search grows
// past what its session reserved: every way must leave each beam exactly its source's history.
TEST_F(NetworkTest, BeamsKeepTheirHistoryWhereverReorderPutsThem) {
  struct Case {
    const char* name;
    int widest;                           // beams the session reserves
    bool large_block;                     // a full window encoded first leaves room to move the caches in place
    std::vector<std::vector<int>> orders;  // reorder before each step
  };
  const Case cases[] = {
      {"two beams trade places", 2, false, {{0, 0}, {1, 0}, {1, 0}}},
      {"three beams in a cycle", 3, false, {{0, 0, 0}, {1, 2, 0}, {2, 0, 1}}},
      {"two cycles at once", 4, false, {{0, 0, 0, 0}, {1, 0, 3, 2}}},
      {"sampled sequences end one by one", 5, false, {{0, 0, 0, 0, 0}, {0, 2, 3, 4}, {1, 3}, {1}}},
      {"a beam dropped, another duplicated", 4, false, {{0, 0, 0}, {2, 0, 2, 0}}},
      {"more beams than reserved, in the same block", 1, true, {{0, 0, 0}, {2, 1, 0, 0, 1}}},
      {"more beams than reserved, into a larger block", 1, false, {{0, 0, 0}, {2, 1, 0, 0, 1}}},
  };
  const std::vector<int> prompt = {SOT, EN, TRANSCRIBE};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperNetwork net(*i8, 1);
    if (c.large_block) {
      std::mt19937 rng(9);
      std::uniform_real_distribution<float> dist(-1.0f, 1.5f);
      std::vector<float> full(std::size_t(80) * 3000);
      for (float& v : full) v = dist(rng);
      net.encode(full.data(), 3000);
    }
    const EncoderOutput audio = net.encode(mel(10).data(), FRAMES);
    DecoderState beams = net.start(audio, 1, c.widest);
    net.step(beams, {prompt});
    std::vector<std::vector<int>> history(1, prompt);
    Logits last;
    for (std::size_t round = 0; round < c.orders.size(); ++round) {
      const std::vector<int>& sources = c.orders[round];
      net.reorder(beams, sources);
      std::vector<std::vector<int>> moved, feed;
      for (int source : sources) moved.push_back(history[std::size_t(source)]);
      history = std::move(moved);
      for (std::size_t b = 0; b < history.size(); ++b) {
        feed.push_back({int(440 + 97 * b + 31 * round)});
        history[b].push_back(feed.back()[0]);
      }
      last = net.step(beams, feed);
    }
    ASSERT_EQ(last.rows, int(history.size()));
    for (std::size_t b = 0; b < history.size(); ++b) {
      SCOPED_TRACE(b);
      DecoderState alone = net.start(audio);
      EXPECT_LT(relative_error(last.row(int(b)), net.step(alone, {history[b]}).row(0)), 1e-4);
    }
    if (history.size() > 1) {
      EXPECT_GT(relative_error(last.row(0), last.row(1)), 1e-3);
    }
  }
}

// Beams fanned out from one after the prompt read the prompt's keys and values from one place: every beam's logits
// must be the very bits a session of one beam fed the same steps gives, through reorders that drop, duplicate and
// cycle beams, a second fan-out from a single survivor, and a long step on several beams.
TEST_F(NetworkTest, BeamsSharingThePromptGiveTheBitsOfABeamStepAlone) {
  struct Case {
    const char* name;
    int widest;
    std::vector<std::vector<int>> orders;  // reorder before each step
    int long_step = -1;                    // the step (index into orders) that feeds ten tokens per beam
  };
  const Case cases[] = {
      {"beams in a cycle", 5, {{0, 0, 0, 0, 0}, {1, 2, 3, 4, 0}, {0, 0, 2, 3, 3}, {4, 3, 2, 1, 0}}},
      {"down to one survivor, then out again", 4, {{0, 0, 0}, {2, 1, 0}, {1}, {0, 0, 0, 0}, {3, 1, 1, 0}}},
      {"more beams than reserved", 1, {{0, 0}, {1, 0, 1}, {2, 0, 1}}},
      {"a long step after the fan-out", 3, {{0, 0, 0}, {2, 0, 1}, {1, 1, 0}}, 1},
  };
  WhisperNetwork net(*i8, 2);
  const EncoderOutput audio = net.encode(mel(11).data(), FRAMES);
  std::vector<int> prompt;
  for (int i = 0; i < 40; ++i) prompt.push_back(1000 + 37 * i);
  prompt.insert(prompt.end(), {SOT, EN, TRANSCRIBE});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderState beams = net.start(audio, 1, c.widest);
    net.step(beams, {prompt});
    std::vector<std::vector<std::vector<int>>> steps(1, {prompt});  // per beam, the tokens of each step it took
    for (std::size_t round = 0; round < c.orders.size(); ++round) {
      const std::vector<int>& sources = c.orders[round];
      net.reorder(beams, sources);
      std::vector<std::vector<std::vector<int>>> moved;
      for (int source : sources) moved.push_back(steps[std::size_t(source)]);
      steps = std::move(moved);
      std::vector<std::vector<int>> feed;
      for (std::size_t b = 0; b < steps.size(); ++b) {
        feed.emplace_back(int(round) == c.long_step ? 10 : 1);
        for (std::size_t i = 0; i < feed.back().size(); ++i) feed.back()[i] = int(440 + 97 * b + 31 * round + 7 * i);
        steps[b].push_back(feed.back());
      }
      const Logits got = net.step(beams, feed);
      ASSERT_EQ(got.rows, int(steps.size()));
      for (std::size_t b = 0; b < steps.size(); ++b) {
        SCOPED_TRACE("round " + std::to_string(round) + ", beam " + std::to_string(b));
        DecoderState alone = net.start(audio);
        Logits want;
        for (const std::vector<int>& tokens : steps[b]) want = net.step(alone, {tokens});
        const std::span<const float> row = got.row(int(b)), expected = want.row(0);
        EXPECT_TRUE(std::equal(row.begin(), row.end(), expected.begin()));
      }
    }
  }
}

TEST_F(NetworkTest, ThreadCountDoesNotChangeTheResult) {
  WhisperNetwork one(*i8, 1), two(*i8, 2);
  const std::vector<float> input = mel(5);
  const EncoderOutput a = one.encode(input.data(), FRAMES), b = two.encode(input.data(), FRAMES);
  EXPECT_LT(relative_error(a.states(), b.states()), 1e-5);
}

TEST_F(NetworkTest, RejectsCallsItCannotRun) {
  WhisperNetwork net(*i8, 2);
  const std::vector<float> input = mel(6);
  const EncoderOutput audio = net.encode(input.data(), FRAMES);
  struct Case { const char* name; std::function<void()> call; };
  const Case cases[] = {
      {"odd frame count", [&] { net.encode(input.data(), FRAMES - 1); }},
      {"more than 30 s", [&] { std::vector<float> big(80 * 3002); net.encode(big.data(), 3002); }},
      {"no beams", [&] { net.start(audio, 0); }},
      {"empty encoder output", [&] { net.start(EncoderOutput(), 1); }},
      {"token past the vocabulary", [&] { DecoderState s = net.start(audio); net.step(s, {{51865}}); }},
      {"negative token", [&] { DecoderState s = net.start(audio); net.step(s, {{-1}}); }},
      {"ragged beams", [&] { DecoderState s = net.start(audio, 2); net.step(s, {{SOT}, {SOT, EN}}); }},
      {"wrong beam count", [&] { DecoderState s = net.start(audio, 2); net.step(s, {{SOT}}); }},
      {"no tokens", [&] { DecoderState s = net.start(audio); net.step(s, {{}}); }},
      {"logits past this step", [&] { DecoderState s = net.start(audio); net.step(s, {{SOT, EN}}, std::vector<int>{2}); }},
      {"past 448 positions", [&] { DecoderState s = net.start(audio); net.step(s, {std::vector<int>(449, 220)}); }},
      {"reorder from a missing beam", [&] { DecoderState s = net.start(audio, 2); net.reorder(s, {0, 2}); }},
      {"reorder to no beams", [&] { DecoderState s = net.start(audio, 2); net.reorder(s, {}); }},
      {"state never started", [&] { DecoderState s; net.step(s, {{SOT}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), std::invalid_argument);
  }
  // The context is full at exactly 448 tokens, and a failed step leaves the session usable.
  DecoderState s = net.start(audio);
  net.step(s, {std::vector<int>(447, 220)});
  EXPECT_THROW(net.step(s, {{220, 220}}), std::invalid_argument);
  EXPECT_EQ(s.length(), 447);
  EXPECT_EQ(net.step(s, {{220}}).rows, 1);
}

}  // namespace
}  // namespace qvlf::asr
