// The network gives bitwise the same numbers for the same input: run after run, on a network whose pooled
// buffers and compiled kernels already served other windows, with one thread, two or three, and beside a busy
// loop that takes a core (which changes which thread runs which piece of each product). Every product keeps its
// summation order whatever the thread count: int8 products are exact integer sums, attention splits whole
// (head, query block) tasks over threads and runs each product on one thread, and the per-row kernels never split
// a row. So the test asks for identical bits, not closeness.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "asr/model_file.h"
#include "asr/network/whisper_network.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace qvlf::asr {
namespace {

constexpr int FRAMES = 3000;  // a full window: 1500 positions, so attention runs in its long query blocks
constexpr int SOT = 50258, EN = 50259, TRANSCRIBE = 50359;
constexpr int BEAMS = 5, STEPS = 8;

std::vector<float> mel(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.5f);
  std::vector<float> m(std::size_t(80) * FRAMES);
  for (float& v : m) v = dist(rng);
  return m;
}

// Everything one window produces: encoder states, the prompt's logits, then beam-search-like steps where beam b
// feeds its (b+1)-th best token and beams are rotated after every step, so reorder and the caches take part.
struct Trace {
  std::vector<float> states;
  std::vector<float> first_logits;
  std::vector<float> step_logits;  // every step's logits, all beams, one after another
  std::vector<int> tokens;
};

Trace decode(const WhisperNetwork& net, const std::vector<float>& input) {
  Trace t;
  const EncoderOutput audio = net.encode(input.data(), FRAMES);
  t.states.assign(audio.states().begin(), audio.states().end());
  DecoderState state = net.start(audio, 1);
  Logits logits = net.step(state, {{SOT, EN, TRANSCRIBE}});
  t.first_logits = logits.values;
  net.reorder(state, std::vector<int>(BEAMS, 0));
  std::vector<std::vector<float>> rows(BEAMS, logits.values);
  std::vector<int> rotate(BEAMS);
  for (int b = 0; b < BEAMS; ++b) rotate[std::size_t(b)] = (b + 1) % BEAMS;
  for (int s = 0; s < STEPS; ++s) {
    std::vector<std::vector<int>> feed;
    for (int b = 0; b < BEAMS; ++b) {
      std::vector<int> order(rows[std::size_t(b)].size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = int(i);
      const std::vector<float>& row = rows[std::size_t(b)];
      std::partial_sort(order.begin(), order.begin() + b + 1, order.end(),
                        [&](int x, int y) { return row[std::size_t(x)] > row[std::size_t(y)] || (row[std::size_t(x)] == row[std::size_t(y)] && x < y); });
      feed.push_back({order[std::size_t(b)]});
      t.tokens.push_back(order[std::size_t(b)]);
    }
    logits = net.step(state, feed);
    t.step_logits.insert(t.step_logits.end(), logits.values.begin(), logits.values.end());
    for (int b = 0; b < BEAMS; ++b) {
      const auto r = logits.row(b);
      rows[std::size_t(b)].assign(r.begin(), r.end());
    }
    net.reorder(state, rotate);
    std::rotate(rows.begin(), rows.begin() + 1, rows.end());
  }
  return t;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

void expect_identical(const Trace& got, const Trace& want) {
  EXPECT_TRUE(same_bits(got.states, want.states)) << "encoder states";
  EXPECT_TRUE(same_bits(got.first_logits, want.first_logits)) << "logits of the prompt";
  EXPECT_EQ(got.tokens, want.tokens);
  EXPECT_TRUE(same_bits(got.step_logits, want.step_logits)) << "logits of the steps";
}

class NetworkDeterminismTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir("qvlf-determinism");
    testing::WhisperModelShape shape;
    shape.d_model = 128;
    shape.heads = 2;
    shape.seed = 11;
    shape.write_tokenizer = false;
    testing::write_whisper_model(dir->path(), shape);
  }
  static void TearDownTestSuite() { delete dir; }
  static inline testing::TempDir* dir = nullptr;
};

TEST_F(NetworkDeterminismTest, SameInputGivesTheSameBitsAcrossRunsAndThreadCounts) {
  for (ComputeType type : {ComputeType::int8, ComputeType::float32}) {
    SCOPED_TRACE(type == ComputeType::int8 ? "int8" : "float32");
    const auto model = ModelFile::load(dir->path(), {type});
    const std::vector<float> input = mel(1), other = mel(2);

    WhisperNetwork two(model, 2);
    const Trace first = decode(two, input);
    // The comparisons below would pass on garbage too: make sure the trace is real numbers that vary.
    ASSERT_EQ(first.states.size(), std::size_t(FRAMES / 2) * 128);
    ASSERT_TRUE(std::all_of(first.step_logits.begin(), first.step_logits.end(), [](float v) { return std::isfinite(v); }));
    ASSERT_NE(*std::min_element(first.first_logits.begin(), first.first_logits.end()),
              *std::max_element(first.first_logits.begin(), first.first_logits.end()));

    {
      SCOPED_TRACE("again on the same network");
      expect_identical(decode(two, input), first);
    }
    {
      SCOPED_TRACE("after another window left its numbers in the pooled buffers");
      const Trace different = decode(two, other);
      EXPECT_FALSE(same_bits(different.states, first.states));
      expect_identical(decode(two, input), first);
    }
    {
      SCOPED_TRACE("one thread");
      WhisperNetwork one(model, 1);
      expect_identical(decode(one, input), first);
    }
    {
      SCOPED_TRACE("a fresh network on two threads");
      WhisperNetwork fresh(model, 2);
      expect_identical(decode(fresh, input), first);
    }
    {
      SCOPED_TRACE("three threads beside a busy loop, so threads lose their cores mid-product");
      WhisperNetwork three(model, 3);
      std::atomic<bool> stop{false};
      std::thread busy([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
      const Trace contended = decode(three, input);
      stop.store(true);
      busy.join();
      expect_identical(contended, first);
    }
  }
}

// The network reuses the buffers of a released window for the next one; a window still held must keep its
// numbers while others are encoded, and stay readable after the network is gone.
TEST_F(NetworkDeterminismTest, HeldWindowsKeepTheirNumbers) {
  const auto model = ModelFile::load(dir->path(), {ComputeType::int8});
  std::vector<float> held_copy;
  EncoderOutput held;
  {
    WhisperNetwork net(model, 2);
    held = net.encode(mel(3).data(), FRAMES);
    held_copy.assign(held.states().begin(), held.states().end());
    for (std::uint32_t seed : {4u, 5u}) {
      const EncoderOutput other = net.encode(mel(seed).data(), FRAMES);  // released at the end of each pass
      EXPECT_FALSE(same_bits(std::vector<float>(other.states().begin(), other.states().end()), held_copy));
    }
    EXPECT_TRUE(same_bits(std::vector<float>(held.states().begin(), held.states().end()), held_copy));
    const Logits logits = [&] {
      DecoderState state = net.start(held);
      return net.step(state, {{SOT, EN, TRANSCRIBE}});
    }();
    WhisperNetwork fresh(model, 2);
    DecoderState state = fresh.start(fresh.encode(mel(3).data(), FRAMES));
    EXPECT_TRUE(same_bits(logits.values, fresh.step(state, {{SOT, EN, TRANSCRIBE}}).values));
  }
  EXPECT_TRUE(same_bits(std::vector<float>(held.states().begin(), held.states().end()), held_copy));
}

}  // namespace
}  // namespace qvlf::asr
