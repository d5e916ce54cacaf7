/*
 * Checks the decoder's search and the rules around it on a vocabulary of 20 tokens, where the
 * right answer can be worked out by hand. TableSession stands in for the model: it remembers what
 * each beam was fed and asks a table function for the next row of logits, so a test sets the
 * probabilities and decode() does the search. The other tests call the pieces directly: logit
 * masks, the random draw, the fallback over temperatures, the split into segments and the prompt.
 * Where a result could depend on threads or rounding, it is compared with a plain reference.
 */
#include "asr/decoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvlf::asr {
namespace {

// A toy vocabulary: text 0..9, then the specials, then six timestamps.
constexpr int V = 20;
// The order matters: ids below EOT are text and ids from T0 up are timestamps, T0 + 5 = 19 being
// the last.
constexpr int EOT = 10, SOT = 11, NO_SPEECH = 12, NO_TS = 13, T0 = 14;

// Token 9 is barred throughout and token 8 only at the first step, so a test can tell the two
// lists apart. The initial limit of 2 lets a window open with T0, T0 + 1 or T0 + 2.
TokenRules rules_with_timestamps() {
  TokenRules r;
  r.eot = EOT;
  r.no_timestamps = NO_TS;
  r.timestamp_begin = T0;
  r.suppress = {9, SOT, NO_SPEECH};
  r.suppress_begin = {8, EOT};
  r.timestamps = true;
  r.max_initial_timestamp_index = 2;
  return r;
}

// A token counts as allowed unless its logit became minus infinity. The rules write into the row,
// so they get a copy and the caller's logits can serve the next case.
std::set<int> allowed_after(const std::vector<float>& logits, const std::vector<int>& sampled, const TokenRules& rules) {
  std::vector<float> row = logits;
  apply_logit_rules(row, sampled, rules);
  std::set<int> allowed;
  for (int i = 0; i < V; ++i)
    if (row[i] != -std::numeric_limits<float>::infinity()) allowed.insert(i);
  return allowed;
}

// Half-open: range(0, 9) is 0 to 8, and range(T0, V) is the whole set of timestamps.
std::set<int> range(int from, int to) {
  std::set<int> s;
  for (int i = from; i < to; ++i) s.insert(i);
  return s;
}
std::set<int> join(std::set<int> a, const std::set<int>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(LogitRules, MasksFollowTheTimestampGrammar) {
  // Text strongly favoured, so only the masks decide (the timestamp-mass rule never fires here).
  std::vector<float> text_heavy(V, 0.0f);
  for (int i = 0; i <= EOT; ++i) text_heavy[i] = 8.0f;
  const std::set<int> text = range(0, 9);  // 9 is always suppressed
  struct Case { const char* name; std::vector<int> sampled; std::set<int> want; };
  // After T0 + 1 and text, the next timestamp must be later, T0 + 2 at the earliest. Once T0 + 3
  // closes that segment, a second T0 + 3 may open the next one at the same time. The no-timestamps
  // token is in none of the wanted sets although no suppress list names it: timestamp mode itself
  // has to forbid it.
  const Case cases[] = {
      {"a window opens with a timestamp no later than the initial limit", {}, range(T0, T0 + 3)},
      {"a lone opening timestamp is followed by text", {T0 + 1}, join(text, {EOT})},
      {"after text, timestamps must move forward", {T0 + 1, 3}, join(join(text, {EOT}), range(T0 + 2, V))},
      {"an open pair closes (same time allowed) or ends", {T0 + 1, 3, T0 + 3}, join({EOT}, range(T0 + 3, V))},
      {"a closed pair is followed by text", {T0 + 1, 3, T0 + 3, T0 + 3}, join(text, {EOT})},
      {"beginning-suppressed tokens are allowed later", {T0, 8}, join(join(text, {EOT}), range(T0 + 1, V))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allowed_after(text_heavy, c.sampled, rules_with_timestamps()), c.want);
  }
}

TEST(LogitRules, WithoutTimestampsOnlySuppressionApplies) {
  TokenRules rules = rules_with_timestamps();
  rules.timestamps = false;
  // With equal logits six timestamps together outweigh a single text token, so if the
  // timestamp-mass rule still ran here, the text would vanish from the sets below.
  const std::vector<float> flat(V, 0.0f);
  // Step 0: the suppress list and the beginning list; text, no-timestamps and timestamps stay.
  EXPECT_EQ(allowed_after(flat, {}, rules), join(join(range(0, 8), {NO_TS}), range(T0, V)));
  EXPECT_EQ(allowed_after(flat, {3}, rules), join(join(range(0, 9), {EOT, NO_TS}), range(T0, V)));
}

TEST(LogitRules, TimestampMassForcesATimestamp) {
  // After a timestamp and text: timestamps after T0+1 compete with text token 3.
  struct Case { const char* name; float timestamp_logit; bool forced; };
  // The sum over the timestamps is compared with the best single text token: 5 * e^0.5 is about
  // 8.2 against e^1, about 2.7, while 5 * e^-1 is about 1.8.
  const Case cases[] = {
      {"five timestamps at 0.5 outweigh one text token at 1.0", 0.5f, true},
      {"five timestamps at -1.0 do not", -1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits(V, -5.0f);
    logits[3] = 1.0f;
    // T0 gets the logit too but does not count: the history already holds T0, so only the five
    // later ones remain.
    for (int t = T0; t < V; ++t) logits[t] = c.timestamp_logit;
    const std::set<int> allowed = allowed_after(logits, {T0, 3}, rules_with_timestamps());
    EXPECT_EQ(allowed.count(3) == 0, c.forced);
    // The timestamp stays allowed in both cases; the rule removes text and never the timestamps.
    EXPECT_TRUE(allowed.count(T0 + 1));
  }
}

TEST(LogSoftmax, NormalisesAndKeepsForbiddenTokensAtMinusInfinity) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> lp = log_softmax(std::vector<float>{1.0f, 2.0f, -inf, 3.0f});
  double total = 0;
  for (float v : lp) total += std::exp(static_cast<double>(v));
  EXPECT_NEAR(total, 1.0, 1e-6);
  EXPECT_EQ(lp[2], -inf);
  // Normalising subtracts the same amount from each logit, so the gap of 1 between 3.0 and 2.0
  // remains.
  EXPECT_NEAR(lp[3] - lp[1], 1.0, 1e-6);
}

// The walk a draw is defined by: token by token over the allowed ids of nonzero weight, stopping where the
// cumulative weight passes uniform * total.
int walked_draw(const std::vector<float>& logits, const std::vector<float>& weights, double uniform, int fallback) {
  const float inf = std::numeric_limits<float>::infinity();
  double total = 0;
  for (std::size_t i = 0; i < logits.size(); ++i)
    if (logits[i] != -inf) total += weights[i];
  // The weights need not add up to 1, as the draw is scaled by their total. With weights 0.2, 0.3,
  // 0.5 and uniform 0.4, the first leaves 0.2 and the second takes it below zero, so the second
  // token is drawn.
  double u = uniform * total;
  int token = fallback;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (logits[i] == -inf || weights[i] == 0.0f) continue;
    // Noted before the subtraction, so if rounding keeps `u` from falling below zero, the last
    // usable token is returned; the fallback is left only when there was none.
    token = static_cast<int>(i);
    if ((u -= weights[i]) < 0) break;
  }
  return token;
}

TEST(DrawToken, StopsWhereTheCumulativeWeightPassesTheDraw) {
  const float inf = std::numeric_limits<float>::infinity();
  constexpr int VOCAB = 51865;
  // A fixed seed, so a failure can be repeated.
  std::mt19937 rng(7);
  std::normal_distribution<float> logit(0.0f, 3.0f);
  std::vector<float> logits(VOCAB), weights(VOCAB);
  // Fills `weights` from `logits`. A forbidden id gets a tiny weight instead of zero, so a draw
  // that looks at the weights alone could land on it.
  auto softmax_of = [&](float temperature) {
    float top = -inf;
    for (float v : logits) top = std::max(top, v);
    double sum = 0;
    for (std::size_t i = 0; i < logits.size(); ++i)
      sum += weights[i] = logits[i] == -inf ? 1e-38f : std::exp((logits[i] - top) / temperature);
    for (float& w : weights) w = static_cast<float>(w / sum);
  };
  // Rows of a whole vocabulary with forbidden stretches (whose softmax leaves a float-floor residue), sharp and
  // flat temperatures, and draws at both ends of [0, 1) and on the stretch boundaries.
  for (float temperature : {0.2f, 1.0f, 3.0f}) {
    for (float& v : logits) v = logit(rng);
    // Three kinds of gap for the draw to pass over: a solid forbidden run at the start, which a
    // uniform of 0.0 would hit first; every second id from 50257 on; and, set below, allowed ids
    // whose weight is exactly zero.
    for (int i = 0; i < 3000; ++i) logits[i] = -inf;
    for (int i = 50257; i < VOCAB; i += 2) logits[i] = -inf;
    softmax_of(temperature);
    for (int i = 9000; i < 9100; ++i) weights[i] = 0.0f;
    std::vector<double> uniforms = {0.0, 1e-12, 0.25, 0.5, 0.999999};
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int k = 0; k < 200; ++k) uniforms.push_back(uniform(rng));
    for (double u : uniforms) {
      SCOPED_TRACE(testing::Message() << "temperature " << temperature << ", uniform " << u);
      EXPECT_EQ(draw_token(logits, weights, u, 17), walked_draw(logits, weights, u, 17));
    }
    // At the very top of [0, 1) the draw depends on how the sums round; it must still land on a token it may take
    // whose stretch of the cumulative weight holds the draw, to rounding.
    const double last = std::nextafter(1.0, 0.0);
    const int top = draw_token(logits, weights, last, 17);
    ASSERT_TRUE(logits[top] != -inf && weights[top] != 0.0f) << top;
    // Sums the allowed weights before `top` and overall in double precision. The draw must fall
    // between `before` and `before` plus the token's own weight, with a relative slack of 1e-9.
    double before = 0, total = 0;
    for (int i = 0; i < VOCAB; ++i)
      if (logits[i] != -inf) {
        if (i < top) before += weights[i];
        total += weights[i];
      }
    EXPECT_LE(before, last * total * (1 + 1e-9)) << top;
    EXPECT_GE(before + weights[top], last * total * (1 - 1e-9)) << top;
  }
  SCOPED_TRACE("rows where nothing can be drawn");
  std::vector<float> forbidden(600, -inf), some(600, 0.5f), zero(600, 0.0f), residue(600, 1e-38f);
  // Either kind of emptiness, no allowed id or no weight, has to yield the fallback 17.
  EXPECT_EQ(draw_token(forbidden, residue, 0.5, 17), 17);
  EXPECT_EQ(draw_token(some, zero, 0.5, 17), 17);
  // Now the last id is forbidden and 598 alone carries weight, so a draw near the top must go back
  // to it rather than run off the end.
  some[599] = -inf;
  zero[598] = 0.25f;
  EXPECT_EQ(draw_token(some, zero, 0.999, 17), 598);
}

// A fake decoder: each beam's next-token distribution is a function of everything fed to that beam.
class TableSession : public DecoderSession {
 public:
  using Table = std::function<std::vector<float>(const std::vector<int>& history)>;
  // Starts with one empty history, since the prompt is fed to a single beam; reorder() makes more
  // of them.
  explicit TableSession(Table table) : _table(std::move(table)), _histories(1) {}

  // Returns the rows beam by beam and, within a beam, in the order of `at`, whose offsets count
  // from the start of the tokens fed in this call.
  Logits step(const std::vector<std::vector<int>>& tokens, std::span<const int> at) override {
    ++steps;
    Logits out{0, V, {}};
    std::vector<int> offsets(at.begin(), at.end());
    for (std::size_t b = 0; b < tokens.size(); ++b) {
      const std::size_t base = _histories[b].size();
      _histories[b].insert(_histories[b].end(), tokens[b].begin(), tokens[b].end());
      // No offsets means the last token fed. The offset found for the first beam then serves the
      // others too, so the beams must be fed equally many tokens.
      if (offsets.empty()) offsets = {static_cast<int>(tokens[b].size()) - 1};
      for (int offset : offsets) {
        // The history up to and including the position asked for, as a causal model would see it:
        // with nothing fed before and offset 2, the first three tokens, even if five were fed.
        const std::vector<int> seen(_histories[b].begin(), _histories[b].begin() + base + offset + 1);
        const std::vector<float> row = _table(seen);
        out.values.insert(out.values.end(), row.begin(), row.end());
        ++out.rows;
      }
    }
    return out;
  }
  // Beam i continues from old beam sources[i]. A source may appear twice or not at all, so the new
  // list is built beside the old one; writing in place could overwrite a history that is still
  // needed.
  void reorder(const std::vector<int>& sources) override {
    std::vector<std::vector<int>> next;
    for (int s : sources) next.push_back(_histories.at(s));
    _histories = std::move(next);
  }
  int steps = 0;

 private:
  Table _table;
  std::vector<std::vector<int>> _histories;
};

// Unlisted tokens get -30, a probability near 1e-13: too small to matter in the sums, yet finite,
// so that minus infinity remains the mark of a forbidden token.
std::vector<float> log_probs(const std::map<int, double>& probs) {
  std::vector<float> row(V, -30.0f);
  for (auto [id, p] : probs) row[id] = static_cast<float>(std::log(p));
  return row;
}

TokenRules plain_rules() {
  TokenRules r;
  r.eot = EOT;
  r.no_timestamps = NO_TS;
  r.timestamp_begin = T0;
  r.timestamps = false;
  return r;
}

// Greedy takes token 1 (0.55), then any of four tokens at 0.25 each; token 2 (0.45) ending at once (0.99) is the
// better hypothesis even after length normalisation.
std::vector<float> garden_path(const std::vector<int>& h) {
  // The whole paths compare as 0.55 * 0.25 = 0.1375 through token 1 and 0.45 * 0.99 = 0.4455
  // through token 2.
  if (h.back() == SOT) return log_probs({{1, 0.55}, {2, 0.45}});
  if (h.back() == 1) return log_probs({{4, 0.25}, {5, 0.25}, {6, 0.25}, {7, 0.25}});
  if (h.back() == 2) return log_probs({{EOT, 0.99}, {8, 0.01}});
  return log_probs({{EOT, 1.0}});
}

TEST(Decode, BeamSearchFindsWhatGreedyMisses) {
  struct Case { const char* name; int beam; std::vector<int> want; double cum; };
  // Greedy meets four equal tokens after 1 and is expected to take the lowest id, 4. Its end has
  // probability 1 and adds nothing to the sum, whereas the beam's path pays ln 0.99 for its end.
  const Case cases[] = {{"greedy", 1, {1, 4}, std::log(0.55) + std::log(0.25)},
                        {"beam of 5", 5, {2}, std::log(0.45) + std::log(0.99)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableSession session(garden_path);
    DecodeOptions options;
    options.beam_size = c.beam;
    const DecodeResult r = decode(session, {SOT}, 0, NO_SPEECH, plain_rules(), options);
    EXPECT_EQ(r.tokens, c.want);
    EXPECT_NEAR(r.cum_logprob, c.cum, 1e-5);
    // avg_logprob counts the end-of-text; the score is normalised by the length.
    EXPECT_NEAR(r.avg_logprob, r.cum_logprob / (r.tokens.size() + 1), 1e-9);
    EXPECT_NEAR(r.score, r.cum_logprob / r.tokens.size(), 1e-9);
  }
}

TEST(Decode, LengthPenaltyCanPreferALongerHypothesis) {
  // Short: [1], cum = ln .5 + ln .6 = -1.20. Long: [2 3 4 5], cum = ln .5 + 3 ln .7 + ln .9 = -1.87, score -0.47:
  // it wins only because the score is divided by its length.
  auto table = [](const std::vector<int>& h) {
    if (h.back() == SOT) return log_probs({{1, 0.5}, {2, 0.5}});
    if (h.back() == 1) return log_probs({{EOT, 0.6}, {6, 0.4}});
    if (h.back() == 6) return log_probs({{EOT, 0.01}, {6, 0.99}});
    // The long path climbs one id at a time from 2 to 5, each step at 0.7; 5 falls through to the
    // last row, where the text ends at 0.9.
    if (h.back() >= 2 && h.back() <= 4) return log_probs({{h.back() + 1, 0.7}, {EOT, 0.3}});
    return log_probs({{EOT, 0.9}, {7, 0.1}});
  };
  struct Case { double penalty; std::vector<int> want; };
  // The penalty is the exponent of the length. At 1.0 the scores are -1.20 and -0.47 and the long
  // text wins; at 0.0 the divisor is 1, so the bare sums -1.20 and -1.87 decide for the short one.
  const Case cases[] = {{1.0, {2, 3, 4, 5}}, {0.0, {1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.penalty);
    TableSession session(table);
    DecodeOptions options;
    options.length_penalty = c.penalty;
    options.beam_size = 2;
    options.max_new_tokens = 6;
    EXPECT_EQ(decode(session, {SOT}, 0, NO_SPEECH, plain_rules(), options).tokens, c.want);
  }
}

TEST(Decode, StopsAtTheLengthLimit) {
  TableSession session([](const std::vector<int>&) { return log_probs({{4, 0.9}, {EOT, 0.1}}); });
  DecodeOptions options;
  options.beam_size = 1;
  // Token 4 always beats the end at 0.9 to 0.1, so the limit alone stops the search, and the
  // result is handed back without an end-of-text.
  options.max_new_tokens = 3;
  const DecodeResult r = decode(session, {SOT}, 0, NO_SPEECH, plain_rules(), options);
  EXPECT_EQ(r.tokens, (std::vector<int>{4, 4, 4}));
  EXPECT_EQ(session.steps, 3);  // the prompt, then two single tokens; the third token needs no feeding
}

TEST(Decode, NoSpeechProbabilityComesFromTheRawLogitsAfterTheStartToken) {
  // Prompt: <|startofprev|>-like token 15, previous text 4, then SOT and two more prompt tokens.
  auto table = [](const std::vector<int>& h) {
    if (h.back() == SOT) return log_probs({{NO_SPEECH, 0.7}, {4, 0.3}});
    return log_probs({{4, 0.5}, {EOT, 0.5}});
  };
  TokenRules rules = plain_rules();
  rules.suppress = {NO_SPEECH};  // suppression must not touch the probability read
  for (bool sot_last : {false, true}) {
    SCOPED_TRACE(sot_last);
    TableSession session(table);
    // The start token sits at index 2 in both prompts. When it is also the last token, one
    // position serves both the no-speech probability and the first step; otherwise decode() needs
    // rows from two positions.
    const std::vector<int> prompt = sot_last ? std::vector<int>{5, 4, SOT} : std::vector<int>{5, 4, SOT, 6, 7};
    DecodeOptions options;
    options.keep_first_logits = true;
    const DecodeResult r = decode(session, prompt, 2, NO_SPEECH, rules, options);
    EXPECT_NEAR(r.no_speech_prob, 0.7, 1e-5);
    ASSERT_EQ(r.first_logits.size(), static_cast<std::size_t>(V));
    // The kept row belongs to the last prompt token and is unmasked: the no-speech logit is still
    // in it although the rules suppress that token. The table looks only at the last token, so a
    // history of one reproduces the row.
    EXPECT_EQ(r.first_logits, table({sot_last ? SOT : 7}));
  }
}

TEST(Decode, SamplingIsRepeatableForASeedAndStaysInsideTheRules) {
  auto table = [](const std::vector<int>& h) {
    // Forces the end once the history, prompt token included, exceeds six, so a sample has at most
    // six tokens.
    if (h.size() > 6) return log_probs({{EOT, 1.0}});
    return log_probs({{1, 0.3}, {2, 0.3}, {3, 0.2}, {9, 0.1}, {EOT, 0.1}});
  };
  TokenRules rules = plain_rules();
  // Token 9 holds a tenth of the probability, so without the mask it would be a likely sight among
  // the samples.
  rules.suppress = {9};
  DecodeOptions options;
  options.temperature = 1.0;
  options.seed = 42;
  // Two sessions, because a session keeps the history of its beams and a second decode on it would
  // not start afresh.
  TableSession a(table), b(table);
  const DecodeResult ra = decode(a, {SOT}, 0, NO_SPEECH, rules, options);
  const DecodeResult rb = decode(b, {SOT}, 0, NO_SPEECH, rules, options);
  EXPECT_EQ(ra.tokens, rb.tokens);
  for (int t : ra.tokens) EXPECT_NE(t, 9);
  // Every sample's score is its untempered log-probability: the best of five is at least that of "1 1 1 ... end".
  EXPECT_LE(ra.cum_logprob, 0.0);
}

// The beams' own work may run on any thread in any order: sampling and beam search give what a loop over the
// beams gives, draw for draw.
class ScrambledSession : public TableSession {
 public:
  using TableSession::TableSession;
  // With five beams, 4 runs alone, 3 may overlap with 2, and 1 and 3 with 0: even beams are joined
  // at once, odd ones at the end. Every thread is joined before returning, as the caller uses the
  // results next and destroying a joinable thread ends the process.
  void for_each_beam(int count, const std::function<void(int)>& body) override {
    std::vector<std::thread> threads;
    for (int b = count - 1; b >= 0; --b) {
      threads.emplace_back(body, b);
      if (b % 2 == 0) threads.back().join();  // some one after another, last first; the others at once
    }
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

TEST(Decode, TheBeamsWorkRunsAnywhereWithTheSameResult) {
  auto table = [](const std::vector<int>& h) {
    if (h.size() > 9) return log_probs({{EOT, 1.0}});
    const int last = h.back() % 5;
    // What token 1 gains token 3 loses, so each row still adds up to 1 while depending on the last
    // token. Beams that were mixed up would therefore see other probabilities.
    return log_probs({{1, 0.1 + 0.05 * last}, {2, 0.25}, {3, 0.3 - 0.05 * last}, {4, 0.15}, {5, 0.1}, {EOT, 0.1}});
  };
  struct Case { const char* name; double temperature; int beam; };
  const Case cases[] = {{"beam of 5", 0.0, 5}, {"sampling at 1.0", 1.0, 1}, {"sampling at 0.6", 0.6, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOptions options;
    options.temperature = c.temperature;
    options.beam_size = c.beam;
    options.seed = 7;
    for (int round = 0; round < 5; ++round) {
      // Each round has its own seed, 8 to 12, shared by the two sessions being compared.
      options.seed += 1;
      TableSession in_order(table);
      ScrambledSession scrambled(table);
      const DecodeResult want = decode(in_order, {SOT}, 0, NO_SPEECH, plain_rules(), options);
      const DecodeResult got = decode(scrambled, {SOT}, 0, NO_SPEECH, plain_rules(), options);
      EXPECT_EQ(got.tokens, want.tokens);
      // Exact equality on purpose: a draw or a sum that depended on which beam ran first would
      // show up here.
      EXPECT_EQ(got.cum_logprob, want.cum_logprob);
    }
  }
}

Attempt attempt(double avg, double cr, double no_speech = 0.0) {
  Attempt a;
  a.result.avg_logprob = avg;
  a.result.no_speech_prob = no_speech;
  a.compression_ratio = cr;
  return a;
}

TEST(Fallback, EachTestDecidesAsTheThresholdsSay) {
  struct Case { const char* name; Attempt a; bool fallback; bool silent; };
  // A ratio above 2.4 or an average below -1.0 asks for a retry. A no-speech probability above 0.6
  // turns the low average into silence instead, but does not excuse repetition: 3.0 with 0.9 still
  // retries. Values exactly on the limits trigger nothing.
  const Case cases[] = {
      {"confident and varied", attempt(-0.3, 1.5), false, false},
      {"repetitive text", attempt(-0.3, 2.5), true, false},
      {"unsure text", attempt(-1.2, 1.5), true, false},
      {"unsure text over silence", attempt(-1.2, 1.5, 0.7), false, true},
      {"confident text despite a high no-speech probability", attempt(-0.5, 1.5, 0.9), false, false},
      {"repetitive text over silence still retries", attempt(-0.5, 3.0, 0.9), true, false},
      {"thresholds are strict", attempt(-1.0, 2.4, 0.6), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_fallback(c.a, {}), c.fallback);
    EXPECT_EQ(is_silent_window(c.a, {}), c.silent);
  }
  // An absent threshold switches its test off, so even an extreme attempt passes.
  FallbackThresholds off{std::nullopt, std::nullopt, std::nullopt};
  EXPECT_FALSE(needs_fallback(attempt(-5, 9), off));
  EXPECT_FALSE(is_silent_window(attempt(-5, 9, 1.0), off));
}

TEST(Fallback, TriesTemperaturesInOrderAndPicksTheBestWhenAllFail) {
  const std::vector<double> temperatures = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
  struct Case {
    const char* name;
    std::map<double, Attempt> attempts;  // missing temperatures fail with repetitive text
    double want_avg;
    double want_temperature;
    int want_tries;
  };
  // In the third case -0.1 is the best average, but its ratio of 3.0 rules it out; of the two at
  // 2.0, -1.2 beats -1.6. In the last case no ratio is acceptable, so averages alone decide and
  // -0.3 beats the filler's -0.9.
  const Case cases[] = {
      {"the first passes", {{0.0, attempt(-0.2, 1.2)}}, -0.2, 0.0, 1},
      {"the second passes", {{0.0, attempt(-1.5, 1.2)}, {0.2, attempt(-0.4, 1.2)}}, -0.4, 0.2, 2},
      {"all fail: best average among acceptable compression, reported at the last temperature",
       {{0.0, attempt(-0.1, 3.0)}, {0.4, attempt(-1.6, 2.0)}, {0.8, attempt(-1.2, 2.0)}}, -1.2, 1.0, 6},
      {"all fail and all repetitive: best average overall", {{0.6, attempt(-0.3, 5.0)}}, -0.3, 1.0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int tries = 0;
    const Attempt got = decode_with_fallback(
        [&](double t) {
          ++tries;
          auto it = c.attempts.find(t);
          return it != c.attempts.end() ? it->second : attempt(-0.9, 9.0);
        },
        temperatures, {});
    EXPECT_DOUBLE_EQ(got.result.avg_logprob, c.want_avg);
    // When all attempts fail, the temperature is that of the last try, 1.0, and not the one the
    // chosen text came from.
    EXPECT_DOUBLE_EQ(got.temperature, c.want_temperature);
    EXPECT_EQ(tries, c.want_tries);
  }
}

TEST(CompressionRatio, MatchesZlibAtTheDefaultLevel) {
  // Empty text is defined as 0, so it can never look repetitive.
  EXPECT_EQ(compression_ratio(""), 0.0);
  // The ratio is text bytes over compressed bytes. Short text grows under zlib, 11 bytes to 19,
  // and stays below 1; the repeated sentence shrinks from 260 to 37, a ratio of about 7, well
  // above the fallback's limit.
  EXPECT_DOUBLE_EQ(compression_ratio("hello world"), 11.0 / 19.0);
  EXPECT_DOUBLE_EQ(compression_ratio("Can you sign the forecast by tomorrow?"), 38.0 / 46.0);
  std::string repeated;
  for (int i = 0; i < 10; ++i) repeated += "I am not sure about that. ";
  EXPECT_DOUBLE_EQ(compression_ratio(repeated), 260.0 / 37.0);
}

TEST(SplitSegments, CutsAtTimestampPairsAndMovesTheSeek) {
  struct Case {
    const char* name;
    std::vector<int> tokens;
    std::vector<std::pair<double, double>> want;
    int want_advance;
  };
  // Timestamps here count 0.02 s steps from T0; a window of 1000 frames starting at 12.0 s.
  auto ts = [](int steps) { return T0 + steps; };
  // One timestamp step of 0.02 s is two frames, so ts(50) lies 1 s or 100 frames into the window.
  // In the second case the pair ts(50), ts(60) closes the first segment, and the seek moves only
  // to frame 100 so that the unfinished tail is decoded again. Without a pair the whole window,
  // 1000 frames or 10 s, is consumed.
  const Case cases[] = {
      {"pairs, closed at the end", {ts(0), 1, 2, ts(50), ts(50), 3, ts(100)}, {{12.0, 13.0}, {13.0, 14.0}}, 1000},
      {"unfinished tail goes back to the last pair", {ts(0), 1, ts(50), ts(60), 2}, {{12.0, 13.0}}, 100},
      {"ends on a closed pair", {ts(0), 1, ts(40), ts(40)}, {{12.0, 12.8}}, 80},
      {"one segment closed by a single timestamp", {ts(0), 1, 2, ts(40)}, {{12.0, 12.8}}, 1000},
      {"no closing timestamp: the whole window", {ts(0), 1, 2}, {{12.0, 22.0}}, 1000},
      {"only text", {1, 2}, {{12.0, 22.0}}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowSplit split = split_segments(c.tokens, T0, 12.0, 1000);
    ASSERT_EQ(split.segments.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_NEAR(split.segments[i].start, c.want[i].first, 1e-9);
      EXPECT_NEAR(split.segments[i].end, c.want[i].second, 1e-9);
    }
    EXPECT_EQ(split.seek_advance, c.want_advance);
  }
  // The slices keep their timestamps.
  const WindowSplit split = split_segments(std::vector<int>{ts(0), 1, ts(5), ts(5), 2, ts(9)}, T0, 0, 3000);
  // The pair is divided between its neighbours: the first ts(5) ends one slice and the second
  // begins the next.
  EXPECT_EQ(split.segments[1].tokens, (std::vector<int>{ts(5), 2, ts(9)}));
}

TEST(BuildPrompt, PreviousTextIsCappedAndTheStartTokenLocated) {
  const std::vector<int> sot_sequence = {SOT, 15, 16};
  // Without previous text there is no leading 99, so the start token is at 0, and the false flag
  // leaves out the no-timestamps token.
  auto [bare, bare_sot] = build_prompt({}, sot_sequence, 99, NO_TS, false);
  EXPECT_EQ(bare, sot_sequence);
  EXPECT_EQ(bare_sot, 0);

  std::vector<int> previous(300);
  for (int i = 0; i < 300; ++i) previous[i] = i;
  auto [prompt, sot] = build_prompt(previous, sot_sequence, 99, NO_TS, true);
  // The leading 99, the last 223 of the 300 previous tokens, the three start tokens and the
  // no-timestamps token: 228. The oldest text is dropped, so the first one kept is 300 - 223 = 77.
  ASSERT_EQ(prompt.size(), 1u + 223 + 3 + 1);
  EXPECT_EQ(prompt.front(), 99);
  EXPECT_EQ(prompt[1], 300 - 223);
  EXPECT_EQ(sot, 224);
  EXPECT_EQ(prompt[sot], SOT);
  EXPECT_EQ(prompt.back(), NO_TS);
  // A short prompt is capped at 224 new tokens. A long one gets what is left of the 448 positions:
  // 448 - 228 = 220.
  EXPECT_EQ(max_new_tokens_after(3), 224);
  EXPECT_EQ(max_new_tokens_after(prompt.size()), 448 - 228);
}

TEST(LanguageProbabilities, SoftmaxOverLanguageTokensOnly) {
  std::vector<float> logits(V, 50.0f);  // other tokens must not dilute the result
  // Logits ln 1 and ln 3 give weights 1 and 3, hence 0.25 and 0.75. The result comes most likely
  // first, so token 16 leads although it was passed second.
  logits[15] = std::log(1.0f);
  logits[16] = std::log(3.0f);
  const auto probs = language_probabilities(logits, std::vector<int>{15, 16});
  ASSERT_EQ(probs.size(), 2u);
  EXPECT_EQ(probs[0].first, 16);
  EXPECT_NEAR(probs[0].second, 0.75, 1e-6);
  EXPECT_NEAR(probs[1].second, 0.25, 1e-6);
}

}  // namespace
}  // namespace qvlf::asr
