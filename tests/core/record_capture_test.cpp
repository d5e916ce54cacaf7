// The recorder against the real audio stack, and against being killed while it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_library.h"
#include "core/devices.h"
#include "core/record.h"
#include "core/wav.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

using testing::read_file;
using testing::TempDir;

// WAV numbers are little-endian, so the loop starts at the highest byte and shifts down to the
// lowest: 80 3E 00 00 becomes 0x3E80, or 16000. at() throws when the bytes run out.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}
// Assumes a 44-byte header and mono 16-bit samples. The unsigned casts stop a byte such as 0x80
// from being sign-extended into the high half; FF FF becomes 65535 and then -1. Indexing is
// unchecked, so frame must be below (size - 44) / 2.
std::int16_t sample_at(const std::string& bytes, std::size_t frame) {
  const auto lo = static_cast<unsigned char>(bytes[44 + 2 * frame]);
  const auto hi = static_cast<unsigned char>(bytes[45 + 2 * frame]);
  return static_cast<std::int16_t>(lo | (hi << 8));
}

TEST(RealCapture, RecordsSpeechPlayedIntoTheNullSink) {
  const char* sink = std::getenv("QVLF_PULSE_SINK");
  if (!sink) GTEST_SKIP() << "no PulseAudio null sink (run under scripts/with_services.sh)";
  TempDir dir;
  const auto speech = dir / "speech.wav";
  const std::string say = "espeak-ng -w '" + speech.string() + "' 'Action item: Dana sends the budget on Friday.'";
  ASSERT_EQ(std::system(say.c_str()), 0);
  const double spoken = wav_duration(speech);
  // The spoken length is the yardstick for the recording, so a missing or nearly empty speech file
  // has to stop the test here.
  ASSERT_GT(spoken, 2.0);

  // The default input is the null sink's monitor, reached through ALSA's pulse plugin.
  const std::optional<Device> input = find_device(input_devices(), "");
  ASSERT_TRUE(input.has_value());
  Recorder recorder;
  // The test never creates "Recordings", so start has to make the folder itself.
  const auto path = dir / "Recordings" / "meeting.wav";
  recorder.start(path, input->index, input->name, input->captures_system_audio());
  const std::string play = std::string("paplay -d ") + sink + " '" + speech.string() + "'";
  // The call returns when paplay exits, so the speech has been played before the recorder is
  // stopped.
  ASSERT_EQ(std::system(play.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the tail reach the monitor
  const std::optional<RecordingHandle> handle = recorder.stop();
  ASSERT_TRUE(handle.has_value());
  // GoogleTest evaluates the streamed part only on failure, which is when error() holds a value to
  // dereference.
  EXPECT_FALSE(recorder.error().has_value()) << *recorder.error();

  const std::string bytes = read_file(path);
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 24), 16000u);
  // Both size fields must agree with the finished file. One second of audio is 32000 data bytes,
  // so the file has 32044 bytes and the RIFF field holds 32036.
  EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
  const double recorded = wav_duration(path);
  EXPECT_DOUBLE_EQ(recorder.elapsed(), recorded);
  // All of the speech, plus start-up and the tail; not many seconds of anything else.
  EXPECT_GT(recorded, spoken - 0.3);
  EXPECT_LT(recorded, spoken + 4.0);

  const std::size_t frames = (bytes.size() - 44) / 2;
  double sum = 0;
  int peak = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const int s = sample_at(bytes, i);
    // The sum is a double because two full-scale squares already overflow a 32-bit int.
    sum += double(s) * s;
    peak = std::max(peak, std::abs(s));
  }
  EXPECT_GT(peak, 3000) << "the speech should be clearly audible";
  // The average level catches a recording that is mostly silence with one loud click, which the
  // peak alone would accept. With no frames the quotient is NaN and the check fails.
  EXPECT_GT(std::sqrt(sum / frames), 300.0);
}

TEST(RealCapture, InputThatDoesNotExistLeavesAnEmptyWav) {
  if (auto failure = ensure_audio_library()) GTEST_SKIP() << "PortAudio unavailable: " << *failure;
  TempDir dir;
  Recorder recorder;
  try {
    recorder.start(dir / "m.wav", 9999, "Gone");
    FAIL() << "start must raise";
  } catch (const RecorderError& e) {
    EXPECT_STREQ(e.what(), "Invalid device");
  }
  EXPECT_FALSE(recorder.recording());
  // The failed start leaves a file with just its 44-byte header, which reads as a valid recording
  // of zero length.
  EXPECT_EQ(read_file(dir / "m.wav").size(), 44u);
  EXPECT_EQ(wav_duration(dir / "m.wav"), 0.0);
}

// Feeds the recorder itself, as fast as a pacing sleep allows.
struct GeneratedSource : AudioSource {
  // The stream does nothing: no device calls back, so the test pushes blocks through _on_audio
  // itself.
  struct Stream : InputStream {};
  void ready() override {}
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder&) override { return std::make_unique<Stream>(); }
};

// Exactly representable floats n/32768, so the expected 16-bit value is n moved one step toward zero.
int pattern_n(std::uint64_t frame) { return static_cast<int>((frame * 7919) % 65535) - 32767; }
// Frame 0 has n = -32767 and is stored as -32766. This agrees with scaling n/32768 by 32767 and
// truncating. As 7919 shares no factor with 65535, values repeat only after 65535 frames, so a
// lost or shifted block shows up.
std::int16_t pattern_pcm(std::uint64_t frame) {
  const int n = pattern_n(frame);
  return static_cast<std::int16_t>(n > 0 ? n - 1 : n < 0 ? n + 1 : 0);
}

// Cannot be mistaken for progress, because reported frame counts are multiples of 512.
constexpr std::uint64_t STARTED = ~std::uint64_t{0};

// Runs in the forked child and leaves through _exit, so it never returns into the test runner or
// destroys objects copied from the parent. Status 2 means an exception, 3 a recorder error and 4 a
// failed pipe write.
[[noreturn]] void record_until_killed(const std::filesystem::path& path, int progress_fd) {
  try {
    Recorder recorder(SAMPLE_RATE, std::make_shared<GeneratedSource>());
    recorder.start(path);
    // Tell the parent the clock starts now: a slow fork (sanitizers) must not eat the random delay.
    const std::uint64_t started = STARTED;
    if (write(progress_fd, &started, sizeof started) != sizeof started) _exit(4);
    std::vector<float> block(512);
    std::uint64_t frames = 0;
    for (;;) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(pattern_n(frames + i)) / 32768.0f;
      recorder._on_audio(block.data(), block.size(), 1);
      if (recorder.error()) _exit(3);
      frames += block.size();
      // Reported only once the append has returned: from here on the header must count these frames.
      if (write(progress_fd, &frames, sizeof frames) != sizeof frames) _exit(4);
      // The pause limits a 25 ms run to about 500 blocks, whose 8-byte reports fit in a default
      // Linux pipe although the parent reads them only after the kill.
      usleep(50);
    }
  } catch (...) {
    _exit(2);
  }
}

TEST(CrashSafety, KilledAtAnyMomentTheFileIsAValidWavHoldingAllAcknowledgedAudio) {
  constexpr int KILLS = 40;
  constexpr unsigned SEED = 20261215;
  std::mt19937 random(SEED);
  std::uniform_int_distribution<int> delay_us(0, 25'000);
  TempDir dir;
  int with_audio = 0;
  for (int kill_no = 0; kill_no < KILLS; ++kill_no) {
    SCOPED_TRACE("kill " + std::to_string(kill_no) + ", seed " + std::to_string(SEED));
    const auto path = dir / ("kill-" + std::to_string(kill_no) + ".wav");
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      record_until_killed(path, progress[1]);
    }
    // The parent must drop its copy of the write end, or the draining loop below would never see
    // end of file and would hang.
    close(progress[1]);
    std::uint64_t value = 0;
    ASSERT_EQ(read(progress[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    ASSERT_EQ(value, STARTED);
    usleep(static_cast<useconds_t>(delay_us(random)));
    // SIGKILL cannot be caught, so no handler or destructor in the child gets a chance to finish
    // the file.
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped, neither the file nor the pipe can change any more.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with status " << WEXITSTATUS(status);

    // Reports accumulate in the pipe and the last complete one is the largest; zero means that no
    // block was confirmed.
    std::uint64_t acknowledged = 0;
    while (read(progress[0], &value, sizeof value) == sizeof value) acknowledged = value;
    close(progress[0]);

    const std::string bytes = std::filesystem::exists(path) ? read_file(path) : std::string();
    if (bytes.size() < 44) {
      // Killed before the first block reached the file: nothing was promised yet.
      EXPECT_EQ(acknowledged, 0u);
      continue;
    }
    with_audio += acknowledged > 0;
    ASSERT_EQ(bytes.substr(0, 4), "RIFF");
    ASSERT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    ASSERT_EQ(bytes.substr(36, 4), "data");
    const std::uint32_t data = u32_at(bytes, 40);
    EXPECT_EQ(u32_at(bytes, 4), data + 36);
    ASSERT_LE(44u + data, bytes.size()) << "the header counts samples the file does not hold";
    // The header may count more than was confirmed, because the kill can land between the append
    // and its report. With 1024 frames confirmed, data must be at least 2048 bytes.
    ASSERT_GE(data / 2, acknowledged) << "audio that was appended before the kill is not counted";
    for (std::uint64_t frame = 0; frame < data / 2; ++frame)
      ASSERT_EQ(sample_at(bytes, frame), pattern_pcm(frame)) << "frame " << frame;
    EXPECT_DOUBLE_EQ(wav_duration(path), static_cast<double>(data / 2) / SAMPLE_RATE);
  }
  RecordProperty("kills", KILLS);
  RecordProperty("kills_after_audio", with_audio);
  // Guards the test itself: if most kills landed before any audio, the checks above would prove
  // little.
  EXPECT_GE(with_audio, KILLS / 2) << "most kills should land after audio was written";
}

}  // namespace
}  // namespace qvlf
