// The echo canceller on synthetic calls: a far voice, its echo delayed and attenuated on the microphone, and a
// near voice; how much echo goes, and how much of the near voice stays.
#include "core/audio/echo_canceller.h"
#include "core/audio/echo_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace qvlf {
namespace {

constexpr int RATE = 16000;

// A voice-like signal: a few harmonics of a gliding pitch, in syllables of about 200 ms with short gaps, and a
// little breath noise. Two seeds give two voices that never line up.
std::vector<float> voice(double seconds, double pitch, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> breath(0.0f, 0.01f);
  std::uniform_real_distribution<double> syllable(0.12, 0.3), glide(-0.3, 0.3);
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  std::vector<float> out(frames);
  double phase = 0, next_syllable = 0, length = 0.2, start = 0, bend = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / RATE;
    if (t >= next_syllable) {
      start = t;
      length = syllable(random);
      bend = glide(random);
      next_syllable = t + length + 0.05;
    }
    const double into = (t - start) / length;
    const double envelope = into < 1.0 ? std::sin(std::numbers::pi * into) : 0.0;
    const double f0 = pitch * (1.0 + bend * into);
    phase += 2 * std::numbers::pi * f0 / RATE;
    double sample = 0;
    for (int h = 1; h <= 12; ++h) sample += std::sin(h * phase) / h;
    out[i] = static_cast<float>(0.15 * envelope * sample) + breath(random) * static_cast<float>(envelope);
  }
  return out;
}

// What the room sends back: `far` after `delay_ms` (from `at` on, `later_ms` instead), 10 dB down, with a weaker
// reflection 7 ms after it.
std::vector<float> room_echo(const std::vector<float>& far, int delay_ms, int later_ms = -1, std::size_t at = 0) {
  std::vector<float> echo(far.size(), 0.0f);
  for (std::size_t i = 0; i < far.size(); ++i) {
    const int ms = later_ms >= 0 && i >= at ? later_ms : delay_ms;
    const std::size_t d = static_cast<std::size_t>(ms * RATE / 1000);
    const std::size_t reflection = d + 7 * RATE / 1000;
    if (i >= d) echo[i] += 0.316f * far[i - d];
    if (i >= reflection) echo[i] += 0.1f * far[i - reflection];
  }
  return echo;
}

// Runs the canceller over the whole call; returns the cleaned microphone side.
std::vector<float> cancel(const std::vector<float>& mic, const std::vector<float>& far) {
  EchoCanceller canceller(RATE);
  const auto block = static_cast<std::size_t>(canceller.block_frames());
  std::vector<float> out = mic;
  for (std::size_t at = 0; at + block <= out.size(); at += block)
    EXPECT_TRUE(canceller.process(std::span(out).subspan(at, block), std::span(far).subspan(at, block)));
  return out;
}

double energy(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return sum;
}

// [from, to) of `x`, cut at its end: a stretch shifted by a lag may reach past the signal's last sample.
std::span<const float> seconds(const std::vector<float>& x, double from, double to) {
  const std::size_t begin = std::min(x.size(), static_cast<std::size_t>(from * RATE));
  const std::size_t count = std::min(x.size() - begin, static_cast<std::size_t>((to - from) * RATE));
  return std::span(x).subspan(begin, count);
}

// Echo return loss enhancement over [from, to): how far below the echo the room delivered the output is, in dB.
double erle_db(const std::vector<float>& echo, const std::vector<float>& out, double from, double to) {
  return 10 * std::log10(energy(seconds(echo, from, to)) / energy(seconds(out, from, to)));
}

// How much of the near voice the output lost over [from, to), in dB: the output's part along the near voice (its
// projection, at the few milliseconds the canceller delays it), so echo left in it neither adds nor hides anything.
double near_loss_db(const std::vector<float>& near, const std::vector<float>& out, double from, double to) {
  const auto n = seconds(near, from, to);
  double best = 0;
  for (std::size_t lag = 0; lag < 20 * RATE / 1000; ++lag) {
    const auto o = seconds(out, from + static_cast<double>(lag) / RATE, to + static_cast<double>(lag) / RATE);
    double along = 0;
    for (std::size_t i = 0; i < std::min(n.size(), o.size()); ++i) along += static_cast<double>(n[i]) * o[i];
    best = std::max(best, along);
  }
  return -20 * std::log10(best / energy(n));
}

std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

// Far alone for 10 s, the near voice alone for 5 s, then both at once for 5 s.
TEST(EchoCanceller, TakesOutTheEchoAndKeepsTheNearVoiceAtAFixedDelay) {
  for (const int delay_ms : {60, 300}) {
    SCOPED_TRACE(std::to_string(delay_ms) + " ms echo path");
    std::vector<float> far = voice(20, 120, 1);
    std::vector<float> near = voice(20, 210, 2);
    for (std::size_t i = 0; i < far.size(); ++i) {
      if (i >= 10 * RATE && i < 15 * RATE) far[i] = 0;  // near alone
      if (i < 10 * RATE) near[i] = 0;                     // far alone
    }
    const std::vector<float> echo = room_echo(far, delay_ms);
    const std::vector<float> out = cancel(sum(near, echo), far);
    EXPECT_GE(erle_db(echo, out, 5, 10), 20.0) << "far alone, once the canceller has found the delay";
    EXPECT_LT(near_loss_db(near, out, 10.5, 15), 1.0) << "near alone";
    // Both at once the library's suppressor still takes some of the near voice: about 3 dB on speech, more on
    // these steady harmonics (a stronger suppression level takes 12 dB or more here).
    EXPECT_LT(near_loss_db(near, out, 15.5, 20), 10.0) << "both at once";
  }
}

TEST(EchoCanceller, FollowsAnEchoPathThatChangesItsDelay) {
  // The sound server moves its latency midway (60 ms to 300 ms): the canceller finds the new delay on its own.
  const std::vector<float> far = voice(30, 120, 3);
  const std::vector<float> echo = room_echo(far, 60, 300, 15 * RATE);
  const std::vector<float> out = cancel(echo, far);
  EXPECT_GE(erle_db(echo, out, 5, 15), 20.0) << "before the change";
  EXPECT_GE(erle_db(echo, out, 25, 30), 20.0) << "after the change";
}

TEST(EchoCanceller, NearVoiceWithoutFarSoundPassesUnchanged) {
  const std::vector<float> near = voice(5, 180, 4);
  const std::vector<float> silence(near.size(), 0.0f);
  const std::vector<float> out = cancel(near, silence);
  EXPECT_LT(std::abs(near_loss_db(near, out, 0.5, 5)), 0.5);
}

TEST(EchoDelayFinder, FindsTheEchoPathsDelayOnlyWhileTheFarSideSpeaks) {
  for (const int delay_ms : {0, 60, 300, 500, 650}) {
    SCOPED_TRACE(std::to_string(delay_ms) + " ms");
    const std::vector<float> far = voice(8, 120, 5);
    std::vector<float> near = voice(8, 200, 6);
    for (std::size_t i = 0; i < near.size(); ++i) near[i] *= i >= 3 * RATE && i < 5 * RATE;  // talks over it a while
    const std::vector<float> mic = sum(room_echo(far, delay_ms), near);
    EchoDelayFinder finder(RATE);
    finder.push(std::span(mic).first(RATE), std::span(far).first(RATE));
    EXPECT_FALSE(finder.delay_frames()) << "not from a single look";
    finder.push(std::span(mic).subspan(RATE), std::span(far).subspan(RATE));
    ASSERT_TRUE(finder.delay_frames());
    EXPECT_NEAR(static_cast<double>(*finder.delay_frames()) / RATE, delay_ms / 1000.0, 0.008);
  }
  // Silence, or the near side alone, never gives a delay.
  EchoDelayFinder finder(RATE);
  const std::vector<float> near = voice(8, 200, 7), silence(near.size(), 0.0f);
  finder.push(near, silence);
  EXPECT_FALSE(finder.delay_frames());
}

TEST(EchoCanceller, RefusesARateItCannotRunAtAndABlockOfTheWrongSize) {
  EXPECT_THROW(EchoCanceller(44100), EchoCancellerError);
  EchoCanceller canceller(RATE);
  std::vector<float> near(100, 0.5f), far(100, 0.0f);
  EXPECT_FALSE(canceller.process(near, far));
  EXPECT_EQ(near, std::vector<float>(100, 0.5f)) << "a refused block is left as it was";
}

}  // namespace
}  // namespace qvlf
