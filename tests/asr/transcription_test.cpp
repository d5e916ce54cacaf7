#include "asr/transcription.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "asr/audio.h"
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

// A generated random model: nonsense text, but the loop must behave.
class RandomModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir("qvlf-random-model");
    testing::write_whisper_model(dir->path() / "model");
  }
  static void TearDownTestSuite() { delete dir; }
  static testing::TempDir* dir;
};
testing::TempDir* RandomModel::dir = nullptr;

TEST_F(RandomModel, SegmentsComeInOrderWithSaneTimesAndRepeat) {
  const auto model = WhisperModel::load(dir->path() / "model", {.threads = 1, .compute_type = ComputeType::int8});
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

TEST_F(RandomModel, FirstWindowTraceShowsTheTemperatureZeroDecode) {
  const auto model = WhisperModel::load(dir->path() / "model", {.threads = 1});
  TranscribeOptions options;
  options.beam_size = 1;
  options.language = "en";
  Transcription t(model, std::vector<float>(16000 * 3, 0.01f), options);
  int calls = 0;
  t.on_first_window([&](const FirstWindowTrace& trace) {
    ++calls;
    EXPECT_EQ(trace.encoder.positions(), 1500);
    EXPECT_EQ(trace.first_logits.size(), 51865u);
    ASSERT_FALSE(trace.tokens.empty());
    EXPECT_GE(trace.tokens.front(), model->tokenizer().special().timestamp_begin);  // a window opens with a time
    for (int token : trace.tokens) EXPECT_NE(token, model->tokenizer().special().eot);
  });
  all_segments(t);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qvlf::asr
