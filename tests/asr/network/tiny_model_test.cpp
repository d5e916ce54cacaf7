// End-to-end smoke check of the network on the shared espeak-trained model: real weights, real speech, real
// features. Greedy decoding of the first window must give the text the reference decoders agree on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "asr/audio.h"
#include "asr/features.h"
#include "asr/model_file.h"
#include "asr/network/whisper_network.h"
#include "asr/tokenizer.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace qvlf::asr {
namespace {

constexpr int SOT = 50258, EN = 50259, TRANSCRIBE = 50359, EOT = 50257, TIMESTAMP_BEGIN = 50364;

// Plain argmax, with the model's own suppression list applied as every Whisper decoder does.
int argmax(std::span<const float> logits, const std::vector<int>& suppressed) {
  std::vector<float> row(logits.begin(), logits.end());
  for (int id : suppressed) row[std::size_t(id)] = -1e30f;
  return int(std::max_element(row.begin(), row.end()) - row.begin());
}

TEST(TinyModel, GreedyTextOfTheFirstWindowMatchesTheReferenceDecoders) {
  const auto dir = testing::shared_dir() / "tiny-en-model";
  if (!std::filesystem::exists(dir / "model.bin")) GTEST_SKIP() << "no shared tiny model";
  const Json expected = parse_json(testing::read_file(dir / "samples" / "expected_greedy.json"));
  const Tokenizer tokenizer = Tokenizer::load(dir);

  // sample_01 (one sentence) on float32 weights, sample_05 (two sentences, light noise) on int8 as the product runs.
  const std::pair<ComputeType, int> runs[] = {{ComputeType::float32, 0}, {ComputeType::int8, 4}};
  for (const auto& [type, sample] : runs) {
    SCOPED_TRACE(type == ComputeType::int8 ? "int8" : "float32");
    const auto model = ModelFile::load(dir, {type});
    WhisperNetwork network(model, 2);
    {
      const Json& want = expected[std::size_t(sample)];
      SCOPED_TRACE(want["audio"].get<std::string>());
      const std::vector<float> pcm = read_audio(dir / "samples" / want["audio"].get<std::string>());
      const LogMel mel = log_mel_spectrogram(pcm, network.n_mels());
      const std::vector<float> window = mel_window(mel, 0, mel.content_frames());
      const EncoderOutput audio = network.encode(window.data(), WINDOW_FRAMES);

      DecoderState state = network.start(audio);
      std::vector<int> produced;
      Logits logits = network.step(state, {{SOT, EN, TRANSCRIBE}});
      while (produced.size() < 60) {
        const int token = argmax(logits.row(0), model->config().suppress_ids);
        if (token == EOT) break;
        produced.push_back(token);
        logits = network.step(state, {{token}});
      }
      // Text tokens of each segment, in order, between the timestamps.
      std::vector<int> text;
      std::copy_if(produced.begin(), produced.end(), std::back_inserter(text), [](int t) { return t < EOT; });
      ASSERT_FALSE(produced.empty());
      // Which timestamp comes first is the timestamp rules' business (they are not applied here); that one does is ours.
      EXPECT_GE(produced.front(), TIMESTAMP_BEGIN);
      std::string got = tokenizer.decode(text);
      got.erase(0, got.find_first_not_of(' '));
      EXPECT_EQ(got, want["greedy_text"].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace qvlf::asr
