// The decoder's working memory over a long recording: a window decoded by the widest search, every sequence up to
// the last text position, must need no memory that an earlier, easy window did not already take, so that the
// peak of a transcription does not follow the worst window a long recording happens to meet. The program counts
// what operator new holds, so every buffer the network and its sessions allocate shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <unistd.h>
#include <vector>

#include "asr/model_file.h"
#include "asr/network/whisper_network.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace {

std::atomic<std::size_t> held_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Each block starts with its size, so delete knows what it gives back.
constexpr std::size_t HEADER = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
  void* block = std::malloc(size + HEADER);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = held_bytes.fetch_add(size) + size;
  for (std::size_t peak = peak_bytes.load(); now > peak && !peak_bytes.compare_exchange_weak(peak, now);) {
  }
  return static_cast<char*>(block) + HEADER;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - HEADER;
  held_bytes.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace qvlf::asr {
namespace {

constexpr int FRAMES = 3000;  // full windows, as a transcription encodes them
constexpr int WIDEST = 5;     // best_of: the sequences a window that falls back to sampling decodes
constexpr int SOT = 1, EN = 2, TRANSCRIBE = 3;

// Bytes of this process in memory: pages never written cost nothing, so this shows what a session really uses.
std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

std::vector<float> mel(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.5f);
  std::vector<float> m(std::size_t(80) * FRAMES);
  for (float& v : m) v = dist(rng);
  return m;
}

// A prompt as long as a window conditioned on the previous text gets: 224 tokens.
std::vector<int> long_prompt() {
  std::vector<int> prompt(221);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = 10 + int(i % 400);
  prompt.insert(prompt.end(), {SOT, EN, TRANSCRIBE});
  return prompt;
}

class NetworkMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir("qvlf-network-memory");
    testing::WhisperModelShape shape;  // d 64, 2 + 2 layers, 448 text positions
    shape.vocab_size = 1000;           // the logits of five rows stay small beside the caches
    shape.write_tokenizer = false;
    testing::write_whisper_model(dir->path(), shape);
    // The real token lists reach past this vocabulary, and nothing here reads them.
    std::ofstream(dir->path() / "config.json")
        << R"({"lang_ids": [], "suppress_ids": [], "suppress_ids_begin": []})" << "\n";
  }
  static void TearDownTestSuite() { delete dir; }
  static inline testing::TempDir* dir = nullptr;
};

TEST_F(NetworkMemoryTest, TheWidestWindowAfterAnEasyOneTakesNoNewMemory) {
  const auto model = ModelFile::load(dir->path(), {ComputeType::int8});
  WhisperNetwork net(model, 1);
  const std::vector<int> prompt = long_prompt();
  // One beam's keys and values over every layer and text position: a session that allocated its caches would
  // take at least this much for every sequence it decodes.
  const std::size_t one_beam =
      std::size_t(2) * net.decoder_layers() * net.text_positions() * net.width() * sizeof(float);

  // An easy window first: greedy, a few tokens after the prompt. Sessions reserve the widest search.
  {
    const EncoderOutput audio = net.encode(mel(1).data(), FRAMES);
    DecoderState greedy = net.start(audio, 1, WIDEST);
    net.step(greedy, {prompt});
    for (int i = 0; i < 4; ++i) net.step(greedy, {{100 + i}});
  }

  // Then the worst: five sequences fed to the last position, reordered after every step the ways search does
  // (a beam dropped and another duplicated, beams trading places).
  const std::vector<float> features = mel(2);
  const std::size_t before = held_bytes.load();
  peak_bytes.store(before);
  std::size_t during = 0;
  {
    const EncoderOutput audio = net.encode(features.data(), FRAMES);
    DecoderState worst = net.start(audio, 1, WIDEST);
    net.step(worst, {prompt});
    net.reorder(worst, std::vector<int>(WIDEST, 0));
    const std::vector<std::vector<int>> orders = {{1, 2, 3, 4, 0}, {0, 0, 2, 3, 3}, {4, 3, 2, 1, 0}};
    for (int round = 0; worst.length() < net.text_positions(); ++round) {
      std::vector<std::vector<int>> feed;
      for (int b = 0; b < WIDEST; ++b) feed.push_back({20 + (7 * round + b) % 900});
      const Logits logits = net.step(worst, feed);
      ASSERT_EQ(logits.rows, WIDEST);
      net.reorder(worst, orders[std::size_t(round) % orders.size()]);
    }
    EXPECT_EQ(worst.length(), net.text_positions());
    during = peak_bytes.load() - before;
  }
  const std::size_t after = held_bytes.load();

  EXPECT_LT(during, one_beam) << "the worst window took " << during << " bytes more than the easy one";
  EXPECT_LT(after - std::min(after, before), one_beam) << "the worst window left " << after - before << " bytes";
}

// The prompt's keys and values, fed to one beam before the search fans out, are held once: fanning out to the widest
// search must not write them again for each beam, which for large-v3 costs over a hundred megabytes per window.
TEST_F(NetworkMemoryTest, FanningOutAfterThePromptWritesNoCopyOfIt) {
  const auto model = ModelFile::load(dir->path(), {ComputeType::int8});
  WhisperNetwork net(model, 1);
  const std::vector<int> prompt = long_prompt();
  const std::size_t one_prompt =
      std::size_t(2) * net.decoder_layers() * prompt.size() * net.width() * sizeof(float);
  const EncoderOutput audio = net.encode(mel(3).data(), FRAMES);
  DecoderState search = net.start(audio, 1, WIDEST);
  net.step(search, {prompt});
  const std::size_t before = resident_bytes();
  net.reorder(search, std::vector<int>(WIDEST, 0));
  const std::size_t grown = resident_bytes() - std::min(resident_bytes(), before);
  EXPECT_LT(grown, one_prompt) << "fanning out to " << WIDEST << " beams took " << grown << " bytes";
  EXPECT_EQ(net.step(search, std::vector<std::vector<int>>(WIDEST, {100})).rows, WIDEST);
}

}  // namespace
}  // namespace qvlf::asr
