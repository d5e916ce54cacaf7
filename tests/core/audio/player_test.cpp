#include "core/audio/player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_library.h"
#include "core/audio/devices.h"
#include "core/audio/record.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ---- WAV files -------------------------------------------------------------------------------------------

std::string u16le(std::uint32_t v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string u32le(std::uint32_t v) { return u16le(v & 0xffff) + u16le(v >> 16); }

std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  for (std::int16_t s : samples) bytes += u16le(static_cast<std::uint16_t>(s));
  return bytes;
}

struct WavShape {
  int channels = 1;
  int rate = SAMPLE_RATE;
  int bits = 16;
  int format_tag = 1;                     // PCM
  std::optional<std::uint32_t> stated;    // the data size the header claims; default: the bytes given
  std::string chunk_before_data;          // a whole chunk placed between "fmt " and "data"

  WavShape& with_channels(int v) { channels = v; return *this; }
  WavShape& with_rate(int v) { rate = v; return *this; }
  WavShape& with_bits(int v, int tag = 1) { bits = v; format_tag = tag; return *this; }
  WavShape& with_stated(std::optional<std::uint32_t> v) { stated = v; return *this; }
  WavShape& with_chunk(std::string v) { chunk_before_data = std::move(v); return *this; }
};

std::string wav_bytes(const std::string& data, const WavShape& shape = {}) {
  const std::uint32_t stated = shape.stated.value_or(static_cast<std::uint32_t>(data.size()));
  const int block = shape.channels * shape.bits / 8;
  return "RIFF" + u32le(36 + static_cast<std::uint32_t>(shape.chunk_before_data.size()) + stated) + "WAVEfmt " +
         u32le(16) + u16le(shape.format_tag) + u16le(shape.channels) + u32le(shape.rate) +
         u32le(shape.rate * block) + u16le(block) + u16le(shape.bits) + shape.chunk_before_data + "data" +
         u32le(stated) + data;
}

// The test recordings hold no zero sample, so silence from the player is always told apart from the file.
std::int16_t pattern(std::int64_t frame) { return static_cast<std::int16_t>(1 + frame % 30000); }

std::vector<std::int16_t> pattern_samples(std::int64_t from, std::int64_t count) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = pattern(from + i);
  return samples;
}

std::filesystem::path write_pattern_wav(const TempDir& dir, const std::string& name, double seconds,
                                        int rate = SAMPLE_RATE) {
  const auto path = dir / name;
  write_file(path, wav_bytes(pcm16(pattern_samples(0, std::llround(seconds * rate))), WavShape().with_rate(rate)));
  return path;
}

// ---- A sink the test drives ------------------------------------------------------------------------------

// Records what the player asks of the output; the test calls _pull itself.
struct FakeSink : AudioSink {
  struct Stream : OutputStream {
    FakeSink& sink;
    explicit Stream(FakeSink& s) : sink(s) { sink.max_open = std::max(sink.max_open.load(), ++sink.open_streams); }
    ~Stream() override { --sink.open_streams; }
    void pause() override { ++sink.pauses; }
    void resume() override {
      if (sink.resume_failure) throw PlayerError("Audio playback is unavailable: " + *sink.resume_failure);
      ++sink.resumes;
    }
    bool played_out() const override {
      ++sink.played_out_asks;
      return !sink.holding;
    }
  };
  std::function<void()> open_failure;  // throws, when set
  std::optional<std::string> resume_failure;
  // Atomic: the player's reader thread closes a stream once the end has played.
  std::atomic<int> opens{0};
  std::atomic<int> rate{0};
  std::atomic<int> open_streams{0};
  std::atomic<int> max_open{0};
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};
  // The output still holds sound it has not played (an output's buffer); false: it holds nothing.
  std::atomic<bool> holding{false};
  mutable std::atomic<int> played_out_asks{0};

  std::unique_ptr<OutputStream> open(int sample_rate, Player&) override {
    if (open_failure) open_failure();
    ++opens;
    rate = sample_rate;
    return std::make_unique<Stream>(*this);
  }
};

// The file's samples as the player hands them out, block by block like an output device.
struct Pulled {
  std::vector<std::int16_t> samples;  // the file's samples, in order, silence left out
  bool ended = false;                 // a pull returned false
};

// Pulls until `want` samples of the file came out or the player reports the end. A block's file samples are its
// non-zero head; the rest must be silence (the reader was behind, or the file ended). While more is to come,
// the position must count exactly the samples handed out since `from_frame`.
Pulled pull(Player& player, std::size_t want, std::int64_t from_frame, int rate, std::size_t block = 441) {
  Pulled got;
  std::vector<std::int16_t> buffer(block);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.samples.size() < want) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the player handed out only " << got.samples.size() << " of " << want << " samples";
      break;
    }
    std::fill(buffer.begin(), buffer.end(), std::int16_t{-1});
    const bool more = player._pull(buffer.data(), block);
    const auto head = std::find(buffer.begin(), buffer.end(), std::int16_t{0});
    EXPECT_TRUE(std::all_of(head, buffer.end(), [](std::int16_t s) { return s == 0; }))
        << "file samples after silence in one block";
    got.samples.insert(got.samples.end(), buffer.begin(), head);
    if (!more) {
      got.ended = true;
      break;
    }
    EXPECT_DOUBLE_EQ(player.position(), static_cast<double>(from_frame + std::ssize(got.samples)) / rate);
    if (head != buffer.end()) std::this_thread::sleep_for(1ms);  // let the reader catch up
  }
  return got;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void expect_idle(const Player& player) {
  EXPECT_EQ(player.state(), PlayerState::idle);
  EXPECT_EQ(player.position(), 0.0);
  EXPECT_EQ(player.duration(), 0.0);
  EXPECT_FALSE(player.path().has_value());
}

// ---- Starting, seeking and the end -----------------------------------------------------------------------

TEST(PlayerStart, PlaysFromTheChosenSecondClampedToTheFile) {
  TempDir dir;
  const auto path = write_pattern_wav(dir, "meeting.wav", 5.0);  // 80000 frames
  struct Case {
    double at;
    std::int64_t first;
  };
  const Case cases[] = {
      {0.0, 0},          {2.5, 40000},  {1.23456, 19753}, {-3.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},      {4.99, 79840},
      {5.0, 80000},      {99.0, 80000}, {std::numeric_limits<double>::infinity(), 80000},
  };
  auto sink = std::make_shared<FakeSink>();
  Player player(sink);
  for (const Case& c : cases) {
    SCOPED_TRACE("at " + std::to_string(c.at));
    player.play(path, c.at);
    EXPECT_EQ(player.state(), PlayerState::playing);
    EXPECT_EQ(player.path(), path);
    EXPECT_DOUBLE_EQ(player.duration(), 5.0);
    EXPECT_DOUBLE_EQ(player.position(), c.first / 16000.0);
    EXPECT_EQ(sink->rate, 16000);
    EXPECT_EQ(sink->open_streams, 1);

    const std::int64_t left = 80000 - c.first;
    const Pulled got = pull(player, 4000, c.first, 16000);
    const std::int64_t expected = std::min<std::int64_t>(left, std::ssize(got.samples));
    EXPECT_EQ(got.samples, pattern_samples(c.first, expected));
    EXPECT_EQ(got.ended, left <= std::ssize(got.samples));
  }
  EXPECT_EQ(sink->max_open, 1) << "each play closes the previous stream first";
}

TEST(PlayerStart, PlaysALongFileToTheEndThenSilenceAndGoesIdleByItself) {
  TempDir dir;
  // Ten seconds: several times what the player keeps read ahead, so the reading goes on while it plays.
  const auto path = write_pattern_wav(dir, "long.wav", 10.0);
  auto sink = std::make_shared<FakeSink>();
  Player player(sink);
  player.play(path, 1.0);
  const Pulled got = pull(player, 200000, 16000, 16000);
  ASSERT_TRUE(got.ended);
  EXPECT_EQ(got.samples.size(), 144000u);
  EXPECT_TRUE(got.samples == pattern_samples(16000, 144000)) << "samples lost, repeated or out of order";

  // Past the end: nothing but silence, and still the end.
  std::vector<std::int16_t> block(300, -1);
  EXPECT_FALSE(player._pull(block.data(), block.size()));
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](std::int16_t s) { return s == 0; }));

  ASSERT_TRUE(wait_for([&] { return player.state() == PlayerState::idle; })) << "never went idle after the end";
  expect_idle(player);
  EXPECT_EQ(sink->open_streams, 0) << "the stream is closed once the end has played";
  player.stop();  // idle: nothing to do
  expect_idle(player);
}

// An output holds what it was handed until it has played it: closing it then would cut the end off. The player
// stays playing at the end until the output says it played out, unless stopped, paused or replaced first.
TEST(PlayerStart, AtTheEndThePlayerWaitsForTheOutputToPlayOut) {
  TempDir dir;
  const auto path = write_pattern_wav(dir, "end.wav", 1.0);
  enum class Then { plays_out, stop, pause_then_plays_out, play_another };
  for (const Then then : {Then::plays_out, Then::stop, Then::pause_then_plays_out, Then::play_another}) {
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(then)));
    auto sink = std::make_shared<FakeSink>();
    sink->holding = true;
    Player player(sink);
    player.play(path, 0.5);
    ASSERT_TRUE(pull(player, 8000, 8000, 16000).ended);
    // The player has looked at the output several times since the end, and kept it open.
    const int asks = sink->played_out_asks;
    ASSERT_TRUE(wait_for([&] { return sink->played_out_asks >= asks + 3; })) << "the player never asked the output";
    EXPECT_EQ(player.state(), PlayerState::playing);
    EXPECT_DOUBLE_EQ(player.position(), 1.0);
    EXPECT_DOUBLE_EQ(player.duration(), 1.0);
    EXPECT_EQ(player.path(), path);
    EXPECT_EQ(sink->open_streams, 1) << "the output was closed before it had played what it held";
    switch (then) {
      case Then::plays_out:
        sink->holding = false;
        ASSERT_TRUE(wait_for([&] { return player.state() == PlayerState::idle; })) << "never went idle";
        break;
      case Then::stop:
        player.stop();
        break;
      case Then::pause_then_plays_out: {
        player.pause();
        EXPECT_EQ(player.state(), PlayerState::paused);
        EXPECT_EQ(sink->pauses, 1) << "what the output holds waits for the resume";
        player.resume();
        EXPECT_EQ(sink->resumes, 1);
        sink->holding = false;
        ASSERT_TRUE(wait_for([&] { return player.state() == PlayerState::idle; })) << "never went idle";
        break;
      }
      case Then::play_another:
        player.play(path, 0.0);
        EXPECT_EQ(player.state(), PlayerState::playing);
        EXPECT_EQ(sink->max_open, 1) << "the held end was closed before the next file opened";
        player.stop();
        break;
    }
    expect_idle(player);
    EXPECT_EQ(sink->open_streams, 0);
  }
}

TEST(PlayerStart, ThePullThatDeliversTheLastSamplePadsAndReportsTheEnd) {
  TempDir dir;
  const auto path = write_pattern_wav(dir, "short.wav", 0.01);  // 160 frames
  struct Case {
    std::size_t block;
    std::size_t file_frames;  // in the first block
  };
  for (const Case c : {Case{100, 100}, Case{160, 160}, Case{500, 160}}) {
    SCOPED_TRACE("block " + std::to_string(c.block));
    auto sink = std::make_shared<FakeSink>();
    Player player(sink);
    player.play(path, 0.0);
    std::vector<std::int16_t> block(c.block, -1);
    const bool more = player._pull(block.data(), block.size());
    EXPECT_EQ(more, c.file_frames < 160);
    const std::vector<std::int16_t> expected = pattern_samples(0, static_cast<std::int64_t>(c.file_frames));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block.begin()));
    EXPECT_TRUE(std::all_of(block.begin() + c.file_frames, block.end(), [](std::int16_t s) { return s == 0; }));
  }
}

// ---- Formats ---------------------------------------------------------------------------------------------

TEST(PlayerFormats, PlaysAnyPcm16WaveAtItsOwnRateMixedToMono) {
  TempDir dir;
  struct Case {
    std::string name;
    int channels;
    int rate;
    std::string chunk_before_data;
  };
  const Case cases[] = {
      {"stereo 44.1 kHz", 2, 44100, ""},
      {"both sides of a call, 16 kHz: the two channels heard together", 2, 16000, ""},
      {"mono 8 kHz with a LIST chunk first", 1, 8000, "LIST" + u32le(5) + "INFO!" + std::string(1, '\0')},
      {"three channels 48 kHz", 3, 48000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t frames = c.rate * 3;  // three seconds
    // Channel values chosen so that their mean is an integer; the mean is the pattern itself.
    std::vector<std::int16_t> interleaved;
    for (std::int64_t i = 0; i < frames; ++i) {
      const int spread = static_cast<int>(i % 7) * 2;
      if (c.channels == 1) interleaved.push_back(pattern(i));
      if (c.channels == 2) interleaved.insert(interleaved.end(), {std::int16_t(pattern(i) + spread),
                                                                  std::int16_t(pattern(i) - spread)});
      if (c.channels == 3)
        interleaved.insert(interleaved.end(), {std::int16_t(pattern(i) - spread), pattern(i),
                                               std::int16_t(pattern(i) + spread)});
    }
    const auto path = dir / "f.wav";
    write_file(path, wav_bytes(pcm16(interleaved),
                               WavShape().with_channels(c.channels).with_rate(c.rate).with_chunk(c.chunk_before_data)));
    auto sink = std::make_shared<FakeSink>();
    Player player(sink);
    player.play(path, 1.5);
    EXPECT_EQ(sink->rate, c.rate);
    EXPECT_DOUBLE_EQ(player.duration(), 3.0);
    const std::int64_t first = c.rate * 3 / 2;
    const Pulled got = pull(player, static_cast<std::size_t>(frames), first, c.rate);
    EXPECT_TRUE(got.ended);
    EXPECT_TRUE(got.samples == pattern_samples(first, frames - first));
  }
}

TEST(PlayerFormats, ACutOffRecordingPlaysWhatTheFileHolds) {
  TempDir dir;
  struct Case {
    std::string name;
    std::int64_t held;                    // frames of samples in the file
    std::optional<std::uint32_t> stated;  // data size in the header
    std::string trailing;                 // bytes after the samples
    std::int64_t playable;
  };
  const Case cases[] = {
      {"header counts five seconds, two are there", 32000, 5 * 32000, "", 32000},
      {"header counts the largest size", 32000, 0xFFFFFFFFu, "", 32000},
      {"the last frame is cut in half", 32000, 2 * 32000 + 2, "\x07", 32000},
      {"header counts less than the file holds", 32000, 2 * 16000, "", 16000},
      {"header counts nothing", 32000, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "cut.wav";
    write_file(path, wav_bytes(pcm16(pattern_samples(0, c.held)) + c.trailing, WavShape().with_stated(c.stated)));
    auto sink = std::make_shared<FakeSink>();
    Player player(sink);
    player.play(path, 0.5);
    EXPECT_EQ(player.state(), PlayerState::playing);
    EXPECT_DOUBLE_EQ(player.duration(), c.playable / 16000.0);
    const std::int64_t first = std::min<std::int64_t>(8000, c.playable);
    const Pulled got = pull(player, 100000, first, 16000);
    EXPECT_TRUE(got.ended);
    EXPECT_TRUE(got.samples == pattern_samples(first, c.playable - first));
  }
}

// ---- Errors ----------------------------------------------------------------------------------------------

TEST(PlayerErrors, AFileThatCannotBePlayedLeavesThePlayerIdle) {
  TempDir dir;
  const auto good = write_pattern_wav(dir, "good.wav", 2.0);
  const std::string samples = pcm16(pattern_samples(0, 1600));
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> make;
    std::string message;  // before the path
  };
  const Case cases[] = {
      {"missing", [&] { return dir / "gone.wav"; }, "The recording is missing: "},
      {"in a missing folder", [&] { return dir / "nowhere" / "gone.wav"; }, "The recording is missing: "},
      {"text", [&] { write_file(dir / "notes.wav", "Agenda: budget\n"); return dir / "notes.wav"; },
       "The recording cannot be played: "},
      {"empty", [&] { write_file(dir / "empty.wav", ""); return dir / "empty.wav"; },
       "The recording cannot be played: "},
      {"cut inside the header", [&] { write_file(dir / "h.wav", wav_bytes(samples).substr(0, 30)); return dir / "h.wav"; },
       "The recording cannot be played: "},
      {"8-bit", [&] { write_file(dir / "8.wav", wav_bytes(std::string(800, 'x'), WavShape().with_bits(8))); return dir / "8.wav"; },
       "The recording cannot be played: "},
      {"24-bit", [&] { write_file(dir / "24.wav", wav_bytes(std::string(600, 'x'), WavShape().with_bits(24))); return dir / "24.wav"; },
       "The recording cannot be played: "},
      {"float", [&] { write_file(dir / "f.wav", wav_bytes(std::string(800, 'x'), WavShape().with_bits(32, 3))); return dir / "f.wav"; },
       "The recording cannot be played: "},
      {"rate 0", [&] { write_file(dir / "r.wav", wav_bytes(samples, WavShape().with_rate(0))); return dir / "r.wav"; },
       "The recording cannot be played: "},
      {"a folder", [&] { std::filesystem::create_directory(dir / "folder.wav"); return dir / "folder.wav"; },
       "The recording cannot be played: "},
  };
  const auto open_files = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto files_before = open_files();
  auto sink = std::make_shared<FakeSink>();
  Player player(sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    player.play(good, 0.5);  // an error also ends what was playing
    ASSERT_EQ(player.state(), PlayerState::playing);
    const std::filesystem::path path = c.make();
    try {
      player.play(path, 1.0);
      ADD_FAILURE() << "play must raise";
    } catch (const PlayerError& e) {
      EXPECT_EQ(std::string(e.what()), c.message + path.string());
    }
    expect_idle(player);
    EXPECT_EQ(sink->open_streams, 0);
    std::int16_t sample = -1;
    EXPECT_FALSE(player._pull(&sample, 1)) << "an idle player has nothing to hand out";
    EXPECT_EQ(sample, 0);
    EXPECT_EQ(open_files(), files_before) << "a file was left open";
  }
}

TEST(PlayerErrors, AnOutputThatCannotOpenLeavesThePlayerIdleAndReady) {
  TempDir dir;
  const auto path = write_pattern_wav(dir, "m.wav", 2.0);
  struct Case {
    std::function<void()> raise;
    std::string message;
  };
  const Case cases[] = {
      {[] { throw PlayerError("Audio playback is unavailable: Device unavailable"); },
       "Audio playback is unavailable: Device unavailable"},
      {[] { throw std::runtime_error("the device is busy"); }, "Audio playback is unavailable: the device is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto sink = std::make_shared<FakeSink>();
    Player player(sink);
    sink->open_failure = c.raise;
    try {
      player.play(path, 1.0);
      ADD_FAILURE() << "play must raise";
    } catch (const PlayerError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    expect_idle(player);
    // Nothing of the failed start is left behind: the next play works from its own second.
    sink->open_failure = nullptr;
    player.play(path, 0.25);
    EXPECT_EQ(player.state(), PlayerState::playing);
    const Pulled got = pull(player, 1000, 4000, 16000);
    EXPECT_GE(got.samples.size(), 1000u);
    EXPECT_TRUE(got.samples == pattern_samples(4000, std::ssize(got.samples)));
  }
}

// ---- Pause, resume, stop ---------------------------------------------------------------------------------

TEST(PlayerControls, PauseResumeAndStopFollowTheState) {
  TempDir dir;
  const auto first = write_pattern_wav(dir, "first.wav", 3.0);
  const auto second = write_pattern_wav(dir, "second.wav", 2.0);
  auto sink = std::make_shared<FakeSink>();
  Player player(sink);

  // Idle: nothing happens and nothing is opened.
  player.pause();
  player.resume();
  player.stop();
  expect_idle(player);
  EXPECT_EQ(sink->opens, 0);

  player.play(first, 1.0);
  const std::int64_t paused_frame = 16000 + std::ssize(pull(player, 1600, 16000, 16000).samples);
  player.resume();  // playing: no effect
  EXPECT_EQ(sink->resumes, 0);
  EXPECT_EQ(player.state(), PlayerState::playing);

  player.pause();
  EXPECT_EQ(player.state(), PlayerState::paused);
  EXPECT_EQ(sink->pauses, 1);
  EXPECT_DOUBLE_EQ(player.position(), paused_frame / 16000.0);
  EXPECT_DOUBLE_EQ(player.duration(), 3.0);
  EXPECT_EQ(player.path(), first);
  player.pause();  // paused: no effect
  EXPECT_EQ(sink->pauses, 1);

  sink->resume_failure = "Stream is not stopped";
  EXPECT_THROW(player.resume(), PlayerError);
  EXPECT_EQ(player.state(), PlayerState::paused);
  sink->resume_failure.reset();

  player.resume();
  EXPECT_EQ(player.state(), PlayerState::playing);
  EXPECT_EQ(sink->resumes, 1);
  const Pulled more = pull(player, 1000, paused_frame, 16000);
  EXPECT_TRUE(more.samples == pattern_samples(paused_frame, std::ssize(more.samples)))
      << "resuming goes on where the pause was";

  player.stop();
  expect_idle(player);
  EXPECT_EQ(sink->open_streams, 0);
  player.stop();
  expect_idle(player);

  // Playing another file while paused replaces it.
  player.play(first, 2.0);
  player.pause();
  player.play(second, 0.5);
  EXPECT_EQ(player.state(), PlayerState::playing);
  EXPECT_EQ(player.path(), second);
  EXPECT_DOUBLE_EQ(player.duration(), 2.0);
  EXPECT_EQ(sink->max_open, 1);
  const Pulled other = pull(player, 441, 8000, 16000);
  EXPECT_TRUE(other.samples == pattern_samples(8000, std::ssize(other.samples)));
}

// ---- Racing the audio thread ------------------------------------------------------------------------------

// Pulls from its own thread as a sound card does, and checks every block it receives: file samples must continue
// the file from the first frame without a gap, a repeat or a torn value; silence may come in between.
struct ThreadSink : AudioSink {
  std::int64_t first_frame = 0;
  std::atomic<std::int64_t> pulls{0};
  std::atomic<std::int64_t> samples{0};
  std::atomic<int> faults{0};

  struct Stream : OutputStream {
    ThreadSink& sink;
    Player& player;
    std::mutex gate;  // held for each pull: pause and the destructor wait for one that runs
    bool paused = false;
    bool done = false;
    std::atomic<bool> ended{false};  // the end was pulled; nothing is held
    std::thread thread;

    Stream(ThreadSink& s, Player& p) : sink(s), player(p) {
      thread = std::thread([this] { run(); });
    }
    ~Stream() override {
      {
        std::lock_guard g(gate);
        done = true;
      }
      thread.join();
    }
    void pause() override {
      std::lock_guard g(gate);
      paused = true;
    }
    void resume() override {
      std::lock_guard g(gate);
      paused = false;
    }
    bool played_out() const override { return ended; }
    void run() {
      std::int64_t next = sink.first_frame;
      std::vector<std::int16_t> block(128);
      for (;;) {
        {
          std::lock_guard g(gate);
          if (done) return;
          if (!paused) {
            if (!player._pull(block.data(), block.size())) {  // the end: a real stream stops pulling
              ended = true;
              return;
            }
            ++sink.pulls;
            for (std::int16_t s : block) {
              if (s == 0) continue;
              if (s != pattern(next)) ++sink.faults;
              ++next;
              ++sink.samples;
            }
          }
        }
        std::this_thread::yield();
      }
    }
  };

  std::unique_ptr<OutputStream> open(int, Player& player) override { return std::make_unique<Stream>(*this, player); }
};

TEST(PlayerRaces, StopPausePlayAndDestroyWhileTheAudioThreadPulls) {
  TempDir dir;
  const auto path = write_pattern_wav(dir, "race.wav", 4.0);
  constexpr unsigned SEED = 20261215;
  std::mt19937 random(SEED);
  std::uniform_int_distribution<int> wait_us(0, 3000);
  std::uniform_int_distribution<int> second(0, 40);
  auto sink = std::make_shared<ThreadSink>();
  auto player = std::make_unique<Player>(sink);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(SEED));
    const double at = second(random) / 10.0;
    sink->first_frame = std::llround(at * 16000);
    player->play(path, at);
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(random)));
    // 0 once the end has played and the player went idle by itself.
    const double position = player->position();
    if (position != 0.0) {
      EXPECT_GE(position, at);
      EXPECT_LE(position, 4.0);
    }
    switch (round % 4) {
      case 0:
        player->stop();
        expect_idle(*player);
        break;
      case 1:  // destroyed while it plays
        player = std::make_unique<Player>(sink);
        break;
      case 2:
        player->pause();
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us(random)));
        player->resume();
        break;  // the next play stops it
      case 3:
        // Left to run out: the player closes the stream by itself; rounds starting late in the file have the
        // other cases race that closing.
        EXPECT_TRUE(wait_for([&] { return player->state() == PlayerState::idle; })) << "never reached the end";
        expect_idle(*player);
        break;
    }
    ASSERT_EQ(sink->faults.load(), 0) << "a block did not continue the file";
  }
  player.reset();
  EXPECT_GT(sink->pulls.load(), 0);
  EXPECT_GT(sink->samples.load(), 0);
}

// ---- The real audio stack ---------------------------------------------------------------------------------

// A recording whose time can be heard: second k is a tone of 400 + 200·k Hz.
constexpr int TONE_SECONDS = 8;
double tone_of_second(int k) { return 400.0 + 200.0 * k; }

std::vector<std::int16_t> read_samples(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  std::vector<std::int16_t> samples;
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
    samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                                (static_cast<unsigned char>(bytes[at + 1]) << 8)));
  return samples;
}

// Power of one frequency in a window (Goertzel).
double power_at(const std::int16_t* x, std::size_t n, double frequency, int rate) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = x[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

struct Window {
  double start;     // seconds into the capture
  double rms;
  int second = -1;  // which second of the recording sounds loudest in it
};

std::vector<Window> analyse(const std::vector<std::int16_t>& samples, int rate) {
  constexpr std::size_t N = 1024;
  std::vector<Window> windows;
  for (std::size_t at = 0; at + N <= samples.size(); at += N) {
    const std::int16_t* x = samples.data() + at;
    double sum = 0;
    for (std::size_t i = 0; i < N; ++i) sum += double(x[i]) * x[i];
    // The quieter half counts: a window where a sound starts or stops is not loud, and its spectrum says little.
    double half = 0;
    for (std::size_t i = 0; i < N / 2; ++i) half += double(x[i]) * x[i];
    Window w{static_cast<double>(at) / rate, std::sqrt(2 * std::min(half, sum - half) / N)};
    double best = 0;
    for (int k = 0; k < TONE_SECONDS; ++k) {
      const double p = power_at(x, N, tone_of_second(k), rate);
      if (p > best) best = p, w.second = k;
    }
    windows.push_back(w);
  }
  return windows;
}

std::filesystem::path write_tones(const TempDir& dir) {
  std::vector<std::int16_t> tones;
  for (int k = 0; k < TONE_SECONDS; ++k)
    for (int i = 0; i < SAMPLE_RATE; ++i)
      tones.push_back(static_cast<std::int16_t>(
          12000 * std::sin(2 * std::numbers::pi * tone_of_second(k) * i / SAMPLE_RATE)));
  const auto path = dir / "tones.wav";
  write_file(path, wav_bytes(pcm16(tones)));
  return path;
}

// Records what the default output plays, through the null sink's monitor. (An idle null sink gives its monitor
// nothing, so the capture starts with the first sound.)
void start_listening(Recorder& recorder, const std::filesystem::path& path) {
  const std::vector<Device> inputs = input_devices();
  const auto monitor = std::find_if(inputs.begin(), inputs.end(), [](const Device& d) {
    return d.source == std::string(std::getenv("QVLF_PULSE_SINK")) + ".monitor";
  });
  ASSERT_NE(monitor, inputs.end()) << "the test sound server lists no monitor of its speakers";
  recorder.start(path, *monitor);
  std::this_thread::sleep_for(300ms);
}

constexpr double LOUD = 2000, QUIET = 100;  // the tone's RMS is about 8500

#define SKIP_WITHOUT_PULSEAUDIO()                                                                      \
  if (!std::getenv("QVLF_PULSE_SINK")) GTEST_SKIP() << "no PulseAudio null sink (run under scripts/with_services.sh)"; \
  if (auto failure = ensure_audio_library()) FAIL() << "PortAudio unavailable: " << *failure

TEST(RealPlayback, PlaysTheStretchFromTheChosenSecondPausesAndStops) {
  SKIP_WITHOUT_PULSEAUDIO();
  TempDir dir;
  const auto recording = write_tones(dir);
  Recorder recorder;
  const auto heard_path = dir / "heard.wav";
  ASSERT_NO_FATAL_FAILURE(start_listening(recorder, heard_path));

  Player player;
  player.play(recording, 3.0);
  EXPECT_EQ(player.state(), PlayerState::playing);
  EXPECT_DOUBLE_EQ(player.duration(), TONE_SECONDS);
  ASSERT_TRUE(wait_for([&] { return player.position() >= 3.5; })) << "position stuck at " << player.position();
  player.pause();
  EXPECT_EQ(player.state(), PlayerState::paused);
  const double paused_at = player.position();
  // The margins are for the output's and the capture's buffers, generous for a busy machine.
  std::this_thread::sleep_for(800ms);
  const double quiet_from = recorder.elapsed();
  std::this_thread::sleep_for(1000ms);
  const double quiet_to = recorder.elapsed();
  EXPECT_DOUBLE_EQ(player.position(), paused_at) << "the position moved while paused";
  player.resume();
  EXPECT_EQ(player.state(), PlayerState::playing);
  ASSERT_TRUE(wait_for([&] { return player.position() >= paused_at + 0.8; }));
  player.stop();
  expect_idle(player);
  std::this_thread::sleep_for(800ms);
  const double stopped_from = recorder.elapsed();
  std::this_thread::sleep_for(1000ms);
  const double stopped_to = recorder.elapsed();
  ASSERT_TRUE(recorder.stop().has_value());
  EXPECT_FALSE(recorder.error().has_value());

  const std::vector<Window> windows = analyse(read_samples(heard_path), SAMPLE_RATE);
  std::vector<Window> loud;
  std::map<int, int> loud_seconds;
  for (const Window& w : windows) {
    if (w.rms < LOUD) continue;
    loud.push_back(w);
    ++loud_seconds[w.second];
  }
  // What was heard, for a failure's message: each second of the capture, and the seconds of the recording in it.
  std::string heard = "pause " + std::to_string(quiet_from) + ".." + std::to_string(quiet_to) + ", stop " +
                      std::to_string(stopped_from) + ".." + std::to_string(stopped_to) + "; heard:";
  for (const Window& w : loud) heard += " " + std::to_string(std::lround(w.start * 100) / 100.0).substr(0, 5) + "s:" +
                                       std::to_string(w.second);
  SCOPED_TRACE(heard);
  ASSERT_FALSE(loud.empty()) << "nothing was heard";
  EXPECT_EQ(loud.front().second, 3) << "the first sound heard is not second 3 of the recording";
  for (const auto& [k, count] : loud_seconds) EXPECT_GE(k, 3) << count << " windows of second " << k << " heard";
  const auto loud_between = [&](double from, double to) {
    return std::count_if(loud.begin(), loud.end(), [&](const Window& w) { return w.start >= from && w.start < to; });
  };
  EXPECT_GT(loud_between(0, quiet_from), 0) << "nothing heard before the pause";
  EXPECT_GT(loud_between(quiet_to, stopped_from), 0) << "nothing heard after resuming";
  const auto resumed = std::find_if(loud.begin(), loud.end(), [&](const Window& w) { return w.start >= quiet_to; });
  if (resumed != loud.end()) {
    // Where the pause was, or the next second when the window straddles the change.
    const int paused_second = static_cast<int>(paused_at);
    EXPECT_GE(resumed->second, paused_second) << "resuming did not go on from " << paused_at << " s";
    EXPECT_LE(resumed->second, paused_second + 1) << "resuming did not go on from " << paused_at << " s";
  }
  for (const Window& w : windows) {
    const bool paused = w.start >= quiet_from && w.start + 0.064 <= quiet_to;
    const bool stopped = w.start >= stopped_from && w.start + 0.064 <= stopped_to;
    if (paused || stopped) {
      EXPECT_LT(w.rms, QUIET) << (paused ? "sound while paused" : "sound after stop") << " at " << w.start << " s";
    }
  }
}

// The output holds what it was handed until it has played it, and closing it drops the rest: so a player that
// closed it before it had played out goes idle with the end of the sound cut off. Every sound heard here was
// played before the player went idle. The waits are for events, with deadlines for a slow, busy machine.
TEST(RealPlayback, TheLastSecondIsHeardToItsEndThenThePlayerIsIdle) {
  SKIP_WITHOUT_PULSEAUDIO();
  TempDir dir;
  const auto recording = write_tones(dir);
  const auto silence = dir / "silence.wav";
  write_file(silence, wav_bytes(std::string(std::size_t{2} * SAMPLE_RATE * 60, '\0')));
  // Through the sound server, and through PortAudio (the output without one); from `from_end` seconds before the
  // end of the recording: longer than the sound server's output holds, and shorter.
  struct Case {
    const char* output;
    std::shared_ptr<AudioSink> sink;
    double from_end;
  };
  for (const Case& c : {Case{"sound server", system_audio_sink(), 0.5}, Case{"sound server", system_audio_sink(), 0.15},
                        Case{"PortAudio", portaudio_sink(), 0.5}}) {
    const double from_end = c.from_end;
    SCOPED_TRACE(std::string(c.output) + ", the last " + std::to_string(from_end) + " s");
    Recorder recorder;
    const auto heard_path = dir / "heard.wav";
    std::filesystem::remove(heard_path);
    ASSERT_NO_FATAL_FAILURE(start_listening(recorder, heard_path));

    // An idle null sink gives its monitor nothing, and the first few hundredths of a second after it wakes are
    // not captured: silence played by another stream keeps it awake, so the capture runs before the sound starts.
    Player waker;
    waker.play(silence, 0.0);
    ASSERT_TRUE(wait_for([&] { return recorder.elapsed() >= 0.3; }, 30s)) << "the capture never started";
    Player player(c.sink);
    player.play(recording, TONE_SECONDS - from_end);
    EXPECT_TRUE(wait_for([&] { return player.state() == PlayerState::idle; }, 30s)) << "still playing after the end";
    expect_idle(player);
    // The capture runs behind what is played by its own buffering; two seconds more of it hold whatever the
    // output played before it closed.
    const double idle_at = recorder.elapsed();
    EXPECT_TRUE(wait_for([&] { return recorder.elapsed() >= idle_at + 2.0; }, 30s)) << "the capture stalled";
    ASSERT_TRUE(recorder.stop().has_value());

    const std::vector<std::int16_t> heard = read_samples(heard_path);
    SCOPED_TRACE("captured " + std::to_string(heard.size() / double(SAMPLE_RATE)) + " s");
    for (const Window& w : analyse(heard, SAMPLE_RATE)) {
      if (w.rms >= LOUD) {
        EXPECT_EQ(w.second, TONE_SECONDS - 1) << "at " << w.start << " s";
      }
    }
    // How long it sounded, in steps of 10 ms: all of it, none cut off when the output closed, nothing twice.
    int loud_steps = 0;
    for (std::size_t at = 0; at + 160 <= heard.size(); at += 160) {
      double sum = 0;
      for (std::size_t i = at; i < at + 160; ++i) sum += double(heard[i]) * heard[i];
      loud_steps += std::sqrt(sum / 160) >= LOUD;
    }
    const int expected = static_cast<int>(std::lround(from_end * 100));
    EXPECT_GE(loud_steps, expected - 5) << "heard " << loud_steps * 10 << " ms of " << expected * 10;
    EXPECT_LE(loud_steps, expected + 5) << "heard " << loud_steps * 10 << " ms of " << expected * 10;
  }
}

}  // namespace
}  // namespace qvlf
