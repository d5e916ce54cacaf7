#include "asr/transcription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "asr/audio.h"
#include "asr/live_transcription.h"
#include "asr/vad.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;

fs::path tiny_model_dir() { return testing::shared_dir() / "tiny-en-model"; }

std::shared_ptr<const WhisperModel> tiny_model() {
  static const std::shared_ptr<const WhisperModel> model =
      WhisperModel::load(tiny_model_dir(), {.threads = 1, .compute_type = ComputeType::float32});
  return model;
}

std::vector<TranscribedSegment> all_segments(Transcription& t) {
  std::vector<TranscribedSegment> out;
  while (auto s = t.next()) out.push_back(*s);
  return out;
}


TEST(TinyModel, SilenceGivesNoSegments) {
  Transcription t(tiny_model(), std::vector<float>(16000 * 10, 0.0f), {});
  EXPECT_TRUE(all_segments(t).empty());
  EXPECT_DOUBLE_EQ(t.info().duration_s, 10.0);
}

TEST(TinyModel, SpeechSpansAreTranscribedAndMappedBackToTheRecording) {
  // Five seconds of silence, then the sample: a detector that finds the sample must give its segment 5 s later.
  const std::vector<float> speech = read_audio(tiny_model_dir() / "samples" / "sample_01.wav");
  std::vector<float> pcm(5 * 16000, 0.0f);
  pcm.insert(pcm.end(), speech.begin(), speech.end());
  TranscribeOptions options;
  options.beam_size = 1;
  int calls = 0;
  options.vad = [&](std::span<const float> audio) {
    ++calls;
    EXPECT_EQ(audio.size(), pcm.size());
    return std::vector<SpeechSpan>{{5 * 16000, static_cast<std::int64_t>(pcm.size())}};
  };
  Transcription t(tiny_model(), pcm, options);
  EXPECT_EQ(calls, 1);
  EXPECT_NEAR(t.info().duration_s, pcm.size() / 16000.0, 1e-9);
  EXPECT_NEAR(t.info().duration_after_vad_s, speech.size() / 16000.0, 1e-9);
  const auto got = all_segments(t);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, " Can you sign the forecast by tomorrow?");
  EXPECT_DOUBLE_EQ(got[0].start, 5.0);
  EXPECT_DOUBLE_EQ(got[0].end, 7.8);
}

// ---- a recording streamed from its file against the same recording held whole ----

void put16(std::string& s, std::uint16_t v) { s += static_cast<char>(v & 0xff); s += static_cast<char>(v >> 8); }
void put32(std::string& s, std::uint32_t v) { for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff); }

// 16-bit PCM WAV of `pcm` (mono) repeated on each of `channels`.
void write_wav(const fs::path& path, const std::vector<float>& pcm, int rate = 16000, int channels = 1) {
  std::string data;
  for (float v : pcm)
    for (int c = 0; c < channels; ++c)
      put16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 0.99f) * 32768))));
  std::string wav = "RIFF";
  put32(wav, static_cast<std::uint32_t>(36 + data.size()));
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);
  put16(wav, static_cast<std::uint16_t>(channels));
  put32(wav, static_cast<std::uint32_t>(rate));
  put32(wav, static_cast<std::uint32_t>(rate * channels * 2));
  put16(wav, static_cast<std::uint16_t>(channels * 2));
  put16(wav, 16);
  wav += "data";
  put32(wav, static_cast<std::uint32_t>(data.size()));
  testing::write_file(path, wav + data);
}

// A quiet room: noise well below speech, so the features' clamp to the loudest frame matters.
std::vector<float> room(double seconds, std::uint32_t seed) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (float& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<std::int32_t>(seed) / 2147483648.0 * 0.002);
  }
  return out;
}

std::vector<float> sample(const char* name) { return read_audio(tiny_model_dir() / "samples" / name); }

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct RecordingCase {
  const char* name;
  std::vector<float> pcm;
  int rate = 16000;  // the file's rate; the recording is resampled to it first
  int channels = 1;
};

std::vector<RecordingCase> recordings() {
  std::vector<float> cut = joined({sample("sample_03.wav"), sample("sample_04.wav")});
  cut.resize(static_cast<std::size_t>(37.31 * 16000));  // inside a word
  return {
      {"long silences", joined({room(41, 1), sample("sample_01.wav"), room(75, 2), sample("sample_02.wav"), room(20, 3)})},
      {"speech across window edges",
       joined({room(0.3, 4), sample("sample_04.wav"), room(0.2, 5), sample("sample_03.wav"), sample("sample_05.wav")})},
      {"ends mid-word", cut},
      {"resampled from 44.1 kHz stereo", joined({room(3, 6), sample("sample_02.wav"), room(31, 7), sample("sample_05.wav")}),
       44100, 2},
  };
}

void expect_same(const std::vector<TranscribedSegment>& got, const std::vector<TranscribedSegment>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].seek, want[i].seek);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].end, want[i].end);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].tokens, want[i].tokens);
    EXPECT_EQ(got[i].avg_logprob, want[i].avg_logprob);
    EXPECT_EQ(got[i].compression_ratio, want[i].compression_ratio);
    EXPECT_EQ(got[i].no_speech_prob, want[i].no_speech_prob);
    EXPECT_EQ(got[i].temperature, want[i].temperature);
  }
}

// Each recording through both paths, with and without voice activity; returns how many segments were compared.
std::size_t compare_paths(const std::shared_ptr<const WhisperModel>& model, TranscribeOptions options) {
  const auto vad = SileroVad::load(fs::path(QVLF_SOURCE_DIR) / "third_party" / "silero" / "silero_vad.onnx");
  VadOptions vad_options;
  vad_options.min_silence_duration_ms = 700;
  testing::TempDir dir;
  std::size_t compared = 0;
  for (RecordingCase& c : recordings()) {
    const fs::path path = dir / "recording.wav";
    if (c.rate != 16000) {
      // Written at the odd rate (held samples): both paths resample it back to 16 kHz when reading.
      std::vector<float> up(c.pcm.size() * static_cast<std::size_t>(c.rate) / 16000);
      for (std::size_t i = 0; i < up.size(); ++i) up[i] = c.pcm[i * 16000 / static_cast<std::size_t>(c.rate)];
      c.pcm = std::move(up);
    }
    write_wav(path, c.pcm, c.rate, c.channels);
    for (const bool filtered : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (filtered ? ", voice activity" : ", whole"));
      TranscribeOptions whole_options = options;
      if (filtered) whole_options.vad = voice_detector(vad, vad_options);
      Transcription whole(model, read_audio(path), whole_options);
      const auto want = all_segments(whole);

      StreamedRecording recording;
      recording.open = [path] { return std::make_unique<WavFileReader>(path, 4093); };
      if (filtered) {
        auto reader = recording.open();
        SpeechMap map = detect_speech(vad, *reader, vad_options);
        recording.length = map.length;
        recording.speech = std::move(map.spans);
      } else {
        recording.length = static_cast<std::int64_t>(read_audio(path).size());
      }
      Transcription streamed(model, std::move(recording), options);
      EXPECT_EQ(streamed.info().duration_s, whole.info().duration_s);
      EXPECT_EQ(streamed.info().duration_after_vad_s, whole.info().duration_after_vad_s);
      EXPECT_EQ(streamed.info().language, whole.info().language);
      EXPECT_EQ(streamed.info().language_probability, whole.info().language_probability);
      EXPECT_TRUE(streamed.features().values.empty());
      expect_same(all_segments(streamed), want);
      compared += want.size();
    }
  }
  return compared;
}

// Each recording pushed half a second at a time while windows are decoded, then finished and read to its end: the
// segments decoded while it grew and the rest are the whole recording's. Returns the segments decoded while growing.
// With `threads`, the recording is followed on one thread and its tail decoded on every thread the model has, as
// the live job does at Stop.
std::size_t compare_live(const std::shared_ptr<const WhisperModel>& model, const TranscribeOptions& options,
                         std::vector<RecordingCase> cases,
                         const std::shared_ptr<parallel::ThreadLimit>& threads = nullptr) {
  const auto vad = SileroVad::load(fs::path(QVLF_SOURCE_DIR) / "third_party" / "silero" / "silero_vad.onnx");
  VadOptions vad_options;
  vad_options.min_silence_duration_ms = 700;
  testing::TempDir dir;
  std::size_t while_growing = 0;
  for (RecordingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "recording.wav";
    write_wav(path, c.pcm);
    const std::vector<float> pcm = read_audio(path);
    TranscribeOptions whole_options = options;
    whole_options.vad = voice_detector(vad, vad_options);
    Transcription whole(model, pcm, whole_options);
    const auto want = all_segments(whole);

    TranscribeOptions live_options = options;
    if (threads) {
      threads->set(1);
      live_options.threads = threads;
    }
    LiveTranscription following(model, vad, vad_options, live_options);
    std::vector<TranscribedSegment> got;
    for (std::size_t at = 0; at < pcm.size(); at += 8000) {
      following.push(std::span<const float>(pcm).subspan(at, std::min<std::size_t>(8000, pcm.size() - at)));
      while (auto segment = following.next()) got.push_back(*segment);
    }
    while_growing += got.size();
    if (threads) threads->set(0);
    const std::unique_ptr<Transcription> rest = following.finish();
    while (auto segment = rest->next()) got.push_back(*segment);
    expect_same(got, want);
    EXPECT_EQ(rest->info().duration_s, whole.info().duration_s);
    EXPECT_EQ(rest->info().duration_after_vad_s, whole.info().duration_after_vad_s);
  }
  return while_growing;
}

TEST(TinyModel, FollowingAGrowingRecordingGivesTheFinishedFilesSegments) {
  const auto model = WhisperModel::load(tiny_model_dir(), {.threads = 2, .compute_type = ComputeType::int8});
  TranscribeOptions options;
  options.beam_size = 2;
  std::vector<RecordingCase> cases = recordings();
  cases.pop_back();  // the recorder writes 16 kHz mono
  // The loudest moment last: the windows before it were decoded against a lower level, and still stand.
  std::vector<float> loud = sample("sample_02.wav");
  for (float& v : loud) v *= 3.0f;
  cases.push_back({"loudest at the end", joined({room(2, 8), sample("sample_04.wav"), room(5, 9), loud})});
  // Followed on one thread and the tail decoded on both: the thread count changes no segment.
  EXPECT_GE(compare_live(model, options, cases, std::make_shared<parallel::ThreadLimit>(1)), 4u);
}

TEST(TinyModel, StreamedRecordingGivesTheWholeRecordingsSegments) {
  const auto model = WhisperModel::load(tiny_model_dir(), {.threads = 1, .compute_type = ComputeType::int8});
  TranscribeOptions options;
  options.beam_size = 2;
  EXPECT_GT(compare_paths(model, options), 20u);
}

TEST(SpeechTimeMap, ShiftsEachSpanBySilenceRemovedBeforeIt) {
  // Spans [1 s, 2 s) and [4 s, 5 s): concatenated, 0..1 s comes from the first and 1..2 s from the second.
  const SpeechTimeMap map({{16000, 32000}, {64000, 80000}});
  struct Case { double t; bool is_end; double want; };
  const Case cases[] = {{0.0, false, 1.0}, {0.5, false, 1.5}, {1.0, false, 4.0}, {1.0, true, 2.0},
                        {1.5, true, 4.5}, {2.0, true, 5.0}, {9.0, false, 12.0}, {0.123, false, 1.12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_DOUBLE_EQ(map.original_time(c.t, c.is_end), c.want);
  }
}

// A generated random model: nonsense text, but the loop must behave. Each test runs on the smaller models' layout
// and on large-v3's (128 mels, 100 languages, vocabulary.json, <|nospeech|>, fewer decoder than encoder layers).
struct Layout {
  const char* name;
  testing::WhisperModelShape shape;
  std::size_t languages;
};
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class RandomModel : public ::testing::TestWithParam<Layout> {
 protected:
  static void SetUpTestSuite() { dir = new testing::TempDir("qvlf-random-model"); }
  static void TearDownTestSuite() { delete dir; }
  // The layout's model, written once per suite.
  static fs::path model_dir() {
    const fs::path path = dir->path() / GetParam().name;
    if (!fs::exists(path / "model.bin")) testing::write_whisper_model(path, GetParam().shape);
    return path;
  }
  static testing::TempDir* dir;
};
testing::TempDir* RandomModel::dir = nullptr;

// Under the sanitizers the unoptimised network takes minutes a window, so the large-v3 layout's transcriptions run
// in the optimised build only; its loading and its tokenizer are tested in both.
#if defined(__SANITIZE_ADDRESS__)
INSTANTIATE_TEST_SUITE_P(Layouts, RandomModel,
                         ::testing::Values(Layout{"whisper", testing::WhisperModelShape::tiny_test(), 99}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Layouts, RandomModel,
                         ::testing::Values(Layout{"whisper", testing::WhisperModelShape::tiny_test(), 99},
                                           Layout{"large_v3", testing::WhisperModelShape::large_v3_test(), 100}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });
#endif

TEST_P(RandomModel, SegmentsComeInOrderWithSaneTimesAndRepeat) {
  const auto model = WhisperModel::load(model_dir(), {.threads = 1, .compute_type = ComputeType::int8});
  std::vector<float> pcm(16000 * 35);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.02f * i) * std::sin(0.0003f * i);
  auto run = [&] {
    TranscribeOptions options;
    options.beam_size = 2;
    options.best_of = 2;
    options.temperatures = {0.0, 1.0};
    options.language = "en";
    Transcription t(model, pcm, options);
    return all_segments(t);
  };
  const auto first = run();
  double last_start = 0;
  int id = 0;
  for (const auto& s : first) {
    EXPECT_EQ(s.id, ++id);
    EXPECT_GE(s.start, last_start);
    EXPECT_LT(s.start, s.end);
    EXPECT_LE(s.end, 35.0 + 30.0);
    EXPECT_FALSE(s.text.empty());
    last_start = s.start;
  }
  const auto second = run();
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second[i].tokens, first[i].tokens);
    EXPECT_EQ(second[i].start, first[i].start);
  }
}

TEST_P(RandomModel, StreamedRecordingGivesTheWholeRecordingsSegments) {
  // Nonsense text from random weights: long windows, temperature fallback and language detection all run.
  const auto model = WhisperModel::load(model_dir(), {.threads = 1, .compute_type = ComputeType::int8});
  TranscribeOptions options;
  options.beam_size = 2;
  options.best_of = 2;
  options.temperatures = {0.0, 1.0};
  EXPECT_GT(compare_paths(model, options), 0u);
}

TEST_P(RandomModel, FollowingAGrowingRecordingGivesTheFinishedFilesSegments) {
  // A multilingual model: the language is detected on the first window while the recording goes on.
  const auto model = WhisperModel::load(model_dir(), {.threads = 1, .compute_type = ComputeType::int8});
  TranscribeOptions options;
  options.beam_size = 2;
  options.best_of = 2;
  options.temperatures = {0.0, 1.0};
  std::vector<RecordingCase> cases = recordings();
  cases.pop_back();
  EXPECT_GT(compare_live(model, options, cases), 0u);
}

TEST_P(RandomModel, LanguageDetectionWeighsEveryLanguageOfTheModel) {
  const auto model = WhisperModel::load(model_dir(), {.threads = 1});
  TranscribeOptions options;
  options.beam_size = 1;
  std::vector<float> pcm(16000 * 5);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * i);
  Transcription t(model, pcm, options);
  t.next();
  const auto& probs = t.info().all_language_probs;
  ASSERT_EQ(probs.size(), GetParam().languages);
  std::vector<std::string> codes;
  double total = 0;
  for (const auto& [code, p] : probs) {
    codes.push_back(code);
    total += p;
  }
  EXPECT_NEAR(total, 1.0, 1e-3);
  std::vector<std::string> want = model->tokenizer().language_codes();
  std::sort(codes.begin(), codes.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(codes, want);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "yue"), GetParam().languages == 100 ? 1 : 0);
  EXPECT_EQ(t.info().language, probs.front().first);
}

TEST_P(RandomModel, FirstWindowTraceShowsTheTemperatureZeroDecode) {
  const auto model = WhisperModel::load(model_dir(), {.threads = 1});
  TranscribeOptions options;
  options.beam_size = 1;
  options.language = "en";
  Transcription t(model, std::vector<float>(16000 * 3, 0.01f), options);
  int calls = 0;
  t.on_first_window([&](const FirstWindowTrace& trace) {
    ++calls;
    EXPECT_EQ(trace.encoder.positions(), 1500);
    EXPECT_EQ(trace.first_logits.size(), GetParam().shape.vocab_size);
    ASSERT_FALSE(trace.tokens.empty());
    EXPECT_GE(trace.tokens.front(), model->tokenizer().special().timestamp_begin);  // a window opens with a time
    for (int token : trace.tokens) EXPECT_NE(token, model->tokenizer().special().eot);
  });
  all_segments(t);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qvlf::asr

