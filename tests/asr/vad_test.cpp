// Voice activity: the ONNX reader, the Silero network on silence and synthetic speech, the chunk rules on
// hand-made probabilities, and the silence filter on sentences with pauses of known length.
#include "asr/vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "asr/audio.h"
#include "asr/onnx_file.h"
#include "asr/transcription.h"
#include "base/errors.h"
#include "support/temp_dir.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int W = VAD_WINDOW_SAMPLES;

fs::path weights_path() { return fs::path(QVLF_SOURCE_DIR) / "third_party" / "silero" / "silero_vad.onnx"; }

// The real weights, loaded once. Missing weights fail the calling test: CI always runs the set-up.
std::shared_ptr<const SileroVad> real_vad() {
  static const std::shared_ptr<const SileroVad> vad = [] {
    return fs::exists(weights_path()) ? SileroVad::load(weights_path()) : nullptr;
  }();
  if (!vad)
    ADD_FAILURE() << "The Silero VAD weights are missing at " << weights_path()
                  << ": run scripts/setup.sh (it calls scripts/fetch_vad.sh) before the tests.";
  return vad;
}

// ---- protobuf bytes for hand-made ONNX files ----
std::string varint(std::uint64_t v) {
  std::string s;
  do {
    unsigned char b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (v);
  return s;
}
std::string field_bytes(int field, const std::string& payload) { return varint(field << 3 | 2) + varint(payload.size()) + payload; }
std::string float_tensor(const std::string& name, const std::vector<std::int64_t>& dims, const std::vector<float>& v) {
  std::string packed_dims, raw(v.size() * 4, '\0');
  for (auto d : dims) packed_dims += varint(static_cast<std::uint64_t>(d));
  if (!v.empty()) std::memcpy(raw.data(), v.data(), raw.size());
  return field_bytes(1, packed_dims) + varint(2 << 3) + varint(1) + field_bytes(8, name) + field_bytes(9, raw);
}
std::string model_with(const std::string& graph_body) { return varint(1 << 3) + varint(8) + field_bytes(7, graph_body); }

TEST(OnnxFile, ReadsInitializersNodesAndSubgraphs) {
  // A Conv node with strides and pads, and an If node whose branch holds an initializer of its own.
  const std::string conv = field_bytes(1, "x") + field_bytes(1, "w") + field_bytes(2, "y") + field_bytes(4, "Conv") +
                           field_bytes(5, field_bytes(1, "strides") + field_bytes(8, varint(2))) +
                           field_bytes(5, field_bytes(1, "pads") + varint(8 << 3) + varint(1) + varint(8 << 3) + varint(1));
  const std::string branch = field_bytes(5, float_tensor("inner", {2}, {-1.5f, 2.25f}));
  const std::string if_node = field_bytes(1, "cond") + field_bytes(4, "If") + field_bytes(5, field_bytes(1, "then_branch") + field_bytes(6, branch)) +
                              field_bytes(5, field_bytes(1, "mode") + field_bytes(4, "reflect"));
  const std::string graph = field_bytes(1, conv) + field_bytes(1, if_node) +
                            field_bytes(5, float_tensor("w", {1, 2, 3}, {1, 2, 3, 4, 5, 6}));
  const OnnxFile file = OnnxFile::parse(model_with(graph), "hand.onnx");
  EXPECT_EQ(file.tensor("w", {1, 2, 3}).values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(file.tensor("inner", {2}).values, (std::vector<float>{-1.5f, 2.25f}));
  const OnnxNode* node = file.node_reading("Conv", "w");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->ints.at("strides"), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(node->ints.at("pads"), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(file.node_reading("Conv", "nothing"), nullptr);
  const OnnxNode* branching = file.node_reading("If", "cond");
  ASSERT_NE(branching, nullptr);
  EXPECT_EQ(branching->strings.at("mode"), "reflect");
}

TEST(OnnxFile, DamagedBytesAreFormatErrorsNamingTheFile) {
  const std::string good = model_with(field_bytes(5, float_tensor("w", {2}, {1, 2})));
  struct Case { const char* name; std::string bytes; const char* says; };
  const Case cases[] = {
      {"empty", "", "holds no graph"},
      {"cut inside the graph", good.substr(0, good.size() - 3), "longer than its message"},
      {"number cut short", std::string("\x3a\xff", 2), "a number cut short"},
      {"group encoding", std::string("\x1b", 1), "unknown field encoding"},
      {"data shorter than the shape", model_with(field_bytes(5, float_tensor("w", {3}, {1, 2}))), "does not match its shape"},
      {"negative dimension", model_with(field_bytes(5, float_tensor("w", {-1}, {}))), "impossible shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OnnxFile::parse(c.bytes, "/models/x.onnx");
      ADD_FAILURE() << "parsed";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find("/models/x.onnx"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  const OnnxFile file = OnnxFile::parse(good, "g.onnx");
  EXPECT_THROW(file.tensor("w", {1, 2}), FormatError);
  EXPECT_THROW(file.tensor("v", {2}), FormatError);
}

TEST(SileroVad, MissingOrDamagedWeightsAreClearErrors) {
  TempDir dir;
  try {
    SileroVad::load(dir / "silero_vad.onnx");
    ADD_FAILURE() << "loaded a missing file";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "The voice-activity model is missing: " + (dir / "silero_vad.onnx").string());
  }
  // A well-formed ONNX file that is not the VAD names the first tensor it lacks.
  testing::write_file(dir / "other.onnx", model_with(field_bytes(5, float_tensor("w", {2}, {1, 2}))));
  try {
    SileroVad::load(dir / "other.onnx");
    ADD_FAILURE() << "loaded a foreign model";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "other.onnx").string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("model.stft.forward_basis_buffer"), std::string::npos) << e.what();
  }
  ASSERT_TRUE(fs::exists(weights_path())) << "run scripts/setup.sh to fetch the VAD weights";
  const std::string real = testing::read_file(weights_path());
  testing::write_file(dir / "cut.onnx", real.substr(0, real.size() / 2));
  try {
    SileroVad::load(dir / "cut.onnx");
    ADD_FAILURE() << "loaded a truncated file";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "cut.onnx").string()), std::string::npos) << e.what();
  }
}

TEST(SileroVad, TheBuildPutsTheWeightsWhereProgramsLook) {
  ASSERT_TRUE(fs::exists(weights_path())) << "run scripts/setup.sh to fetch the VAD weights";
  // The test program sits in <build>/tests; its copy is <build>/tests/vad/silero_vad.onnx.
  const fs::path found = default_vad_path();
  EXPECT_EQ(found, fs::path(QVLF_BINARY_DIR) / "tests" / "vad" / "silero_vad.onnx");
  EXPECT_EQ(testing::read_file(found), testing::read_file(weights_path()));
}

// ---- chunk rules on hand-made probabilities ----
struct Run { float p; int windows; };
std::vector<float> probs(std::initializer_list<Run> runs) {
  std::vector<float> v;
  for (const Run& r : runs) v.insert(v.end(), static_cast<std::size_t>(r.windows), r.p);
  return v;
}
constexpr float S = 0.9f;   // speech
constexpr float Q = 0.1f;   // silence
constexpr float M = 0.4f;   // between the two thresholds

struct SpanCase {
  const char* name;
  std::vector<float> p;
  std::int64_t length;  // samples; 0: one window per probability
  VadOptions options;
  std::vector<std::pair<std::int64_t, std::int64_t>> want;
};

VadOptions opts(int min_silence_ms, int pad_ms = 0, int min_speech_ms = 0, double max_speech_s = INFINITY) {
  VadOptions o;
  o.min_silence_duration_ms = min_silence_ms;
  o.speech_pad_ms = pad_ms;
  o.min_speech_duration_ms = min_speech_ms;
  o.max_speech_duration_s = max_speech_s;
  return o;
}

TEST(SpeechSpans, ChunkRulesOnHandMadeProbabilities) {
  const SpanCase cases[] = {
      {"one burst ends after the minimum silence", probs({{Q, 2}, {S, 3}, {Q, 5}}), 0, opts(64), {{1024, 2560}}},
      {"a pause shorter than the minimum silence is bridged", probs({{Q, 1}, {S, 2}, {Q, 1}, {S, 2}, {Q, 4}}), 0, opts(64),
       {{512, 3072}}},
      {"a pause of the minimum silence splits", probs({{Q, 1}, {S, 2}, {Q, 3}, {S, 2}, {Q, 3}}), 0, opts(64),
       {{512, 1536}, {3072, 4096}}},
      {"between the thresholds speech goes on", probs({{Q, 1}, {S, 1}, {M, 4}, {Q, 4}}), 0, opts(64), {{512, 3072}}},
      {"between the thresholds speech does not start", probs({{M, 6}}), 0, opts(64), {}},
      {"the threshold itself is speech", probs({{0.5f, 2}, {Q, 3}}), 0, opts(64), {{0, 1024}}},
      {"a custom neg threshold", probs({{S, 2}, {M, 3}}), 0,
       [] { VadOptions o = opts(64); o.neg_threshold = 0.45f; return o; }(), {{0, 1024}}},
      {"700 ms: 22 silent windows are bridged", probs({{S, 2}, {Q, 22}, {S, 2}, {Q, 30}}), 0, opts(700), {{0, 13312}}},
      {"700 ms: 23 silent windows split", probs({{S, 2}, {Q, 23}, {S, 2}, {Q, 30}}), 0, opts(700),
       {{0, 1024}, {12800, 13824}}},
      {"a chunk as short as the minimum speech is dropped", probs({{Q, 1}, {S, 1}, {Q, 4}}), 0, opts(64, 0, 32), {}},
      {"a chunk longer than the minimum speech is kept", probs({{Q, 1}, {S, 2}, {Q, 4}}), 0, opts(64, 0, 32),
       {{512, 1536}}},
      {"speech open at the end runs to the recording's end", probs({{Q, 2}, {S, 3}}), 5 * W - 100, opts(64),
       {{1024, 5 * W - 100}}},
      {"no pause: split at the maximum length", probs({{Q, 1}, {S, 11}, {Q, 4}}), 0, opts(64, 0, 0, 0.128),
       {{512, 2560}, {3072, 5120}, {5632, 6144}}},
      {"split at the last long pause, then again at the next", probs({{Q, 1}, {S, 10}, {Q, 5}, {S, 25}, {Q, 19}}), 0,
       opts(2000, 0, 0, 1.0), {{512, 5632}, {8192, 20992}}},
      {"pads apart", probs({{Q, 20}, {S, 10}, {Q, 30}, {S, 10}, {Q, 30}}), 0, opts(64, 400),
       {{3840, 21760}, {24320, 42240}}},
      {"pads share a short gap", probs({{Q, 20}, {S, 10}, {Q, 10}, {S, 10}, {Q, 20}}), 0, opts(64, 400),
       {{3840, 17920}, {17920, 32000}}},
      {"pads stop at both ends", probs({{S, 3}, {Q, 3}}), 6 * W, opts(64, 400), {{0, 6 * W}}},
      {"all silence", probs({{Q, 40}}), 0, opts(700, 400), {}},
      {"no windows", {}, 0, {}, {}},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t length = c.length ? c.length : static_cast<std::int64_t>(c.p.size()) * W;
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const SpeechSpan& s : speech_spans(c.p, length, c.options)) got.emplace_back(s.start, s.end);
    EXPECT_EQ(got, c.want);

    // The same spans when the probabilities come one at a time as the recording grows, each span handed out
    // once final, and the settled speech never shrinking nor running past what the finished spans hold.
    SpeechSpanStream stream(c.options);
    std::vector<std::pair<std::int64_t, std::int64_t>> streamed;
    std::int64_t settled = 0;
    for (std::size_t i = 0; i < c.p.size(); ++i) {
      stream.push(std::span<const float>(c.p).subspan(i, 1), std::min<std::int64_t>(length, (i + 1) * W));
      for (const SpeechSpan& s : stream.take()) streamed.emplace_back(s.start, s.end);
      EXPECT_GE(stream.settled_speech(), settled);
      settled = stream.settled_speech();
    }
    stream.finish(length);
    for (const SpeechSpan& s : stream.take()) streamed.emplace_back(s.start, s.end);
    EXPECT_EQ(streamed, c.want);
    std::int64_t total = 0;
    for (const auto& [from, to] : c.want) total += to - from;
    EXPECT_LE(settled, total);
    EXPECT_EQ(stream.settled_speech(), total);
  }
}

TEST(SpeechSpans, SpansAreHandedOutWhileTheRecordingGoesOn) {
  // A burst, then silence: the span is final once the silence has lasted two pads, long before the end.
  const std::vector<float> p = probs({{Q, 5}, {S, 20}, {Q, 200}});
  SpeechSpanStream stream(opts(700, 400));
  std::size_t released_at = 0;
  for (std::size_t i = 0; i < p.size() && !released_at; ++i) {
    stream.push(std::span<const float>(p).subspan(i, 1), static_cast<std::int64_t>(i + 1) * W);
    if (!stream.take().empty()) released_at = i;
  }
  // Speech ends at window 25; the chunk closes after 700 ms and the next chunk cannot share its pad after 800 ms.
  EXPECT_GT(released_at, 25u + 22u);
  EXPECT_LT(released_at, 25u + 30u);
  // An open chunk settles what it has heard, minus nothing: its start is final once it opens.
  SpeechSpanStream open(opts(700, 400));
  const std::vector<float> talk = probs({{Q, 50}, {S, 100}});
  open.push(talk, static_cast<std::int64_t>(talk.size()) * W);
  EXPECT_EQ(open.settled_speech(), (150 - 50) * W + 400 * 16);
}

TEST(SpeechSpans, DefaultsAreTheReferenceFrontEnds) {
  const VadOptions o;
  EXPECT_EQ(o.threshold, 0.5f);
  EXPECT_FALSE(o.neg_threshold.has_value());
  EXPECT_EQ(o.min_speech_duration_ms, 0);
  EXPECT_TRUE(std::isinf(o.max_speech_duration_s));
  EXPECT_EQ(o.min_silence_duration_ms, 2000);
  EXPECT_EQ(o.speech_pad_ms, 400);
}

// ---- the network on real audio ----
std::vector<float> espeak(const TempDir& dir, const std::string& name, const std::string& text) {
  const fs::path wav = dir / (name + ".wav");
  // Fixed texts and a path under our own temporary folder, quoted: nothing from outside reaches the shell.
  const std::string command = "espeak-ng -v en-us -s 150 -w '" + wav.string() + "' '" + text + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0 || !fs::exists(wav)) {
    ADD_FAILURE() << "espeak-ng could not speak (scripts/setup.sh installs it)";
    return {};
  }
  return read_audio(wav);  // 22,050 Hz from espeak-ng, resampled to 16 kHz
}

// First and last sample louder than a whisper: where a synthetic sentence really starts and ends.
std::pair<std::int64_t, std::int64_t> voiced(const std::vector<float>& pcm) {
  const auto loud = [](float x) { return std::fabs(x) > 0.01f; };
  const auto first = std::find_if(pcm.begin(), pcm.end(), loud);
  const auto last = std::find_if(pcm.rbegin(), pcm.rend(), loud);
  return {first - pcm.begin(), pcm.rend() - last};
}

TEST(SileroVad, SilenceAndNoiseAreNotSpeech) {
  const auto vad = real_vad();
  if (!vad) return;
  const std::vector<float> silence(10 * 16000, 0.0f);
  std::vector<float> probabilities = vad->speech_probabilities(silence);
  EXPECT_EQ(probabilities.size(), silence.size() / W + 1);
  EXPECT_LT(*std::max_element(probabilities.begin(), probabilities.end()), 0.1f);

  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.003f);  // a quiet room
  std::vector<float> room(10 * 16000);
  for (float& x : room) x = noise(rng);
  probabilities = vad->speech_probabilities(room);
  EXPECT_LT(*std::max_element(probabilities.begin(), probabilities.end()), 0.35f);
}

TEST(SileroVad, SyntheticSpeechIsSpeech) {
  const auto vad = real_vad();
  if (!vad) return;
  TempDir dir;
  const std::vector<float> speech =
      espeak(dir, "s", "The quarterly budget review moves to Thursday afternoon, and Maria will send the slides.");
  ASSERT_GT(speech.size(), 16000u);
  const auto [from, to] = voiced(speech);
  const std::vector<float> p = vad->speech_probabilities(speech);
  // Windows well inside the sentence: most are speech.
  const std::size_t a = static_cast<std::size_t>(from / W + 10), b = static_cast<std::size_t>(to / W - 10);
  ASSERT_LT(a, b);
  const auto speechy = std::count_if(p.begin() + a, p.begin() + b, [](float x) { return x >= 0.5f; });
  EXPECT_GT(static_cast<double>(speechy) / static_cast<double>(b - a), 0.8) << speechy << " of " << b - a;
  EXPECT_GT(*std::max_element(p.begin(), p.end()), 0.95f);
}

TEST(SileroVad, ProbabilitiesDependOnlyOnTheAudioSoFar) {
  // The LSTM state runs from window to window, across the blocks the encoder works in, and starts afresh on
  // every call. Products over blocks of another size round differently, hence the small tolerance.
  const auto vad = real_vad();
  if (!vad) return;
  TempDir dir;
  const std::vector<float> sentence = espeak(dir, "s", "Let us begin with the action items.");
  ASSERT_GT(sentence.size(), 16000u);
  std::vector<float> speech;
  while (speech.size() < 400u * W) speech.insert(speech.end(), sentence.begin(), sentence.end());
  const std::vector<float> whole = vad->speech_probabilities(speech);
  const std::vector<float> again = vad->speech_probabilities(speech);
  EXPECT_EQ(whole, again);
  constexpr std::size_t HEAD = 300;
  const std::vector<float> head = vad->speech_probabilities(std::span(speech).first(HEAD * W + 100));
  ASSERT_EQ(head.size(), HEAD + 1);
  for (std::size_t i = 0; i < HEAD; ++i) EXPECT_NEAR(head[i], whole[i], 1e-4) << i;
}

TEST(SileroVad, SilenceFilterFindsSentencesBetweenKnownPauses) {
  const auto vad = real_vad();
  if (!vad) return;
  TempDir dir;
  const char* sentences[] = {"Good morning everyone, thanks for joining the planning call.",
                             "We decided to ship the beta next Tuesday.",
                             "Priya will update the release notes.",
                             "That is all for today."};
  // Pauses after each sentence (seconds): 2.0 and 1.0 split chunks at 700 ms, 0.3 does not.
  const double pauses_s[] = {2.0, 0.3, 1.0, 1.5};
  std::vector<float> pcm(16000, 0.0f);  // one second of lead-in
  std::vector<std::pair<std::int64_t, std::int64_t>> truth;
  for (int i = 0; i < 4; ++i) {
    std::vector<float> s = espeak(dir, "s" + std::to_string(i), sentences[i]);
    ASSERT_FALSE(s.empty());
    const auto [from, to] = voiced(s);
    s = std::vector<float>(s.begin() + from, s.begin() + to);
    truth.emplace_back(static_cast<std::int64_t>(pcm.size()), static_cast<std::int64_t>(pcm.size() + s.size()));
    pcm.insert(pcm.end(), s.begin(), s.end());
    pcm.insert(pcm.end(), static_cast<std::size_t>(pauses_s[i] * 16000), 0.0f);
  }
  VadOptions options;
  options.min_silence_duration_ms = 700;
  const std::vector<SpeechSpan> spans = detect_speech(*vad, pcm, options);
  // Expected: sentence 1, sentences 2 and 3 together, sentence 4; each padded by 400 ms.
  const std::pair<std::int64_t, std::int64_t> want[] = {
      {truth[0].first, truth[0].second}, {truth[1].first, truth[2].second}, {truth[3].first, truth[3].second}};
  ASSERT_EQ(spans.size(), 3u);
  constexpr std::int64_t PAD = 6400;
  constexpr std::int64_t TOLERANCE = 2400;  // 150 ms: 32-ms windows and the hangover below the neg threshold
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(static_cast<double>(spans[i].start), static_cast<double>(want[i].first - PAD), TOLERANCE);
    EXPECT_NEAR(static_cast<double>(spans[i].end), static_cast<double>(want[i].second + PAD), TOLERANCE);
  }
}

TEST(SileroVad, ProbabilitiesAndSpansOfARecordingFedInPieces) {
  // Pieces of every awkward size, across the 256-window batches: the same numbers as the whole call.
  const auto vad = real_vad();
  if (!vad) return;
  std::vector<float> pcm = read_audio(testing::shared_dir() / "tiny-en-model" / "samples" / "sample_04.wav");
  pcm.resize(256 * 512 * 2 + 300, 0.0f);  // past two batches, ending inside a window
  const std::vector<float> whole = vad->speech_probabilities(pcm);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{4097}, pcm.size()}) {
    SCOPED_TRACE(piece);
    SpeechProbabilityStream stream(vad);
    std::vector<float> got;
    for (std::size_t at = 0; at < pcm.size(); at += piece)
      stream.push(std::span<const float>(pcm).subspan(at, std::min(piece, pcm.size() - at)), got);
    stream.finish(got);
    EXPECT_EQ(got, whole);
  }
  VadOptions options;
  options.min_silence_duration_ms = 700;
  const std::vector<SpeechSpan> want = detect_speech(*vad, pcm, options);
  MemorySampleReader reader(pcm, 3001);
  const SpeechMap map = detect_speech(vad, reader, options);
  EXPECT_EQ(map.length, static_cast<std::int64_t>(pcm.size()));
  ASSERT_EQ(map.spans.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(map.spans[i].start, want[i].start);
    EXPECT_EQ(map.spans[i].end, want[i].end);
  }
}

TEST(SileroVad, SpansOfAReferenceSampleMatchItsSentences) {
  // sample_02: three sentences in three voices, 1.1 s and 2.4 s apart (times from the sample's reference file).
  const auto vad = real_vad();
  if (!vad) return;
  const std::vector<float> pcm = read_audio(testing::shared_dir() / "tiny-en-model" / "samples" / "sample_02.wav");
  VadOptions options;
  options.min_silence_duration_ms = 700;
  const std::vector<SpeechSpan> spans = detect_speech(*vad, pcm, options);
  const double sentences[][2] = {{0.6, 3.431}, {4.515, 7.626}, {10.032, 12.297}};
  ASSERT_EQ(spans.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(spans[i].start / 16000.0, sentences[i][0] - 0.4, 0.15);
    EXPECT_NEAR(spans[i].end / 16000.0, sentences[i][1] + 0.4, 0.15);
  }
}

TEST(SileroVad, TranscriptionTimesAreMappedBackToTheRecording) {
  // Eight seconds of silence before a sample: the loop decodes only the speech, and the segment lands 8 s later.
  const auto vad = real_vad();
  if (!vad) return;
  const fs::path model_dir = testing::shared_dir() / "tiny-en-model";
  const std::vector<float> speech = read_audio(model_dir / "samples" / "sample_01.wav");
  std::vector<float> pcm(8 * 16000, 0.0f);
  pcm.insert(pcm.end(), speech.begin(), speech.end());
  pcm.insert(pcm.end(), 6 * 16000, 0.0f);
  TranscribeOptions options;
  options.beam_size = 1;
  VadOptions vad_options;
  vad_options.min_silence_duration_ms = 700;
  options.vad = voice_detector(vad, vad_options);
  Transcription t(WhisperModel::load(model_dir, {.threads = 1, .compute_type = ComputeType::float32}), pcm, options);
  EXPECT_NEAR(t.info().duration_s, pcm.size() / 16000.0, 1e-9);
  EXPECT_LT(t.info().duration_after_vad_s, 4.0);
  std::vector<TranscribedSegment> got;
  while (auto s = t.next()) got.push_back(*s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, " Can you sign the forecast by tomorrow?");
  EXPECT_NEAR(got[0].start, 8.0 + 0.3 - 0.4, 0.3);  // the sentence starts 0.3 s in; its chunk 400 ms before that
  EXPECT_NEAR(got[0].end, 8.0 + 2.808, 0.4);
}

TEST(SileroVad, DetectorForTheTranscriptionLoop) {
  const auto vad = real_vad();
  if (!vad) return;
  TempDir dir;
  std::vector<float> pcm(3 * 16000, 0.0f);
  const std::vector<float> s = espeak(dir, "s", "Next item on the agenda.");
  pcm.insert(pcm.end(), s.begin(), s.end());
  pcm.insert(pcm.end(), 3 * 16000, 0.0f);
  VadOptions options;
  options.min_silence_duration_ms = 700;
  const VoiceDetector detect = voice_detector(vad, options);
  const std::vector<SpeechSpan> spans = detect(pcm);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_GT(spans[0].start, 2 * 16000);
  EXPECT_LT(spans[0].end, static_cast<std::int64_t>(pcm.size()) - 2 * 16000);
  EXPECT_TRUE(detect(std::vector<float>(5 * 16000, 0.0f)).empty());
}

}  // namespace
}  // namespace qvlf::asr
