#pragma once
// Decoding one 30-s window: the prompt, the logit rules (suppression, timestamp rules), beam search and sampling
// with CTranslate2's scoring, the temperature fallback tests, and splitting the tokens into segments. Sees logits,
// not layers: the network is reached through DecoderSession, so every rule can be checked on hand-made logits.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/network/whisper_network.h"
#include "asr/parallel/thread_limit.h"

namespace qvlf::asr {

inline constexpr int MAX_TEXT_TOKENS = 448;      // the decoder's context
inline constexpr double TIME_PRECISION_S = 0.02; // one timestamp step
inline constexpr int INPUT_STRIDE = 2;           // mel frames per encoder position

// The token ids and switches the logit rules need. Ids come from the model's tokenizer and config.
struct TokenRules {
  int eot = -1;
  int no_timestamps = -1;
  int timestamp_begin = -1;          // T0; timestamps run from here to the end of the vocabulary
  std::vector<int> suppress;         // forbidden at every step
  std::vector<int> suppress_begin;   // forbidden at the first generated step (suppress_blank)
  bool timestamps = true;            // false when the prompt ends with <|notimestamps|>
  int max_initial_timestamp_index = 50;  // first timestamp at most T0 + this; negative: no limit
};

// Applies, in CTranslate2's order, the suppress list, the begin suppression and the timestamp rules to one row of
// raw logits, given the tokens this beam has generated so far in the window. Forbidden ids become -infinity.
void apply_logit_rules(std::span<float> logits, std::span<const int> sampled, const TokenRules& rules);

// Draws a token from `weights` (a softmax of the row, maybe tempered), over the ids whose logit is not -infinity:
// the first id whose cumulative weight passes uniform * the allowed total, where uniform is in [0, 1). Ids of zero
// weight are never drawn; `fallback` is returned when no id can be.
int draw_token(std::span<const float> logits, std::span<const float> weights, double uniform, int fallback);

// log(softmax(logits)) over the whole row, in double for the sums; -infinity stays -infinity.
std::vector<float> log_softmax(std::span<const float> logits);

// What decoding needs from the network for one window (WhisperNetwork plus its DecoderState in the product).
class DecoderSession {
 public:
  virtual ~DecoderSession() = default;
  // Feeds tokens[b] to beam b; returns each beam's logits after the offsets in `at` (empty: the last one),
  // row b * max(1, at.size()) + i.
  virtual Logits step(const std::vector<std::vector<int>>& tokens, std::span<const int> at) = 0;
  // Beam i continues old beam sources[i]; the beam count becomes sources.size().
  virtual void reorder(const std::vector<int>& sources) = 0;
  // Runs body(b) for each beam b in [0, count), on the network's threads where it has them; each must touch only
  // what belongs to its own beam.
  virtual void for_each_beam(int count, const std::function<void(int)>& body) {
    for (int b = 0; b < count; ++b) body(b);
  }
};

// The session over the real network, with room for `widest` beams or sampled sequences. Each step uses the
// threads `limit` allows as the step starts (null: all the network has).
class NetworkSession : public DecoderSession {
 public:
  NetworkSession(const WhisperNetwork& network, const EncoderOutput& audio, int widest = 1,
                 const parallel::ThreadLimit* limit = nullptr);
  Logits step(const std::vector<std::vector<int>>& tokens, std::span<const int> at) override;
  void reorder(const std::vector<int>& sources) override;
  void for_each_beam(int count, const std::function<void(int)>& body) override;

 private:
  int _threads() const { return _limit ? _limit->threads() : 0; }

  const WhisperNetwork& _network;
  DecoderState _state;
  const parallel::ThreadLimit* _limit;
};

struct DecodeOptions {
  int beam_size = 5;            // at temperature 0; 1 is greedy
  double patience = 1.0;        // beam search stops after round(beam_size * patience) finished hypotheses
  double length_penalty = 1.0;  // final score = cumulative log-probability / length ^ length_penalty
  double temperature = 0.0;     // > 0 samples best_of sequences instead of searching
  int best_of = 5;
  std::uint64_t seed = 0;       // sampling is deterministic for a given seed
  int max_new_tokens = MAX_TEXT_TOKENS / 2;  // the length limit, forced prefix included
  bool keep_first_logits = false;            // keep the raw logits of the first decoding step
};

struct DecodeResult {
  std::vector<int> tokens;       // generated tokens, end-of-text excluded
  double score = 0;              // normalised by the length penalty
  double cum_logprob = 0;        // log-probability of the tokens and the end-of-text
  double avg_logprob = 0;        // cum_logprob / (tokens + 1)
  double no_speech_prob = 0;     // softmax of the raw logits after <|startoftranscript|>, at the no-speech id
  std::vector<float> first_logits;
};

// Decodes one window after `prompt`. `sot_index` is the prompt offset of <|startoftranscript|> and `no_speech` the
// no-speech token id (the probability is read from the raw logits predicted there).
DecodeResult decode(DecoderSession& session, const std::vector<int>& prompt, int sot_index, int no_speech,
                    const TokenRules& rules, const DecodeOptions& options);

// The prompt of one window: <|startofprev|> and the last 223 previous tokens when there are any, then the start
// sequence, then <|notimestamps|> when timestamps are off. Returns the prompt and the offset of the start token.
std::pair<std::vector<int>, int> build_prompt(std::span<const int> previous, std::span<const int> sot_sequence,
                                              int sot_prev, int no_timestamps, bool without_timestamps);

// How many tokens a window may generate after a prompt of this length.
int max_new_tokens_after(std::size_t prompt_length);

// UTF-8 length over zlib-compressed length (level 6, zlib wrapper); 0 for empty text.
double compression_ratio(std::string_view text);

// One decoding attempt at one temperature, with the statistics the fallback tests read.
struct Attempt {
  DecodeResult result;
  double temperature = 0;
  double compression_ratio = 0;
};

struct FallbackThresholds {
  std::optional<double> compression_ratio = 2.4;  // above: repetitive, retry hotter
  std::optional<double> log_prob = -1.0;          // average log-probability below: unsure, retry hotter
  std::optional<double> no_speech = 0.6;          // no-speech probability above (and unsure): silence, no retry
};

bool needs_fallback(const Attempt& attempt, const FallbackThresholds& thresholds);

// Tries each temperature in order until an attempt passes; when none does, the best average log-probability
// among the attempts with an acceptable compression ratio (or among all), reported at the last temperature tried.
Attempt decode_with_fallback(const std::function<Attempt(double temperature)>& attempt_at,
                             std::span<const double> temperatures, const FallbackThresholds& thresholds);

// A window is skipped as silence when its no-speech probability is high and its text is not confident.
bool is_silent_window(const Attempt& attempt, const FallbackThresholds& thresholds);

// The segments of one window's tokens, split at pairs of consecutive timestamps, and how far to move the seek.
struct WindowSegment {
  double start = 0;
  double end = 0;
  std::vector<int> tokens;
};
struct WindowSplit {
  std::vector<WindowSegment> segments;
  int seek_advance = 0;  // in mel frames
};
WindowSplit split_segments(std::span<const int> tokens, int timestamp_begin, double time_offset_s, int segment_frames);

// Language detection: the softmax over the language tokens' logits only, best first.
std::vector<std::pair<int, double>> language_probabilities(std::span<const float> logits, std::span<const int> lang_ids);

}  // namespace qvlf::asr
