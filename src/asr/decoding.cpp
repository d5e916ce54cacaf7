/*
 * Picks the tokens for a window of audio from the logits a DecoderSession returns. decode feeds
 * the prompt, takes the no-speech probability at the start token and passes the last row to
 * beam_search, or to sample when the temperature is above zero. Both apply the token rules to each
 * row and end in pick_best; between steps the session is reordered to the surviving sequences
 * before their tokens are fed, so that row and history stay matched. Around this,
 * decode_with_fallback retries at further temperatures, is_silent_window judges the outcome and
 * split_segments turns tokens into timed segments.
 */
#include "asr/decoding.h"

#include "asr/network/kernels.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

namespace qvlf::asr {
namespace {

// Marks a forbidden token. Later code tests for it with ==, so it must survive every step
// unchanged.
constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// Forbids the ids in [from, to). Both ends are clamped to the row, and a reversed range does
// nothing, so callers may pass bounds past the vocabulary.
void forbid_range(std::span<float> logits, std::ptrdiff_t from, std::ptrdiff_t to) {
  from = std::max<std::ptrdiff_t>(from, 0);
  to = std::min<std::ptrdiff_t>(to, static_cast<std::ptrdiff_t>(logits.size()));
  for (std::ptrdiff_t i = from; i < to; ++i) logits[i] = NEG_INF;
}

void forbid_ids(std::span<float> logits, std::span<const int> ids) {
  for (int id : ids)
    if (id >= 0 && static_cast<std::size_t>(id) < logits.size()) logits[id] = NEG_INF;
}

// The largest value is taken out before exp, so big logits cannot overflow: two values of 1000
// give 1000 + log 2, about 1000.69.
double log_sum_exp(std::span<const float> values) {
  float top = NEG_INF;
  for (float v : values) top = std::max(top, v);
  // With nothing allowed, the subtraction below would be infinity minus infinity and give NaN.
  if (top == NEG_INF) return -std::numeric_limits<double>::infinity();
  double sum = 0;
  for (float v : values) sum += std::exp(static_cast<double>(v) - top);
  return top + std::log(sum);
}

// Tokens chosen after the prompt, without the end token; `cum` is the sum of their
// log-probabilities and does include the end token's once it is drawn.
struct Hypothesis {
  std::vector<int> tokens;
  double cum = 0;
};

struct Finished {
  double score = 0;  // normalised
  Hypothesis hypothesis;
};

// With cum -6 over 4 tokens, penalty 1 gives the mean, -1.5, and penalty 0 leaves -6. Sums are
// negative, so a larger penalty favours longer text. An empty text counts as length 1.
double normalise(double cum, std::size_t length, double length_penalty) {
  if (length_penalty == 0) return cum;
  return cum / std::pow(static_cast<double>(std::max<std::size_t>(length, 1)), length_penalty);
}

// The row after the rules for this beam, and its log-softmax normaliser.
struct Processed {
  std::vector<float> logits;
  double log_total = 0;
  std::vector<float> probs;  // softmax of the logits; forbidden tokens may keep a float-floor residue
  int best = 0;              // the first id of the largest logit
  float log_prob(int id) const { return static_cast<float>(logits[id] - log_total); }
};

Processed process(std::span<const float> raw, const Hypothesis& beam, const TokenRules& rules) {
  // Works on a copy, since `raw` may be shared: at the first sampling step every sequence reads
  // the same row.
  Processed p{std::vector<float>(raw.begin(), raw.end()), 0, {}, 0};
  apply_logit_rules(p.logits, beam.tokens, rules);
  // The vectorised softmax gives the normaliser through the best token: p(best) = exp(best - log_total).
  p.probs = p.logits;
  const int n = static_cast<int>(p.logits.size());
  kernels::softmax(p.probs.data(), n);
  p.best = kernels::first_max_index(p.logits.data(), n);
  // Solved for log_total: a best logit of 5 with probability 0.5 gives 5 + 0.693 = 5.693. When all
  // tokens are forbidden it is 0, so log_prob gives minus infinity and not NaN.
  p.log_total = p.logits[p.best] == NEG_INF ? 0.0 : p.logits[p.best] - std::log(static_cast<double>(p.probs[p.best]));
  return p;
}

// The `count` best ids of a row, best first (lower id first among equals); one pass, no full sort.
std::vector<int> top_ids(std::span<const float> row, std::size_t count) {
  std::vector<int> best;
  best.reserve(count + 1);
  const int n = static_cast<int>(row.size());
  // Once the list is full, a stretch whose largest value does not beat the last kept one changes nothing.
  constexpr int STRETCH = 64;
  for (int from = 0; from < n; from += STRETCH) {
    const int to = std::min(n, from + STRETCH);
    if (best.size() == count && kernels::max_value(row.data() + from, to - from) <= row[best.back()]) continue;
    for (int id = from; id < to; ++id) {
      const float v = row[id];
      // Forbidden ids are never listed, so the result can be shorter than `count`. An equal value
      // does not displace the last kept one, because that one has the lower id.
      if (v == NEG_INF || (best.size() == count && v <= row[best.back()])) continue;
      auto at =
          std::upper_bound(best.begin(), best.end(), v, [&](float value, int other) { return value > row[other]; });
      // upper_bound lands behind equal values: with 3, 2, 2 kept, another 2 goes last, which keeps
      // lower ids ahead.
      best.insert(at, id);
      if (best.size() > count) best.pop_back();
    }
  }
  return best;
}

DecodeResult pick_best(std::vector<Finished>& finished, const DecodeOptions& options) {
  if (finished.empty()) throw std::logic_error("decoding finished without a hypothesis");
  // The first of equal scores wins, as the reference keeps its first.
  const auto best = std::max_element(finished.begin(), finished.end(),
                                     [](const Finished& a, const Finished& b) { return a.score < b.score; });
  DecodeResult result;
  // The tokens are moved out of the winner, so the length below is taken from the result.
  result.tokens = std::move(best->hypothesis.tokens);
  result.score = best->score;
  result.cum_logprob = best->hypothesis.cum;
  // The extra 1 counts the end token: three tokens with a sum of -2 average -0.5. It also keeps an
  // empty text from dividing by zero.
  result.avg_logprob = result.cum_logprob / static_cast<double>(result.tokens.size() + 1);
  (void)options;
  return result;
}

// Each step extends every beam by its best tokens, ranks the extensions together and keeps up to
// `width` unfinished ones. Ended sequences move to `finished`, which pick_best compares by
// normalised score.
DecodeResult beam_search(DecoderSession& session, std::span<const float> first_row, const TokenRules& rules,
                         const DecodeOptions& options) {
  const int width = std::max(1, options.beam_size);
  // How many ended sequences stop the search: width 5 with patience 1 waits for 5, with patience 2
  // for 10.
  const std::size_t wanted = static_cast<std::size_t>(std::max(1L, std::lround(width * options.patience)));
  // The prompt was fed once, so there is one beam at first; the first reorder spreads it to the
  // survivors.
  std::vector<Hypothesis> beams(1);
  // Each beam's row of the last step's logits, read where the network left them: copies of five rows of a
  // 52k-token vocabulary at every step would double what a wide search holds.
  Logits last;
  std::vector<std::span<const float>> rows{first_row};
  std::vector<Finished> finished;
  struct Candidate {
    double score;
    int beam;
    int token;
  };
  for (int step = 0; step < options.max_new_tokens; ++step) {
    const bool is_last = step + 1 == options.max_new_tokens;
    // A beam can offer the end token only once, so at most `width` of these candidates are ends
    // and, when the vocabulary allows enough tokens, `width` others remain to fill the slots.
    const std::size_t keep = static_cast<std::size_t>(2 * width);
    // Each beam's rules, softmax and best tokens are its own work: on the network's threads, gathered in order.
    std::vector<std::vector<Candidate>> of_beam(beams.size());
    // Each call writes only its own slot, so no lock is needed, and joining the slots in beam
    // order makes the outcome independent of thread timing.
    session.for_each_beam(static_cast<int>(beams.size()), [&](int b) {
      const Processed p = process(rows[b], beams[b], rules);
      for (int id : top_ids(p.logits, keep)) of_beam[b].push_back({beams[b].cum + p.log_prob(id), b, id});
    });
    std::vector<Candidate> candidates;
    for (const std::vector<Candidate>& c : of_beam) candidates.insert(candidates.end(), c.begin(), c.end());
    // Stable, so equal scores keep the lower beam first, and within a beam the order of top_ids.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    if (candidates.size() > keep) candidates.resize(keep);

    std::vector<Hypothesis> next;
    std::vector<int> sources;
    std::size_t refill = static_cast<std::size_t>(width);
    const std::size_t first = std::min(candidates.size(), static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < first; ++i) {
      const Candidate& c = candidates[i];
      // On the last step the first `width` candidates all finish, with or without an end token, so
      // there is something to pick from.
      if (c.token == rules.eot || is_last) {
        Hypothesis done = beams[c.beam];
        if (c.token != rules.eot) done.tokens.push_back(c.token);
        done.cum = c.score;
        const double score = normalise(done.cum, done.tokens.size(), options.length_penalty);
        finished.push_back({score, std::move(done)});
        // The slot goes to the next candidate beyond the first `width` that is not an end.
        while (refill < candidates.size() && candidates[refill].token == rules.eot) ++refill;
        // With width 2 and candidates A, end, B, C, the end is stored as finished and B takes its
        // slot, so A and B go on.
        if (refill < candidates.size() && !is_last) {
          const Candidate& r = candidates[refill++];
          Hypothesis h = beams[r.beam];
          h.tokens.push_back(r.token);
          h.cum = r.score;
          next.push_back(std::move(h));
          sources.push_back(r.beam);
        }
      } else {
        Hypothesis h = beams[c.beam];
        h.tokens.push_back(c.token);
        h.cum = c.score;
        next.push_back(std::move(h));
        sources.push_back(c.beam);
      }
    }
    // `next` is empty when each leading candidate ended and no other was left to refill its slot.
    if (finished.size() >= wanted || is_last || next.empty()) break;
    // Has to come before the step: row b of the next logits must continue the history of next[b],
    // which grew out of beam sources[b].
    session.reorder(sources);
    std::vector<std::vector<int>> feed;
    for (const Hypothesis& h : next) feed.push_back({h.tokens.back()});
    rows.clear();
    // Lets go of the old logits before new ones are made, so two sets are not held at once. `rows`
    // is cleared first because its spans point into them.
    last = Logits();
    last = session.step(feed, {});
    beams = std::move(next);
    for (std::size_t b = 0; b < beams.size(); ++b) rows.push_back(last.row(static_cast<int>(b)));
  }
  return pick_best(finished, options);
}

// Draws `best_of` sequences independently and lets pick_best choose among them. Unlike
// beam_search, an ended sequence is not replaced, so the batch shrinks as they finish.
DecodeResult sample(DecoderSession& session, std::span<const float> first_row, const TokenRules& rules,
                    const DecodeOptions& options) {
  const int count = std::max(1, options.best_of);
  std::mt19937_64 rng(options.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<Hypothesis> active(count);
  Logits last;  // as in beam_search
  std::vector<std::span<const float>> rows(count, first_row);
  // Spreads the state of the single prompt to one copy for each sequence.
  session.reorder(std::vector<int>(count, 0));
  std::vector<Finished> finished;
  for (int step = 0; step < options.max_new_tokens && !active.empty(); ++step) {
    const bool is_last = step + 1 == options.max_new_tokens;
    std::vector<Hypothesis> next;
    std::vector<int> sources;
    // Each sequence's rules, softmax and draw are its own work and run on the network's threads; the generator's
    // numbers are taken first, in the sequences' order, so every sequence draws what a loop over them would give it.
    struct Draw {
      double uniform = 0;
      int token = 0;
      float log_prob = 0;
    };
    std::vector<Draw> draws(active.size());
    for (Draw& d : draws) d.uniform = uniform(rng);
    session.for_each_beam(static_cast<int>(active.size()), [&](int s) {
      const Processed p = process(rows[s], active[s], rules);
      const std::vector<float>& lp = p.logits;
      // Draw from softmax(logits / T); the score keeps the untempered log-probability.
      std::vector<float> tempered;
      if (options.temperature != 1.0) {
        tempered.resize(lp.size());
        // The temperature must be above zero; decode sends zero to beam_search. At 0.5 the logits
        // 2 and 1 become 4 and 2, which widens the gap and makes the draw less random.
        const float inv = static_cast<float>(1.0 / options.temperature);
        for (std::size_t i = 0; i < lp.size(); ++i) tempered[i] = lp[i] == NEG_INF ? NEG_INF : lp[i] * inv;
        kernels::softmax(tempered.data(), static_cast<int>(tempered.size()));
      }
      const std::vector<float>& weights = options.temperature != 1.0 ? tempered : p.probs;
      const int token = draw_token(lp, weights, draws[s].uniform, p.best);
      draws[s].token = token;
      draws[s].log_prob = p.log_prob(token);
    });
    for (std::size_t s = 0; s < active.size(); ++s) {
      const int token = draws[s].token;
      Hypothesis h = active[s];
      h.cum += draws[s].log_prob;
      if (token == rules.eot || is_last) {
        if (token != rules.eot) h.tokens.push_back(token);
        const double score = normalise(h.cum, h.tokens.size(), options.length_penalty);
        finished.push_back({score, std::move(h)});
      } else {
        h.tokens.push_back(token);
        next.push_back(std::move(h));
        sources.push_back(static_cast<int>(s));
      }
    }
    if (next.empty() || is_last) break;
    // Drops the ended sequences from the session: if the second of three has ended, sources is {0,
    // 2}.
    session.reorder(sources);
    std::vector<std::vector<int>> feed;
    for (const Hypothesis& h : next) feed.push_back({h.tokens.back()});
    rows.clear();
    last = Logits();
    last = session.step(feed, {});
    active = std::move(next);
    for (std::size_t s = 0; s < active.size(); ++s) rows.push_back(last.row(static_cast<int>(s)));
  }
  return pick_best(finished, options);
}

}  // namespace

// `sampled` holds only tokens chosen after the prompt. The order matters: the comparison of
// timestamps with text at the end must see the row after all other bans, or forbidden tokens would
// weigh in.
void apply_logit_rules(std::span<float> logits, std::span<const int> sampled, const TokenRules& rules) {
  forbid_ids(logits, rules.suppress);
  const std::size_t step = sampled.size();
  if (step == 0) forbid_ids(logits, rules.suppress_begin);
  if (!rules.timestamps) return;

  // Ids from t0 up are timestamps, counted in steps from the window's start; those below are text
  // and special tokens. t0 must not exceed the row's length.
  const int t0 = rules.timestamp_begin;
  const std::ptrdiff_t vocab = static_cast<std::ptrdiff_t>(logits.size());
  if (rules.no_timestamps >= 0 && rules.no_timestamps < vocab) logits[rules.no_timestamps] = NEG_INF;
  if (step == 0) {
    forbid_range(logits, 0, t0);  // a window opens with a timestamp
    // With t0 = 100 and a maximum index of 50, id 150 is the last one allowed.
    if (rules.max_initial_timestamp_index >= 0) forbid_range(logits, t0 + rules.max_initial_timestamp_index + 1, vocab);
    return;
  }
  const bool last_was_timestamp = sampled.back() >= t0;
  // A lone opening timestamp counts as a closed pair, so text has to follow it.
  const bool penultimate_was_timestamp = step < 2 || sampled[step - 2] >= t0;
  // After [time, text, time] the ids below eot are barred, which leaves a second timestamp or the
  // end. After [time, text, time, time] all timestamps are barred.
  if (last_was_timestamp) {
    if (penultimate_was_timestamp)
      forbid_range(logits, t0, vocab);  // a pair just closed: text must follow
    else
      forbid_range(logits, 0, rules.eot);  // an open pair: close it (or end)
  }
  // Timestamps never go back; an open pair may close on the same time.
  for (std::size_t i = step; i-- > 0;) {
    if (sampled[i] < t0) continue;
    // After text that follows timestamp 105 the next must be at least 106; straight after text and
    // then 105, the bound is 105, so 105 may be repeated to open the next segment.
    const int bound = (last_was_timestamp && !penultimate_was_timestamp) ? sampled[i] : sampled[i] + 1;
    forbid_range(logits, t0, bound);
    break;
  }
  // When the timestamps together are likelier than any single text token, a timestamp comes next. Both sides of
  // the log-softmax comparison share the normaliser, so the raw logits compare the same.
  const double timestamp_mass = log_sum_exp(std::span<const float>(logits).subspan(static_cast<std::size_t>(t0)));
  // Takes in all ids below t0, the end token too. Two timestamps at logit 1 have a mass of about
  // 1.69 and so beat a best text token at 1.5, though neither would alone.
  const float best_text = kernels::max_value(logits.data(), t0);
  if (timestamp_mass > best_text) forbid_range(logits, 0, t0);
}

// Picks the token at which the running sum of weights passes `uniform` times their total. With
// weights 0.2, 0.5, 0.3 and uniform 0.6, the remainder goes 0.6, 0.4, -0.1, so id 1 is drawn.
int draw_token(std::span<const float> logits, std::span<const float> weights, double uniform, int fallback) {
  const int n = static_cast<int>(std::min(logits.size(), weights.size()));
  // Scaling by the total means the weights need not add up to 1. The total must leave out the same
  // forbidden tokens that the walk skips.
  double u = uniform * kernels::sum_allowed(weights.data(), logits.data(), n);
  // Walks the cumulative weights a stretch at a time: a stretch the walk passes whole is taken by its sum, and the
  // one where it stops is walked token by token.
  constexpr int STRETCH = 256;
  for (int from = 0; from < n; from += STRETCH) {
    const int to = std::min(n, from + STRETCH);
    const double stretch = kernels::sum_allowed(weights.data() + from, logits.data() + from, to - from);
    if (u - stretch >= 0) {
      u -= stretch;
      continue;
    }
    for (int i = from; i < to; ++i) {
      if (logits[i] == NEG_INF || weights[i] == 0.0f) continue;
      if ((u -= weights[i]) < 0) return i;
    }
  }
  // Rounding left the walk short of its end: the last token it could have stopped on.
  for (int i = n; i-- > 0;)
    if (logits[i] != NEG_INF && weights[i] != 0.0f) return i;
  // Reached only when no allowed token has any weight.
  return fallback;
}

// Forbidden entries are passed through as they are; for a fully forbidden row the subtraction
// would give NaN.
std::vector<float> log_softmax(std::span<const float> logits) {
  const double total = log_sum_exp(logits);
  std::vector<float> out(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i)
    out[i] = logits[i] == NEG_INF ? NEG_INF : static_cast<float>(logits[i] - total);
  return out;
}

NetworkSession::NetworkSession(const WhisperNetwork& network, const EncoderOutput& audio, int widest,
                               const parallel::ThreadLimit* limit)
    : _network(network), _state(network.start(audio, 1, widest)), _limit(limit) {}

Logits NetworkSession::step(const std::vector<std::vector<int>>& tokens, std::span<const int> at) {
  return _network.step(_state, tokens, at, _threads());
}

void NetworkSession::reorder(const std::vector<int>& sources) { _network.reorder(_state, sources); }
void NetworkSession::for_each_beam(int count, const std::function<void(int)>& body) {
  _network.for_each(count, body, _threads());
}

DecodeResult decode(DecoderSession& session, const std::vector<int>& prompt, int sot_index, int no_speech,
                    const TokenRules& rules, const DecodeOptions& options) {
  if (prompt.empty() || sot_index < 0 || sot_index >= static_cast<int>(prompt.size()))
    throw std::invalid_argument("The decoder prompt has no start token.");
  // Without a single step the search would end with no hypothesis, and pick_best would throw.
  if (options.max_new_tokens < 1) throw std::invalid_argument("The prompt leaves no room for new tokens.");
  const int last = static_cast<int>(prompt.size()) - 1;
  std::vector<int> at;
  // Asks for logits at two positions at most: a prompt of 8 with its start token at 4 asks for 4
  // and 7. When the start token is last, one row serves both uses.
  if (sot_index != last) at.push_back(sot_index);
  at.push_back(last);
  const Logits first = session.step({prompt}, at);
  const auto sot_row = first.row(0);
  const auto last_row = first.row(static_cast<int>(at.size()) - 1);

  // Taken from the raw logits, before the token rules, since these may forbid the no-speech token.
  const std::vector<float> raw_lp = log_softmax(sot_row);
  const double no_speech_prob =
      no_speech >= 0 && no_speech < static_cast<int>(raw_lp.size()) ? std::exp(static_cast<double>(raw_lp[no_speech])) : 0.0;

  std::vector<float> row(last_row.begin(), last_row.end());
  DecodeResult result = options.temperature > 0 ? sample(session, row, rules, options)
                                                 : beam_search(session, row, rules, options);
  result.no_speech_prob = no_speech_prob;
  // The searches work on copies, so `row` still holds the logits from before the rules.
  if (options.keep_first_logits) result.first_logits = std::move(row);
  return result;
}

std::pair<std::vector<int>, int> build_prompt(std::span<const int> previous, std::span<const int> sot_sequence,
                                              int sot_prev, int no_timestamps, bool without_timestamps) {
  std::vector<int> prompt;
  if (!previous.empty()) {
    prompt.push_back(sot_prev);
    // Keeps the newest tokens. Together with sot_prev, the history takes no more than half of
    // MAX_TEXT_TOKENS.
    const std::size_t keep = std::min<std::size_t>(previous.size(), MAX_TEXT_TOKENS / 2 - 1);
    prompt.insert(prompt.end(), previous.end() - static_cast<std::ptrdiff_t>(keep), previous.end());
  }
  // Zero without history; with three previous tokens it is 4, after sot_prev and those three.
  const int sot_index = static_cast<int>(prompt.size());
  prompt.insert(prompt.end(), sot_sequence.begin(), sot_sequence.end());
  if (without_timestamps) prompt.push_back(no_timestamps);
  return {std::move(prompt), sot_index};
}

// Can be zero or negative for a long prompt, which decode refuses.
int max_new_tokens_after(std::size_t prompt_length) {
  return std::min<int>(MAX_TEXT_TOKENS / 2, MAX_TEXT_TOKENS - static_cast<int>(prompt_length));
}

// Repetitive text packs well, so a high ratio hints at a decoder stuck in a loop: 300 bytes packed
// into 100 give 3.0.
double compression_ratio(std::string_view text) {
  if (text.empty()) return 0.0;
  // Starts as the worst-case size for the buffer; compress2 then overwrites it with the size
  // really used.
  uLongf packed_size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> packed(packed_size);
  if (compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("Cannot compress the decoded text.");
  return static_cast<double>(text.size()) / static_cast<double>(packed_size);
}

bool needs_fallback(const Attempt& attempt, const FallbackThresholds& thresholds) {
  // A threshold that is not set switches its test off. The no-speech test runs last because it
  // overrules both others, a high compression ratio included.
  bool fallback = false;
  if (thresholds.compression_ratio && attempt.compression_ratio > *thresholds.compression_ratio) fallback = true;
  if (thresholds.log_prob && attempt.result.avg_logprob < *thresholds.log_prob) fallback = true;
  // Unsure text over what is probably silence: not worth retrying.
  if (thresholds.no_speech && attempt.result.no_speech_prob > *thresholds.no_speech && thresholds.log_prob &&
      attempt.result.avg_logprob < *thresholds.log_prob)
    fallback = false;
  return fallback;
}

// Tries the temperatures in the given order and returns the first attempt that needs no retry. If
// none passes, it settles for the failed one with the highest average log-probability.
Attempt decode_with_fallback(const std::function<Attempt(double temperature)>& attempt_at,
                             std::span<const double> temperatures, const FallbackThresholds& thresholds) {
  if (temperatures.empty()) throw std::invalid_argument("No decoding temperature was given.");
  std::vector<Attempt> all, acceptable;
  for (double temperature : temperatures) {
    Attempt attempt = attempt_at(temperature);
    attempt.temperature = temperature;
    if (!needs_fallback(attempt, thresholds)) return attempt;
    // These failed on log-probability alone. They are preferred over repetitive attempts, which
    // can score a high average.
    if (!(thresholds.compression_ratio && attempt.compression_ratio > *thresholds.compression_ratio))
      acceptable.push_back(attempt);
    all.push_back(std::move(attempt));
  }
  std::vector<Attempt>& pool = acceptable.empty() ? all : acceptable;
  auto best = pool.begin();
  for (auto it = pool.begin(); it != pool.end(); ++it)
    if (it->result.avg_logprob > best->result.avg_logprob) best = it;
  Attempt chosen = std::move(*best);
  chosen.temperature = temperatures.back();  // the prompt reset looks at the last temperature tried
  return chosen;
}

// High no-speech probability alone is not enough: with thresholds 0.6 and -1, a window at 0.8 is
// skipped when its text averages -1.2 but kept at -0.5.
bool is_silent_window(const Attempt& attempt, const FallbackThresholds& thresholds) {
  if (!thresholds.no_speech) return false;
  bool skip = attempt.result.no_speech_prob > *thresholds.no_speech;
  if (thresholds.log_prob && attempt.result.avg_logprob > *thresholds.log_prob) skip = false;
  return skip;
}

WindowSplit split_segments(std::span<const int> tokens, int timestamp_begin, double time_offset_s, int segment_frames) {
  const int t0 = timestamp_begin;
  const std::size_t n = tokens.size();
  auto is_ts = [&](std::size_t i) { return tokens[i] >= t0; };
  // True when the tokens end in text and then one timestamp, meaning that nothing was said after
  // it and the whole window is used up.
  const bool single_timestamp_ending = n >= 2 && !is_ts(n - 2) && is_ts(n - 1);
  std::vector<std::size_t> cuts;
  // A cut falls between two adjacent timestamps, the end of one segment and the start of the next.
  // In [t0, a, t0+50, t0+50, b] the only cut is 3; the tail with b is dropped, and the next window
  // advances by 50 * INPUT_STRIDE to decode it again.
  for (std::size_t i = 1; i < n; ++i)
    if (is_ts(i) && is_ts(i - 1)) cuts.push_back(i);

  WindowSplit split;
  if (!cuts.empty()) {
    if (single_timestamp_ending) cuts.push_back(n);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      std::span<const int> slice = tokens.subspan(from, cut - from);
      // A slice's first and last tokens are read as its times, which relies on the window opening
      // with a timestamp, as apply_logit_rules enforces.
      split.segments.push_back({time_offset_s + (slice.front() - t0) * TIME_PRECISION_S,
                                time_offset_s + (slice.back() - t0) * TIME_PRECISION_S,
                                std::vector<int>(slice.begin(), slice.end())});
      // After the loop tokens[from - 1] is the last closing timestamp.
      from = cut;
    }
    // Without a closing timestamp the tail is unfinished: the next window starts at the last complete pair.
    split.seek_advance = single_timestamp_ending ? segment_frames : (tokens[from - 1] - t0) * INPUT_STRIDE;
  } else {
    // A frame is 10 ms, so 3,000 frames give 30 s. This length stands unless a timestamp later
    // than t0 is found.
    double duration = segment_frames * 0.01;
    for (std::size_t i = n; i-- > 0;)
      if (is_ts(i)) {
        // The last timestamp decides; if it is t0 itself, it would make the segment zero seconds
        // long, so the full length is kept.
        if (tokens[i] != t0) duration = (tokens[i] - t0) * TIME_PRECISION_S;
        break;
      }
    split.segments.push_back({time_offset_s, time_offset_s + duration, std::vector<int>(tokens.begin(), tokens.end())});
    split.seek_advance = segment_frames;
  }
  return split;
}

// The softmax runs over the language tokens alone, so their probabilities add up to 1 whatever the
// rest of the row holds. Each id must lie inside `logits`, as it is not checked.
std::vector<std::pair<int, double>> language_probabilities(std::span<const float> logits, std::span<const int> lang_ids) {
  std::vector<float> chosen;
  for (int id : lang_ids) chosen.push_back(logits[id]);
  const std::vector<float> lp = log_softmax(chosen);
  std::vector<std::pair<int, double>> out;
  for (std::size_t i = 0; i < lang_ids.size(); ++i) out.emplace_back(lang_ids[i], std::exp(static_cast<double>(lp[i])));
  // Likeliest first; equal ones stay in the order of lang_ids.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace qvlf::asr
