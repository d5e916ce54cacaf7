// Two capture streams into one signal: in step, never wrapping, a stalled side silent, drift held in bounds.
#include "core/audio/stream_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qvlf {
namespace {

constexpr int RATE = 16000;
constexpr std::size_t BLOCK = 320;  // 20 ms

std::vector<float> pull_all(StreamMixer& mixer) {
  std::vector<float> out, chunk(1000);
  while (const std::size_t n = mixer.pull(chunk)) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  return out;
}

TEST(StreamMixer, SumsTheSidesFrameByFrameOnceBothHaveThemAndClampsTheSum) {
  StreamMixer mixer(2, RATE);
  mixer.push(0, std::vector<float>{0.1f, 0.2f, 0.9f, -0.9f, 0.5f});
  EXPECT_TRUE(pull_all(mixer).empty()) << "nothing goes out before the other side has it";
  mixer.push(1, std::vector<float>{0.3f, -0.2f, 0.4f, -0.4f});
  const std::vector<float> out = pull_all(mixer);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FLOAT_EQ(out[0], 0.4f);
  EXPECT_FLOAT_EQ(out[1], 0.0f);
  EXPECT_FLOAT_EQ(out[2], 1.0f) << "a sum beyond full scale is clamped, never wrapped";
  EXPECT_FLOAT_EQ(out[3], -1.0f);
  EXPECT_EQ(mixer.buffered(0), 1u);
  EXPECT_EQ(mixer.buffered(1), 0u);
}

TEST(StreamMixer, OneStreamPassesThrough) {
  StreamMixer mixer(1, RATE);
  mixer.push(0, std::vector<float>{0.5f, -0.25f, NAN});
  EXPECT_EQ(pull_all(mixer), (std::vector<float>{0.5f, -0.25f, 0.0f}));
}

TEST(StreamMixer, DeliveryInBurstsOfDifferentSizesKeepsEverySample) {
  // The server hands each side over on its own schedule; within the jitter buffer nothing is lost or moved.
  StreamMixer mixer(2, RATE);
  std::vector<float> out;
  std::size_t pushed0 = 0, pushed1 = 0;
  for (int step = 0; step < 500; ++step) {
    const std::size_t n0 = step % 5 == 0 ? 5 * BLOCK : 0;  // 100 ms at once
    const std::size_t n1 = BLOCK;
    std::vector<float> a(n0, 0.25f), b(n1, 0.5f);
    mixer.push(0, a);
    mixer.push(1, b);
    pushed0 += n0;
    pushed1 += n1;
    const std::vector<float> got = pull_all(mixer);
    out.insert(out.end(), got.begin(), got.end());
  }
  EXPECT_EQ(mixer.silence_filled(), 0);
  EXPECT_EQ(mixer.consumed(0), static_cast<std::int64_t>(out.size()));
  EXPECT_EQ(mixer.consumed(1), static_cast<std::int64_t>(out.size()));
  for (float v : out) ASSERT_FLOAT_EQ(v, 0.75f);
}

TEST(StreamMixer, AStalledSideIsSilenceAndTheOtherKeepsItsTiming) {
  StreamMixer mixer(2, RATE);
  std::vector<float> out;
  // Both flow for a second, then the microphone stops for a second, then both flow again.
  for (int step = 0; step < 150; ++step) {
    const bool mic_flows = step < 50 || step >= 100;
    if (mic_flows) mixer.push(0, std::vector<float>(BLOCK, 0.25f));
    mixer.push(1, std::vector<float>(BLOCK, 0.5f));
    const std::vector<float> got = pull_all(mixer);
    out.insert(out.end(), got.begin(), got.end());
  }
  // The computer's side went on: no more of it than the jitter buffer waits out.
  const auto stall = static_cast<std::size_t>(StreamMixer::STALL_SECONDS * RATE);
  EXPECT_GE(out.size() + stall + BLOCK, 150 * BLOCK);
  EXPECT_GT(mixer.silence_filled(), 0);
  std::size_t computer_alone = 0, both = 0;
  for (float v : out) {
    computer_alone += v == 0.5f;
    both += v == 0.75f;
  }
  EXPECT_GE(computer_alone, 50 * BLOCK - stall - BLOCK);
  EXPECT_GE(both, 95 * BLOCK);
  // When the microphone comes back the two are in step again at once: the last second is both sides together.
  for (std::size_t i = out.size() - 40 * BLOCK; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
}

std::vector<float> drain_all(StreamMixer& mixer) {
  std::vector<float> out, chunk(1000);
  while (const std::size_t n = mixer.drain(chunk)) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  return out;
}

TEST(StreamMixer, TheEndWritesEveryFrameOfTheSideThatLeads) {
  // At Stop, or when a source goes away, a side may be ahead by less than the stall limit: its last audio was
  // only ever released once that side led by the limit, so it must come out of the final drain.
  struct Case {
    int leader;
    int lead_ms;
  };
  for (const Case c : {Case{0, 0}, Case{0, 20}, Case{0, 200}, Case{1, 20}, Case{1, 200}}) {
    SCOPED_TRACE("side " + std::to_string(c.leader) + " ahead by " + std::to_string(c.lead_ms) + " ms");
    StreamMixer mixer(2, RATE);
    const std::size_t both = 50 * BLOCK;
    const auto lead = static_cast<std::size_t>(c.lead_ms * RATE / 1000);
    const float value[2] = {0.25f, 0.5f};
    std::vector<float> out;
    for (std::size_t at = 0; at < both; at += BLOCK) {
      for (int side = 0; side < 2; ++side) mixer.push(side, std::vector<float>(BLOCK, value[side]));
      const std::vector<float> got = pull_all(mixer);
      out.insert(out.end(), got.begin(), got.end());
    }
    mixer.push(c.leader, std::vector<float>(lead, value[c.leader]));
    const std::vector<float> held = pull_all(mixer);
    out.insert(out.end(), held.begin(), held.end());
    const std::vector<float> rest = drain_all(mixer);
    out.insert(out.end(), rest.begin(), rest.end());
    ASSERT_EQ(out.size(), both + lead) << "every frame either side delivered is written";
    for (std::size_t i = 0; i < both; ++i) ASSERT_FLOAT_EQ(out[i], 0.75f) << i;
    for (std::size_t i = both; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], value[c.leader]) << i;
    EXPECT_EQ(mixer.buffered(0) + mixer.buffered(1), 0u);
    EXPECT_TRUE(drain_all(mixer).empty());
  }
}

TEST(StreamMixer, KeptApartEachSideIsAChannelInStepAStalledOneSilentAndTheEndComplete) {
  StreamMixer mixer(2, RATE, StreamMixer::Output::apart);
  EXPECT_EQ(mixer.channels(), 2);
  std::vector<float> out, chunk(2 * 1000);
  const auto take = [&](bool last) {
    while (const std::size_t n = last ? mixer.drain(chunk) : mixer.pull(chunk))
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(2 * n));
  };
  // Both flow for a second (full scale on both: kept apart, nothing is summed or clamped), then the microphone
  // stalls for a second, then the computer's side ends 100 ms after the microphone's.
  for (int step = 0; step < 100; ++step) {
    if (step < 50) mixer.push(0, std::vector<float>(BLOCK, 0.9f));
    mixer.push(1, std::vector<float>(BLOCK, -0.9f));
    take(false);
  }
  take(true);
  ASSERT_EQ(out.size(), 2 * 100 * BLOCK) << "every frame of the side that went on is written";
  for (std::size_t i = 0; i < 50 * BLOCK; ++i) {
    ASSERT_FLOAT_EQ(out[2 * i], 0.9f) << i;
    ASSERT_FLOAT_EQ(out[2 * i + 1], -0.9f) << i;
  }
  for (std::size_t i = 50 * BLOCK; i < 100 * BLOCK; ++i) {
    ASSERT_FLOAT_EQ(out[2 * i], 0.0f) << "the stalled microphone is silence in its own channel " << i;
    ASSERT_FLOAT_EQ(out[2 * i + 1], -0.9f) << "the computer's side keeps its timing " << i;
  }
  // The other side leading at the end goes into its own channel too.
  StreamMixer second(2, RATE, StreamMixer::Output::apart);
  second.push(0, std::vector<float>(BLOCK, 0.5f));
  second.push(1, std::vector<float>(BLOCK / 2, 0.25f));
  std::vector<float> end(2 * BLOCK);
  ASSERT_EQ(second.pull(end), BLOCK / 2);
  ASSERT_EQ(second.drain(end), BLOCK / 2);
  for (std::size_t i = 0; i < BLOCK / 2; ++i) {
    ASSERT_FLOAT_EQ(end[2 * i], 0.5f);
    ASSERT_FLOAT_EQ(end[2 * i + 1], 0.0f);
  }
}

// Two clocks that differ by `ppm` parts per million, for an hour, in 20 ms blocks. Returns the largest distance
// between the sides' positions in time, in seconds, at any moment.
double worst_drift_over_an_hour(double ppm, std::int64_t* silence = nullptr) {
  StreamMixer mixer(2, RATE);
  const double fast_rate = RATE * (1 + ppm / 1e6);
  std::vector<float> block(2 * BLOCK, 0.1f), out(4096);
  double fast_due = 0;
  std::int64_t fast_pushed = 0, slow_pushed = 0;
  double worst = 0;
  for (std::int64_t step = 0; step < 3600 * 50; ++step) {
    fast_due += fast_rate / 50;
    const auto fast = static_cast<std::size_t>(fast_due - static_cast<double>(fast_pushed));
    mixer.push(0, std::span(block.data(), fast));
    mixer.push(1, std::span(block.data(), BLOCK));
    fast_pushed += static_cast<std::int64_t>(fast);
    slow_pushed += BLOCK;
    while (mixer.pull(out) > 0) {
    }
    // Where each side's next sample to go out lies in real time.
    const double fast_at = static_cast<double>(mixer.consumed(0)) / fast_rate;
    const double slow_at = static_cast<double>(mixer.consumed(1)) / RATE;
    worst = std::max(worst, std::abs(fast_at - slow_at));
  }
  if (silence) *silence = mixer.silence_filled();
  return worst;
}

TEST(StreamMixer, ClocksThatDifferNeverDriftMoreThan50MsOverAnHour) {
  for (double ppm : {0.0, 100.0, -300.0, 1000.0}) {
    SCOPED_TRACE(std::to_string(ppm) + " ppm");
    std::int64_t silence = 0;
    const double worst = worst_drift_over_an_hour(ppm, &silence);
    EXPECT_LE(worst, 0.050);
    EXPECT_EQ(silence, 0) << "drift is corrected sample by sample, never by a stall";
  }
}

}  // namespace
}  // namespace qvlf
