#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "asr/audio.h"
#include "asr/transcription.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace qvlf::asr {
namespace {

std::filesystem::path tiny_model_dir() { return testing::shared_dir() / "tiny-en-model"; }

double hundredths(double seconds) { return std::round(seconds * 100.0) / 100.0; }

// Under the sanitizers the network runs unoptimised: the short samples still cover one- and three-segment windows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SHORT_RUN = true;
#else
constexpr bool SHORT_RUN = false;
#endif

// The trained test model against what greedy decoding with faster-whisper's loop and rules gives.
TEST(TinyModel, GreedyDecodingMatchesTheReference) {
  const Json expected = parse_json(testing::read_file(tiny_model_dir() / "samples" / "expected_greedy.json"));
  const auto model = WhisperModel::load(tiny_model_dir(), {.threads = 1, .compute_type = ComputeType::float32});
  for (const Json& sample : expected) {
    const std::string name = sample["audio"];
    if (SHORT_RUN && name != "sample_01.wav" && name != "sample_05.wav") continue;
    SCOPED_TRACE(name);
    TranscribeOptions options;
    options.beam_size = 1;
    Transcription t(model, read_audio(tiny_model_dir() / "samples" / name), options);
    EXPECT_EQ(t.info().language, "en");
    std::vector<TranscribedSegment> got;
    while (auto s = t.next()) got.push_back(*s);
    const Json& want = sample["greedy_segments"];
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, want[i]["text"].get<std::string>());
      EXPECT_DOUBLE_EQ(hundredths(got[i].start), want[i]["start"].get<double>());
      EXPECT_DOUBLE_EQ(hundredths(got[i].end), want[i]["end"].get<double>());
    }
    // Each window's statistics, at the three decimals the reference keeps.
    std::vector<std::pair<int, double>> windows;
    for (const auto& s : got)
      if (windows.empty() || windows.back().first != s.seek) windows.emplace_back(s.seek, s.avg_logprob);
    ASSERT_EQ(windows.size(), sample["windows"].size());
    for (std::size_t w = 0; w < windows.size(); ++w) {
      EXPECT_EQ(windows[w].first, sample["windows"][w]["seek"].get<int>());
      EXPECT_NEAR(windows[w].second, sample["windows"][w]["avg_logprob"].get<double>(), 0.0006);
    }
  }
}

}  // namespace
}  // namespace qvlf::asr
