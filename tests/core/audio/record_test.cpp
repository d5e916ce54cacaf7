/*
 * Drives a Recorder from start to stop and checks the WAV file it leaves on disk after each step.
 * Most tests use a fake audio source that only notes what was opened and closed, and push sample
 * blocks into the recorder by hand, so level, elapsed time and file bytes follow exactly from the
 * input. One test feeds blocks from a second thread instead, to exercise stop against a block in
 * flight. The file is decoded by a small independent reader here, so an error shared by the
 * product's writer and reader would still show. The last tests build WAV files by hand for
 * wav_duration and probe the size limit of WavWriter.
 */
#include "core/audio/record.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/wav.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Stands in for the audio library: the test feeds blocks through Recorder::_on_audio itself.
struct FakeSource : AudioSource {
  // Destroying the stream is how a source learns that the recorder let go of its input, so the
  // destructor is the place to count closes.
  struct Stream : InputStream {
    // Points at the counter in the FakeSource that made the stream, so that source has to outlive
    // it.
    int* closed;
    explicit Stream(int* c) : closed(c) {}
    ~Stream() override { ++*closed; }
  };
  // While this is set, ready() throws with the text appended; a test resets the optional to make
  // the source usable again.
  std::optional<std::string> ready_failure;
  std::optional<std::string> open_failure;
  // Empty before any open, and also after an open that was given no index, so opens is what tells
  // the two apart.
  std::optional<int> opened_device;
  std::vector<std::string> opened_sources;
  int opened_rate = 0;
  int opens = 0;
  int closed = 0;

  void ready() override {
    // Thrown before open is ever reached, which lets a test tell a missing library from an input
    // that fails to open.
    if (ready_failure) throw RecorderError("Audio support is unavailable: " + *ready_failure);
  }
  std::unique_ptr<InputStream> open(std::optional<int> device, int rate, Recorder&) override {
    if (open_failure) throw RecorderError(*open_failure);
    opened_device = device;
    opened_rate = rate;
    ++opens;
    return std::make_unique<Stream>(&closed);
  }
  std::unique_ptr<InputStream> open_sources(const std::vector<std::string>& sources, int rate, Recorder&) override {
    // Fails before anything is recorded, so opens counts successful opens only, whichever of the
    // two ways was used.
    if (open_failure) throw RecorderError(*open_failure);
    opened_sources = sources;
    opened_rate = rate;
    ++opens;
    return std::make_unique<Stream>(&closed);
  }
};

// The file exactly as it lies on disk, read without the product's own reader.
struct WavFile {
  std::string bytes;
  // Offset of the first sample. Every size below is derived from it, so it must be right before
  // data_size() or samples() is called.
  std::size_t header = WAV_HEADER_BYTES;  // WAV_CALL_HEADER_BYTES for a call's file
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    // Builds the little-endian value from its highest byte down: 80 3E 00 00 gives 0x3E80, which
    // is 16000. at() throws on a file too short to hold the field, so a missing header fails the
    // test instead of reading past the end.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return v;
  }
  std::uint32_t riff_size() const { return u32(4); }
  // The data chunk's size field is the last four header bytes, directly before the samples, in
  // both header layouts.
  std::uint32_t data_size() const { return u32(header - 4); }
  std::vector<std::int16_t> samples() const {
    // Needs a file at least as long as its header, since the subtraction is unsigned. Half a
    // sample at the end is dropped by the division.
    std::vector<std::int16_t> out((bytes.size() - header) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto lo = static_cast<unsigned char>(bytes[header + 2 * i]);
      const auto hi = static_cast<unsigned char>(bytes[header + 1 + 2 * i]);
      // The cast brings back the sign: bytes FF FF make 65535, which becomes -1.
      out[i] = static_cast<std::int16_t>(lo | (hi << 8));
    }
    return out;
  }
};
// Reads the whole file and picks the header length by looking for the call chunk's id at offset
// 36, where a plain file has its "data" id.
WavFile wav_at(const std::filesystem::path& path) {
  WavFile wav{read_file(path)};
  // The length is tested first because compare() throws when offset 36 lies past the end, as it
  // does for a file that is still empty.
  if (wav.bytes.size() >= WAV_CALL_HEADER_BYTES && wav.bytes.compare(36, 4, CALL_SIDES_CHUNK) == 0)
    wav.header = WAV_CALL_HEADER_BYTES;
  return wav;
}

// Gives each test an idle recorder on a fake source and a path in a folder that start has to
// create itself.
class RecorderTest : public ::testing::Test {
 protected:
  // Declared before the recorder, which is built from it. Members are destroyed in reverse, so the
  // recorder drops its stream while the close counter still exists.
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  Recorder recorder{SAMPLE_RATE, source};
  TempDir dir;
  std::filesystem::path path = dir / "Recordings" / "meeting.wav";

  void feed(const std::vector<float>& block, int channels = 1) {
    // The recorder takes frames, not samples: six floats with two channels are passed as 3
    // interleaved frames.
    recorder._on_audio(block.data(), block.size() / static_cast<std::size_t>(channels), channels);
  }
};

TEST_F(RecorderTest, StartCreatesTheFolderAndAnEmptyFileAndOpensTheGivenInput) {
  const RecordingHandle handle = recorder.start(path, 3, "BlackHole 2ch", true);
  EXPECT_TRUE(recorder.recording());
  EXPECT_EQ(handle.path, path);
  EXPECT_EQ(handle.device_name, "BlackHole 2ch");
  EXPECT_TRUE(handle.captured_system_audio);
  // The time differs on each run, so only a lower bound can be checked.
  EXPECT_GT(handle.started_at, 1.7e9);
  EXPECT_EQ(source->opened_device, 3);
  EXPECT_EQ(source->opened_rate, SAMPLE_RATE);
  EXPECT_EQ(recorder.handle()->path, path);
  // Nothing is written before the first block.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(RecorderTest, AListedInputOpensBySourcesOrByIndexAndNamesTheRecording) {
  struct Case {
    const char* what;
    Device device;
    std::optional<int> want_index;
    std::vector<std::string> want_sources;
    bool both_sides;
  };
  // The monitor case has index 2 and still expects no index, so a named source wins over the
  // index. Only the input with both a microphone and a monitor counts as having captured system
  // audio.
  const Case cases[] = {
      {"the combined input mixes the microphone and the monitor",
       {.index = -1, .name = "Microphone and computer sound", .source = "mic", .monitor_source = "out.monitor"},
       std::nullopt, {"mic", "out.monitor"}, true},
      {"a monitor alone", {.index = 2, .name = "Monitor of Speakers", .source = "out.monitor", .is_monitor = true},
       std::nullopt, {"out.monitor"}, false},
      {"a PortAudio input by its index", {.index = 4, .name = "pulse"}, 4, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With the old file still there, the next start would move on to a numbered name.
    std::filesystem::remove(path);
    // An open sets only the fields of the way it was called, so a value from the previous case
    // would survive and spoil the comparison.
    source->opened_device.reset();
    source->opened_sources.clear();
    const RecordingHandle handle = recorder.start(path, c.device);
    EXPECT_EQ(source->opened_device, c.want_index);
    EXPECT_EQ(source->opened_sources, c.want_sources);
    EXPECT_EQ(handle.device_name, c.device.name);
    EXPECT_EQ(handle.captured_system_audio, c.both_sides);
    recorder.stop();
  }
}

// An import may take a recording's name between the moment it is chosen and the moment the file is made; the
// import must survive, and the recording goes to the next free name.
TEST_F(RecorderTest, ANameTakenMeanwhileIsNeverOverwrittenTheNextFreeOneIsUsed) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "an imported recording");
  write_file(dir / "Recordings" / "meeting (2).wav", "another one");
  const RecordingHandle handle = recorder.start(path);
  EXPECT_EQ(handle.path, dir / "Recordings" / "meeting (3).wav");
  EXPECT_EQ(recorder.handle()->path, handle.path);
  feed(std::vector<float>(1600, 0.25f));
  recorder.stop();
  EXPECT_EQ(read_file(path), "an imported recording");
  EXPECT_EQ(read_file(dir / "Recordings" / "meeting (2).wav"), "another one");
  // 1600 mono samples of 2 bytes each.
  EXPECT_EQ(wav_at(handle.path).data_size(), 3200u);

  // A failed start reports the empty file it left, so the caller can remove it.
  source->open_failure = "Device unavailable";
  try {
    // By now the plain name, (2) and (3) are all taken, so this attempt creates (4) before the
    // input refuses to open.
    recorder.start(path);
    FAIL() << "start must raise";
  } catch (const RecorderError& e) {
    EXPECT_EQ(e.file, dir / "Recordings" / "meeting (4).wav");
    EXPECT_EQ(std::filesystem::file_size(e.file), 44u);
  }
}

TEST_F(RecorderTest, AnInputThatWentAwayIsReportedUntilTheNextStart) {
  recorder.start(path);
  feed(std::vector<float>(1600, 0.25f));
  EXPECT_FALSE(recorder.input_gone());
  recorder._on_input_gone();
  EXPECT_TRUE(recorder.input_gone());
  EXPECT_TRUE(recorder.recording()) << "the owner stops it";
  recorder.stop();
  // The flag outlives stop, so the owner can still ask why the recording ended; only the next
  // start clears it.
  EXPECT_TRUE(recorder.input_gone());
  std::filesystem::remove(path);
  recorder.start(path);
  EXPECT_FALSE(recorder.input_gone());
}

TEST_F(RecorderTest, ConvertsSamplesByClippingScalingAndTruncating) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case { float in; std::int16_t out; };
  // Values are clipped to the range -1 to 1, multiplied by 32767 and cut toward zero: -0.5 gives
  // -16383.5 and is stored as -16383. The float nearest to 1/32767 is slightly too small, so its
  // product stays just under 1 and becomes 0; multiplying in single precision would round it up to
  // 1. NaN becomes 0, and the lowest value stored is -32767, never -32768.
  const Case cases[] = {
      {1.0f, 32767}, {1.5f, 32767}, {-1.0f, -32767}, {-0.5f, -16383}, {0.25f, 8191},
      {-1.5f, -32767}, {0.0f, 0}, {-0.0f, 0}, {0.99999f, 32766}, {1.0f / 32767.0f, 0},
      {std::nanf(""), 0}, {inf, 32767}, {-inf, -32767},
  };
  std::vector<float> block;
  for (const Case& c : cases) block.push_back(c.in);
  recorder.start(path);
  feed(block);
  const std::vector<std::int16_t> samples = wav_at(path).samples();
  ASSERT_EQ(samples.size(), std::size(cases));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(cases[i].in);
    EXPECT_EQ(samples[i], cases[i].out);
  }
  // Odd input such as NaN or infinity is converted, not reported as an error.
  EXPECT_FALSE(recorder.error().has_value());
}

TEST_F(RecorderTest, LevelIsNineTimesTheRawRootMeanSquareCappedAtOne) {
  struct Case { const char* name; std::vector<float> block; double want; };
  // Constant 0.05 has a root mean square of 0.05, and nine times that is 0.45. From 1/9 upward the
  // result is capped at 1. A block without frames sets the level to 0 rather than keeping the
  // previous one, and must not divide by its zero length.
  const Case cases[] = {
      {"constant 0.05", std::vector<float>(1600, 0.05f), 0.45},
      {"alternating sign", {0.1f, -0.1f, 0.1f, -0.1f}, 0.9},
      {"rms exactly 1/9", std::vector<float>(100, 1.0f / 9.0f), 1.0},
      {"loud", std::vector<float>(100, 0.5f), 1.0},
      {"silence", std::vector<float>(100, 0.0f), 0.0},
      {"samples beyond full scale count before clipping", {1.5f, -1.5f}, 1.0},
      {"NaN is silence", {std::nanf(""), std::nanf("")}, 0.0},
      {"an infinity is full", {std::numeric_limits<float>::infinity(), 0.0f}, 1.0},
      {"no frames", {}, 0.0},
  };
  recorder.start(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed({0.3f});  // a non-zero level first, so each case must set its own
    feed(c.block);
    EXPECT_NEAR(recorder.level(), c.want, 1e-6);
  }
  recorder.stop();
  EXPECT_EQ(recorder.level(), 0.0);
}

TEST_F(RecorderTest, StereoBlocksContributeTheirFirstChannelOnly) {
  recorder.start(path);
  // Three frames. The second channel is at or near full scale, so any leak of it into the samples
  // or the level would be obvious.
  feed({0.05f, -1.0f, -0.1f, 1.0f, 0.0f, 1.0f}, 2);
  EXPECT_EQ(wav_at(path).samples(), (std::vector<std::int16_t>{1638, -3276, 0}));
  // The mean is taken over the three first-channel values 0.05, -0.1 and 0, whose squares are
  // 0.0025, 0.01 and 0.
  EXPECT_NEAR(recorder.level(), 9.0 * std::sqrt((0.0025 + 0.01) / 3.0), 1e-6);
  EXPECT_DOUBLE_EQ(recorder.elapsed(), 3.0 / SAMPLE_RATE);
}

// 48000 frames, whatever the block sizes (including blocks larger than the conversion buffer): 3 s of audio,
// and a header that counts exactly what the file holds after every block.
TEST_F(RecorderTest, HeaderCountsEveryBlockAsItArrives) {
  // Each list of blocks adds up to 48000 frames, so the checks after the loop hold for all cases
  // alike.
  struct Case { const char* name; std::vector<std::size_t> blocks; };
  const Case cases[] = {
      {"30 blocks of 1600", std::vector<std::size_t>(30, 1600)},
      {"uneven blocks", {512, 1, 0, 7000, 16384, 16385, 7718}},
      {"one block of 3 s", {48000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);  // each case records the file anew
    recorder.start(path);
    std::size_t written = 0;
    for (std::size_t frames : c.blocks) {
      std::vector<float> block(frames);
      // The ramp runs on across block borders, so a sample lost or repeated where two blocks meet
      // shifts all that follow.
      for (std::size_t i = 0; i < frames; ++i) block[i] = static_cast<float>((written + i) % 1000) / 1000.0f;
      feed(block);
      written += frames;
      const WavFile wav = wav_at(path);
      ASSERT_EQ(wav.bytes.size(), 44 + 2 * written);
      ASSERT_EQ(wav.data_size(), 2 * written);
      // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, plus the audio.
      ASSERT_EQ(wav.riff_size(), 36 + 2 * written);
    }
    EXPECT_DOUBLE_EQ(recorder.elapsed(), 3.0);
    recorder.stop();
    const WavFile wav = wav_at(path);
    ASSERT_EQ(wav.bytes.size(), 96044u);
    EXPECT_EQ(wav.bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.riff_size(), 96036u);
    EXPECT_EQ(wav.bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.u32(16), 16u);
    // One read covers two 16-bit fields: the format tag in the low half and the channel count in
    // the high half.
    EXPECT_EQ(wav.u32(20), 1u | (1u << 16));  // PCM, one channel
    EXPECT_EQ(wav.u32(24), 16000u);
    EXPECT_EQ(wav.u32(28), 32000u);
    EXPECT_EQ(wav.u32(32), 2u | (16u << 16));  // 2 bytes per frame, 16 bits per sample
    EXPECT_EQ(wav.bytes.substr(36, 4), "data");
    EXPECT_EQ(wav.data_size(), 96000u);
    const std::vector<std::int16_t> samples = wav.samples();
    // The step of 997 shares no factor with the ramp's period of 1000, so each sample checked has
    // another ramp value: 0, 997, 994 and so on.
    for (std::size_t i = 0; i < samples.size(); i += 997)
      ASSERT_EQ(samples[i], static_cast<std::int16_t>(static_cast<float>(i % 1000) / 1000.0f * 32767.0)) << i;
    EXPECT_DOUBLE_EQ(wav_duration(path), 3.0);
    EXPECT_DOUBLE_EQ(recorder.elapsed(), 3.0) << "elapsed keeps the last recording's value after stop";
  }
}

// The combined input keeps the sides apart: two channels, the microphone first, valid after every block.
TEST_F(RecorderTest, TheCombinedInputRecordsTwoChannelsTheMicrophoneFirst) {
  const Device both{.index = -1, .name = "Microphone and computer sound", .source = "mic", .monitor_source = "out.m"};
  recorder.start(path, both);
  EXPECT_EQ(recorder.channels(), CALL_CHANNELS);
  std::size_t written = 0;
  // Uneven blocks, one larger than the conversion buffer, each frame (mic, computer) distinct.
  for (const std::size_t frames : {1u, 320u, 0u, 5000u, 777u}) {
    std::vector<float> block(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      // The microphone side is zero or positive with a period of 500, the computer side zero or
      // negative with a period of 300. Swapped or mixed channels therefore show up as a wrong sign
      // or value.
      block[2 * i] = static_cast<float>((written + i) % 500) / 1000.0f;
      block[2 * i + 1] = -static_cast<float>((written + i) % 300) / 1000.0f;
    }
    feed(block, 2);
    written += frames;
    const WavFile wav = wav_at(path);
    if (written == 0) continue;
    // The header marks the two channels as the call's sides from the first block on.
    ASSERT_TRUE(read_wav_header(path).call_sides);
    // A frame is 4 bytes here, two channels of 2 bytes each.
    ASSERT_EQ(wav.bytes.size(), WAV_CALL_HEADER_BYTES + 4 * written);
    ASSERT_EQ(wav.data_size(), 4 * written) << "the header counts every whole frame as it arrives";
    ASSERT_EQ(wav.riff_size(), WAV_CALL_HEADER_BYTES - 8 + 4 * written);
  }
  EXPECT_DOUBLE_EQ(recorder.elapsed(), static_cast<double>(written) / SAMPLE_RATE);
  recorder.stop();
  const WavFile wav = wav_at(path);
  EXPECT_EQ(wav.u32(20), 1u | (2u << 16));  // PCM, two channels
  EXPECT_EQ(wav.u32(24), 16000u);
  // Bytes per second: 16000 frames of 4 bytes.
  EXPECT_EQ(wav.u32(28), 64000u);
  EXPECT_EQ(wav.u32(32), 4u | (16u << 16));  // 4 bytes per frame, 16 bits per sample
  const std::vector<std::int16_t> samples = wav.samples();
  ASSERT_EQ(samples.size(), 2 * written);
  for (std::size_t i = 0; i < written; i += 97) {
    ASSERT_EQ(samples[2 * i], static_cast<std::int16_t>(static_cast<float>(i % 500) / 1000.0f * 32767.0)) << i;
    ASSERT_EQ(samples[2 * i + 1], static_cast<std::int16_t>(-static_cast<float>(i % 300) / 1000.0f * 32767.0)) << i;
  }
  EXPECT_DOUBLE_EQ(wav_duration(path), static_cast<double>(written) / SAMPLE_RATE);
}

TEST_F(RecorderTest, TwoChannelLevelIsTheLouderSideAndAMonoBlockLeavesTheSecondSilent) {
  const Device both{.index = -1, .name = "Microphone and computer sound", .source = "mic", .monitor_source = "out.m"};
  recorder.start(path, both);
  struct Case {
    const char* what;
    std::vector<float> block;
    int channels;
    double level;
  };
  // The level is worked out per side and the larger one wins, not an average: in the first case
  // the microphone's 0.1 gives 0.9 while the computer side stays far lower. The mono block gives 9
  // * 0.04 = 0.36 from its only channel.
  const Case cases[] = {
      {"the microphone louder", {0.1f, 0.02f, -0.1f, 0.0f}, 2, 0.9},
      {"the computer louder", {0.01f, 0.05f, 0.0f, -0.05f}, 2, 0.45},
      {"a mono block", {0.04f, -0.04f}, 1, 0.36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    feed(c.block, c.channels);
    EXPECT_NEAR(recorder.level(), c.level, 1e-6);
  }
  const std::vector<std::int16_t> samples = wav_at(path).samples();
  // Three blocks of 2 frames with 2 channels. The mono block still takes up whole frames, its
  // second channel filled with zeros, or all later frames would be out of step.
  ASSERT_EQ(samples.size(), 12u);
  EXPECT_EQ(std::vector<std::int16_t>(samples.end() - 4, samples.end()),
            (std::vector<std::int16_t>{1310, 0, -1310, 0}));
}

TEST_F(RecorderTest, StopBeforeAnyBlockLeavesAnEmptyWavFile) {
  recorder.start(path);
  // Start leaves a file of 0 bytes, so with no block fed it is stop that has to put the 44-byte
  // header there.
  ASSERT_TRUE(recorder.stop().has_value());
  const WavFile wav = wav_at(path);
  EXPECT_EQ(wav.bytes.size(), 44u);
  EXPECT_EQ(wav.data_size(), 0u);
  EXPECT_EQ(wav.riff_size(), 36u);
  EXPECT_EQ(wav_duration(path), 0.0);
  EXPECT_EQ(source->closed, 1);
}

TEST_F(RecorderTest, StopIsIdempotentAndLateBlocksAreDropped) {
  EXPECT_FALSE(recorder.stop().has_value()) << "nothing was recording";
  recorder.start(path, std::nullopt, "Mic");
  feed(std::vector<float>(1600, 0.2f));
  const std::optional<RecordingHandle> first = recorder.stop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->device_name, "Mic");
  EXPECT_FALSE(recorder.recording());
  EXPECT_FALSE(recorder.handle().has_value());

  const std::string before = read_file(path);
  feed(std::vector<float>(1600, 0.9f));  // a block that was in flight when stop took the file
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(recorder.error().has_value());
  // The late block changes neither file nor counters: elapsed stays at 1600 / 16000 = 0.1 s, while
  // the level has gone back to 0.
  EXPECT_DOUBLE_EQ(recorder.elapsed(), 0.1);
  EXPECT_EQ(recorder.level(), 0.0);

  // A second stop returns nothing and must not touch the file or close the stream again, as the
  // count of 1 below confirms.
  EXPECT_FALSE(recorder.stop().has_value());
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(source->closed, 1);
}

TEST_F(RecorderTest, StartWhileRecordingIsRefusedAndLeavesTheRecordingAlone) {
  recorder.start(path, 1, "Mic");
  feed(std::vector<float>(160, 0.2f));
  try {
    recorder.start(dir / "other.wav");
    FAIL() << "a second start must raise";
  } catch (const RecorderError& e) {
    EXPECT_STREQ(e.what(), "Already recording.");
  }
  // The refusal comes before any file is created, so the rejected call leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(dir / "other.wav"));
  feed(std::vector<float>(160, 0.2f));
  EXPECT_TRUE(recorder.recording());
  EXPECT_EQ(recorder.handle()->device_name, "Mic");
  EXPECT_EQ(source->opens, 1);
  // Blocks from before and after the refused start are both there: 2 * 160 samples * 2 bytes.
  EXPECT_EQ(wav_at(path).data_size(), 640u);
}

TEST_F(RecorderTest, NextStartBeginsAFreshRecording) {
  recorder.start(path);
  feed(std::vector<float>(1600, 0.2f));
  recorder.stop();
  const auto second = dir / "second.wav";
  recorder.start(second);
  // Elapsed time outlives stop, so start itself has to reset it, before the first block arrives.
  EXPECT_EQ(recorder.elapsed(), 0.0);
  EXPECT_EQ(recorder.level(), 0.0);
  feed(std::vector<float>(800, 0.2f));
  recorder.stop();
  EXPECT_DOUBLE_EQ(wav_duration(path), 0.1);
  EXPECT_DOUBLE_EQ(wav_duration(second), 0.05);
}

TEST_F(RecorderTest, UnavailableAudioLibraryRefusesToStart) {
  source->ready_failure = "no host API";
  try {
    recorder.start(path);
    FAIL() << "start must raise";
  } catch (const RecorderError& e) {
    EXPECT_STREQ(e.what(), "Audio support is unavailable: no host API");
  }
  EXPECT_FALSE(recorder.recording());
  // The library is asked before the file is made; in the other order each failed attempt would
  // leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RecorderTest, InputThatCannotOpenLeavesAnEmptyWavAndAnIdleRecorder) {
  source->open_failure = "Device unavailable";
  try {
    recorder.start(path);
    FAIL() << "start must raise";
  } catch (const RecorderError& e) {
    EXPECT_STREQ(e.what(), "Device unavailable");
  }
  EXPECT_FALSE(recorder.recording());
  EXPECT_FALSE(recorder.handle().has_value());
  EXPECT_EQ(wav_at(path).bytes.size(), 44u);
  EXPECT_EQ(wav_at(path).data_size(), 0u);
  feed(std::vector<float>(160, 0.2f));  // a stray block finds no file
  EXPECT_EQ(wav_at(path).bytes.size(), 44u);

  source->open_failure.reset();
  // The empty file from the failed attempt still holds the name, so this recording goes to the
  // next free one.
  recorder.start(path);
  EXPECT_TRUE(recorder.recording());
}

TEST_F(RecorderTest, FolderOrFileThatCannotBeCreatedRefusesToStart) {
  write_file(dir / "plain", "not a folder");
  std::filesystem::create_directories(dir / "a-folder.wav");
  struct Case { const char* name; std::filesystem::path path; const char* message_start; };
  // A regular file cannot contain folders, so the first case fails at the folder step. In the
  // second the name belongs to a folder, which is an error and not a taken name to be stepped
  // over.
  const Case cases[] = {
      {"folder under a file", dir / "plain" / "Recordings" / "m.wav", "Could not create the folder "},
      {"path is a folder", dir / "a-folder.wav", "Could not create the recording "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      recorder.start(c.path);
      FAIL() << "start must raise";
    } catch (const RecorderError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the message varies with the path and the system.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
    EXPECT_FALSE(recorder.recording());
    // Folder and file come before the input, so a path that cannot be used never opens a device.
    EXPECT_EQ(source->opens, 0);
  }
}

// /dev/full refuses every write with "no space left", as a full disk would.
TEST_F(RecorderTest, FailingWriteIsReportedAndRecordingGoesOn) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Start succeeds because it writes nothing yet; the first block is what meets the full device.
  recorder.start("/dev/full");
  feed(std::vector<float>(1600, 0.3f));
  ASSERT_TRUE(recorder.error().has_value());
  EXPECT_EQ(*recorder.error(), "Could not write the recording: No space left on device");
  EXPECT_EQ(recorder.elapsed(), 0.0) << "nothing was written, so nothing is counted";
  EXPECT_EQ(recorder.level(), 0.0);
  feed(std::vector<float>(1600, 0.3f));
  EXPECT_TRUE(recorder.recording());
  EXPECT_TRUE(recorder.error().has_value());
  recorder.stop();  // the failing close is swallowed

  recorder.start(path);
  EXPECT_FALSE(recorder.error().has_value()) << "a new recording starts without the old error";
}

// A disk that fills up in the middle of a block and later has room again, made with the file-size limit.
TEST_F(RecorderTest, BlockCutShortByAFullDiskIsNotCountedAndTheNextOneWritesOverIt) {
  struct rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
  // the write fails with an ordinary error that the recorder can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  recorder.start(path);
  std::vector<float> first(1600), second(1600), third(1600);
  for (std::size_t i = 0; i < 1600; ++i) {
    first[i] = 0.1f;
    second[i] = 0.5f;
    third[i] = -0.25f;
  }
  feed(first);
  struct rlimit tight = saved;
  // The limit is 4244 bytes. The second block needs bytes 3244 to 6444, so 1000 of its 3200 bytes
  // fit, which is 500 samples.
  tight.rlim_cur = 44 + 3200 + 1000;  // room for part of the next block only
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  feed(second);
  // Lifted before the checks, so that a failed assertion below cannot leave the limit in force for
  // later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(recorder.error().has_value());
  EXPECT_EQ(*recorder.error(), "Could not write the recording: File too large");
  EXPECT_DOUBLE_EQ(recorder.elapsed(), 0.1);
  WavFile wav = wav_at(path);
  EXPECT_EQ(wav.bytes.size(), 44u + 3200 + 1000) << "part of the block reached the file";
  EXPECT_EQ(wav.data_size(), 3200u) << "but the header does not count it";
  EXPECT_EQ(wav.riff_size(), 3236u);

  // Has to be written from offset 44 + 3200 = 3244, over the 1000 leftover bytes. Appending at the
  // end of the file would keep that fragment and shift the audio.
  feed(third);
  recorder.stop();
  wav = wav_at(path);
  ASSERT_EQ(wav.bytes.size(), 44u + 6400);
  EXPECT_EQ(wav.data_size(), 6400u);
  const std::vector<std::int16_t> samples = wav.samples();
  // The last sample of the first block, 0.1 * 32767 cut to 3276; the next index already holds the
  // third block.
  EXPECT_EQ(samples[1599], 3276);
  EXPECT_EQ(samples[1600], -8191) << "the next block starts where the counted audio ends";
  EXPECT_EQ(samples[3199], -8191);
  EXPECT_DOUBLE_EQ(wav_duration(path), 0.2);
}

// Like the audio library: blocks arrive on another thread until the stream is destroyed, which waits for the
// block in flight.
struct ThreadedSource : AudioSource {
  struct Stream : InputStream {
    // A jthread asks its thread to stop and joins it when destroyed, so destroying the stream
    // waits for the current _on_audio call. If the recorder destroyed it while holding a lock that
    // _on_audio needs, both would wait forever.
    std::jthread feeder;
    explicit Stream(Recorder& recorder)
        : feeder([&recorder](std::stop_token stop) {
            std::vector<float> block(160);
            for (std::size_t n = 0; !stop.stop_requested(); ++n) {
              // The value is constant within a block and moves from 0 to 0.9 from one block to the
              // next, so the level keeps changing while the test reads it.
              std::fill(block.begin(), block.end(), static_cast<float>(n % 10) / 10.0f);
              recorder._on_audio(block.data(), block.size(), 1);
            }
          }) {}
  };
  void ready() override {}
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder& recorder) override {
    return std::make_unique<Stream>(recorder);
  }
};

TEST(Recorder, StopWhileBlocksArriveOnAnotherThreadFinishesACompleteFile) {
  TempDir dir;
  Recorder recorder(SAMPLE_RATE, std::make_shared<ThreadedSource>());
  for (int round = 0; round < 3; ++round) {
    const auto path = dir / ("m" + std::to_string(round) + ".wav");
    recorder.start(path);
    double last = 0;
    // Blocks come without pauses, so 0.5 s means 8000 counted frames, or 50 blocks, not half a
    // second of waiting. A failed write would hold elapsed back, and the error check inside then
    // ends the loop.
    while (recorder.elapsed() < 0.5) {
      const double now = recorder.elapsed();
      ASSERT_GE(now, last) << "elapsed never goes back";
      last = now;
      const double level = recorder.level();
      ASSERT_TRUE(level >= 0.0 && level <= 1.0) << level;
      ASSERT_FALSE(recorder.error().has_value());
    }
    recorder.stop();
    // Read after stop, because blocks are still being counted until then. Rounding recovers the
    // whole frame count from the division by the rate.
    const long long frames = std::llround(recorder.elapsed() * SAMPLE_RATE);
    EXPECT_EQ(frames % 160, 0) << "only whole blocks are written";
    const WavFile wav = wav_at(path);
    EXPECT_EQ(wav.data_size(), wav.bytes.size() - 44);
    EXPECT_DOUBLE_EQ(wav_duration(path), recorder.elapsed());
  }
}

TEST_F(RecorderTest, DestroyingARecorderFinishesItsFile) {
  {
    Recorder scoped(SAMPLE_RATE, source);
    scoped.start(path);
    // The temporary vector lives until the end of the statement, and so for the whole call.
    scoped._on_audio(std::vector<float>(1600, 0.1f).data(), 1600, 1);
  }
  EXPECT_EQ(wav_at(path).data_size(), 3200u);
  // The fixture's own recorder shares this source but was never started, so the one close comes
  // from the scoped recorder.
  EXPECT_EQ(source->closed, 1);
}

TEST(Recorder, OtherRatesAreWrittenIntoTheHeader) {
  auto source = std::make_shared<FakeSource>();
  Recorder recorder(8000, source);
  TempDir dir;
  recorder.start(dir / "m.wav");
  EXPECT_EQ(source->opened_rate, 8000);
  std::vector<float> block(4000, 0.1f);
  recorder._on_audio(block.data(), block.size(), 1);
  // 4000 frames at 8000 per second; dividing by the default rate would give 0.25.
  EXPECT_DOUBLE_EQ(recorder.elapsed(), 0.5);
  recorder.stop();
  const WavFile wav = wav_at(dir / "m.wav");
  EXPECT_EQ(wav.u32(24), 8000u);
  EXPECT_EQ(wav.u32(28), 16000u);
  EXPECT_DOUBLE_EQ(wav_duration(dir / "m.wav"), 0.5);
}

// A WAV file built by hand: RIFF header, the given chunks in order.
std::string riff(const std::vector<std::pair<std::string, std::string>>& chunks) {
  // A braced list of chars keeps zero bytes, where a C string would end at the first one.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string body = "WAVE";
  for (const auto& [id, data] : chunks) {
    body += id + u32(static_cast<std::uint32_t>(data.size())) + data;
    // A chunk of odd length gets a padding byte that its own size field leaves out but the RIFF
    // size counts: "odd" has size 3 and takes up 12 bytes with its id and size.
    if (data.size() % 2) body += '\0';
  }
  return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}
std::string fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // Bytes per frame: 2 channels of 16 bits give 4, and the byte rate is that times the sample
  // rate.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  return u16(tag) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits);
}

TEST(WavDuration, ReadsTheHeaderAndGivesZeroForAnythingUnreadable) {
  TempDir dir;
  // 32000 bytes are 16000 mono frames of 16 bits, one second at 16 kHz.
  const std::string second_mono(32000, '\1');
  // The length 10 must be given because the literal contains zero bytes; without it the string
  // would end after its first byte. With the 16 bytes before and 14 after, the chunk is 40 bytes
  // long.
  std::string extensible = fmt(0xFFFE, 1, 16000, 16) + std::string("\x16\x00\x10\x00\x04\x00\x00\x00\x01\x00", 10) +
                           std::string(14, '\0');
  struct Case { const char* name; std::string content; double want; };
  // Duration is data bytes / bytes per frame / rate: stereo halves the frames to 8000, hence 0.5
  // s, and 8 kHz doubles the time to 2 s. The truncated file is cut at 20 bytes, after the RIFF
  // header (12) and the chunk's id and size (8), so the promised format fields are absent.
  const Case cases[] = {
      {"one second of mono", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", second_mono}}), 1.0},
      {"stereo counts frames", riff({{"fmt ", fmt(1, 2, 16000, 16)}, {"data", second_mono}}), 0.5},
      {"a rate of 0 divides by 16000", riff({{"fmt ", fmt(1, 1, 0, 16)}, {"data", second_mono}}), 1.0},
      {"8 kHz", riff({{"fmt ", fmt(1, 1, 8000, 16)}, {"data", second_mono}}), 2.0},
      {"other chunks are skipped, odd ones padded",
       riff({{"LIST", "odd"}, {"fmt ", fmt(1, 1, 16000, 16)}, {"fact", "1234"}, {"data", second_mono}}), 1.0},
      {"extensible PCM", riff({{"fmt ", extensible}, {"data", second_mono}}), 1.0},
      {"no samples", riff({{"fmt ", fmt(1, 1, 16000, 16)}, {"data", ""}}), 0.0},
      {"float samples are not accepted", riff({{"fmt ", fmt(3, 1, 16000, 32)}, {"data", second_mono}}), 0.0},
      {"no channels", riff({{"fmt ", fmt(1, 0, 16000, 16)}, {"data", second_mono}}), 0.0},
      {"data before format", riff({{"data", second_mono}, {"fmt ", fmt(1, 1, 16000, 16)}}), 0.0},
      {"no data chunk", riff({{"fmt ", fmt(1, 1, 16000, 16)}}), 0.0},
      {"truncated header", riff({{"fmt ", fmt(1, 1, 16000, 16)}}).substr(0, 20), 0.0},
      {"not a WAV file", "ID3 this is an mp3, honestly", 0.0},
      {"empty file", "", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "x.wav", c.content);
    EXPECT_DOUBLE_EQ(wav_duration(dir / "x.wav"), c.want);
  }
  // A missing file and a folder give 0 as well, so callers need not catch anything for these.
  EXPECT_EQ(wav_duration(dir / "missing.wav"), 0.0);
  EXPECT_EQ(wav_duration(dir.path()), 0.0);
}

TEST(WavWriter, RefusesDataBeyondWhatTheSizeFieldsCanCount) {
  TempDir dir;
  WavWriter writer(dir / "big.wav", 1, 2, 16000);
  const std::vector<std::byte> block(64);
  // 64 bytes are 32 frames of one 2-byte channel, which is where the final duration comes from.
  writer.write_frames(block);
  EXPECT_EQ(writer.data_bytes(), 64u);
  // Never read: the limit is checked before anything is written, so 37 hours need not exist in memory.
  EXPECT_THROW(writer.write_frames(std::span<const std::byte>(block.data(), std::size_t{0xFFFFFFFF})),
               std::length_error);
  // The refused call leaves the count alone, so close still finishes a valid file with the first
  // 64 bytes.
  EXPECT_EQ(writer.data_bytes(), 64u);
  writer.close();
  EXPECT_DOUBLE_EQ(wav_duration(dir / "big.wav"), 32.0 / 16000);
}

}  // namespace
}  // namespace qvlf
