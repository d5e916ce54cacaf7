// The recorder against the real audio stack, and against being killed while it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <span>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_library.h"
#include "core/audio/devices.h"
#include "core/meetings.h"
#include "core/audio/record.h"
#include "core/speech/transcribe.h"
#include "core/audio/wav.h"
#include "base/log.h"
#include "support/laptop_room.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

using testing::read_file;
using testing::TempDir;

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}
std::int16_t sample_at(const std::string& bytes, std::size_t frame) {
  const auto lo = static_cast<unsigned char>(bytes[44 + 2 * frame]);
  const auto hi = static_cast<unsigned char>(bytes[45 + 2 * frame]);
  return static_cast<std::int16_t>(lo | (hi << 8));
}

// Waits for an event the audio brings; the limit only ends a test whose event never comes.
bool wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The speakers' monitor through the sound server, and PortAudio's default input (the server's default source,
// the test microphone, which hears the speakers' left channel) through ALSA's pulse plugin.
TEST(RealCapture, RecordsSpeechPlayedIntoTheNullSink) {
  const char* sink = std::getenv("QVLF_PULSE_SINK");
  if (!sink) GTEST_SKIP() << "no PulseAudio null sink (run under scripts/with_services.sh)";
  TempDir dir;
  const auto speech = dir / "speech.wav";
  const std::string say = "espeak-ng -w '" + speech.string() + "' 'Action item: Dana sends the budget on Friday.'";
  ASSERT_EQ(std::system(say.c_str()), 0);
  const double spoken = wav_duration(speech);
  ASSERT_GT(spoken, 2.0);

  const std::vector<Device> server_inputs = input_devices();
  const auto monitor = std::find_if(server_inputs.begin(), server_inputs.end(),
                                    [&](const Device& d) { return d.source == std::string(sink) + ".monitor"; });
  ASSERT_NE(monitor, server_inputs.end());
  const std::optional<Device> portaudio_default = find_device(portaudio_input_devices(), "");
  ASSERT_TRUE(portaudio_default.has_value());
  for (const Device& input : {*monitor, *portaudio_default}) {
    SCOPED_TRACE(input.name);
    Recorder recorder;
    const auto path = dir / "Recordings" / (input.source.empty() ? "portaudio.wav" : "server.wav");
    recorder.start(path, input);
    const std::string play = std::string("paplay -d ") + sink + " '" + speech.string() + "'";
    ASSERT_EQ(std::system(play.c_str()), 0);
    // paplay returns once the sink has played it all; the tail reaches the capture a little later.
    const double played_at = recorder.elapsed();
    ASSERT_TRUE(wait_until([&] { return recorder.elapsed() >= played_at + 0.3; }));
    const std::optional<RecordingHandle> handle = recorder.stop();
    ASSERT_TRUE(handle.has_value());
    EXPECT_FALSE(recorder.error().has_value()) << *recorder.error();

    const std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(u32_at(bytes, 24), 16000u);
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
      sum += double(s) * s;
      peak = std::max(peak, std::abs(s));
    }
    EXPECT_GT(peak, 3000) << "the speech should be clearly audible";
    EXPECT_GT(std::sqrt(sum / frames), 300.0);
  }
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
  EXPECT_EQ(read_file(dir / "m.wav").size(), 44u);
  EXPECT_EQ(wav_duration(dir / "m.wav"), 0.0);
}

// Feeds the recorder itself, as fast as a pacing sleep allows.
struct GeneratedSource : AudioSource {
  struct Stream : InputStream {};
  void ready() override {}
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder&) override { return std::make_unique<Stream>(); }
};

// Exactly representable floats n/32768, so the expected 16-bit value is n moved one step toward zero.
int pattern_n(std::uint64_t frame) { return static_cast<int>((frame * 7919) % 65535) - 32767; }
std::int16_t pattern_pcm(std::uint64_t frame) {
  const int n = pattern_n(frame);
  return static_cast<std::int16_t>(n > 0 ? n - 1 : n < 0 ? n + 1 : 0);
}

constexpr std::uint64_t STARTED = ~std::uint64_t{0};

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
    close(progress[1]);
    std::uint64_t value = 0;
    ASSERT_EQ(read(progress[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
    ASSERT_EQ(value, STARTED);
    usleep(static_cast<useconds_t>(delay_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own with status " << WEXITSTATUS(status);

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
    ASSERT_GE(data / 2, acknowledged) << "audio that was appended before the kill is not counted";
    for (std::uint64_t frame = 0; frame < data / 2; ++frame)
      ASSERT_EQ(sample_at(bytes, frame), pattern_pcm(frame)) << "frame " << frame;
    EXPECT_DOUBLE_EQ(wav_duration(path), static_cast<double>(data / 2) / SAMPLE_RATE);
  }
  RecordProperty("kills", KILLS);
  RecordProperty("kills_after_audio", with_audio);
  EXPECT_GE(with_audio, KILLS / 2) << "most kills should land after audio was written";
}

}  // namespace
}  // namespace qvlf

namespace qvlf {
namespace {

// The combined input on the test sound server: its microphone hears the speakers' left channel, and the
// speakers' monitor mixes left and right. A stereo sound with `mic` on the left and `computer - mic` on the
// right therefore reaches the microphone as `mic` and the computer's sound as `computer / 2`: one per side,
// from one stream, so both start at the same sample.
void write_two_sided(const std::filesystem::path& path, const std::vector<float>& mic,
                     const std::vector<float>& computer) {
  const std::size_t frames = std::max(mic.size(), computer.size());
  std::vector<std::int16_t> interleaved;
  interleaved.reserve(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float left = i < mic.size() ? mic[i] : 0.0f;
    const float right = (i < computer.size() ? computer[i] : 0.0f) - left;
    for (float v : {left, right}) interleaved.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767));
  }
  WavWriter writer(path, 2, 2, SAMPLE_RATE);
  writer.write_frames(std::as_bytes(std::span(interleaved)));
  writer.close();
}

// One channel of a 16-bit recording.
std::vector<float> read_channel(const std::filesystem::path& path, int channel, double* rate = nullptr) {
  const WavInfo info = read_pcm_wav_info(path);
  const std::string bytes = read_file(path);
  if (rate) *rate = info.frame_rate;
  std::vector<float> out;
  for (std::int64_t i = 0; i < info.frame_count; ++i) {
    const std::size_t at = info.data_offset + static_cast<std::size_t>((i * info.channels + channel) * 2);
    const auto lo = static_cast<unsigned char>(bytes[at]);
    const auto hi = static_cast<unsigned char>(bytes[at + 1]);
    out.push_back(static_cast<std::int16_t>(lo | (hi << 8)) / 32768.0f);
  }
  return out;
}

// Every channel summed, as the sides of a call were mixed before they were kept apart.
std::vector<float> read_mono(const std::filesystem::path& path, double* rate = nullptr) {
  std::vector<float> out = read_channel(path, 0, rate);
  for (int c = 1; c < read_pcm_wav_info(path).channels; ++c) {
    const std::vector<float> more = read_channel(path, c);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::clamp(out[i] + more[i], -1.0f, 1.0f);
  }
  return out;
}

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * SAMPLE_RATE)); }

std::vector<float> tone(double frequency, double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * SAMPLE_RATE));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / SAMPLE_RATE));
  return out;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::optional<Device> combined_input() {
  const std::vector<Device> inputs = input_devices();
  std::optional<Device> found = find_device(inputs, BOTH_SIDES_INPUT_NAME);
  if (found && found->name != BOTH_SIDES_INPUT_NAME) return std::nullopt;
  return found;
}

// Records `path` played into the test speakers through the combined input; returns the recording's samples.
std::vector<float> record_both_sides(const TempDir& dir, const std::filesystem::path& sound) {
  const std::optional<Device> input = combined_input();
  EXPECT_TRUE(input.has_value()) << "no combined input listed";
  if (!input) return {};
  EXPECT_EQ(input->source, std::getenv("QVLF_PULSE_MIC"));
  Recorder recorder;
  const auto path = dir / "both.wav";
  const RecordingHandle handle = recorder.start(path, *input);
  EXPECT_TRUE(handle.captured_system_audio);
  EXPECT_EQ(handle.device_name, BOTH_SIDES_INPUT_NAME);
  const std::string play = std::string("paplay -d ") + std::getenv("QVLF_PULSE_SINK") + " '" + sound.string() + "'";
  EXPECT_EQ(std::system(play.c_str()), 0);
  const double played_at = recorder.elapsed();
  EXPECT_TRUE(wait_until([&] { return recorder.elapsed() >= played_at + 0.5; })) << "the tail never arrived";
  recorder.stop();
  EXPECT_FALSE(recorder.error().has_value());
  EXPECT_FALSE(recorder.input_gone());
  return read_mono(path);
}

double power_at(const float* x, std::size_t n, double frequency) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / SAMPLE_RATE);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = x[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (n * n);
}

struct Heard {
  double from = -1, to = -1;  // seconds into the recording where the tone is at least half its amplitude
  double seconds = 0;         // how long in all
};

// 10 ms windows every 2.5 ms: a tone counts where its power is at least a quarter of its loudest.
Heard hear(const std::vector<float>& x, double frequency) {
  constexpr std::size_t N = 160, HOP = 40;
  std::vector<double> power;
  for (std::size_t at = 0; at + N <= x.size(); at += HOP) power.push_back(power_at(x.data() + at, N, frequency));
  Heard heard;
  if (power.empty()) return heard;
  const double loudest = *std::max_element(power.begin(), power.end());
  for (std::size_t k = 0; k < power.size(); ++k) {
    if (power[k] < loudest / 4) continue;
    const double at = static_cast<double>(k * HOP + N / 2) / SAMPLE_RATE;
    if (heard.from < 0) heard.from = at;
    heard.to = at;
    heard.seconds += static_cast<double>(HOP) / SAMPLE_RATE;
  }
  return heard;
}

#define SKIP_WITHOUT_TEST_SERVER()                                          \
  if (!std::getenv("QVLF_PULSE_SINK") || !std::getenv("QVLF_PULSE_MIC")) \
  GTEST_SKIP() << "no test sound server (run under scripts/with_services.sh)"

TEST(BothSides, EachSidesToneIsInTheOneFileAlignedWithTheOther) {
  SKIP_WITHOUT_TEST_SERVER();
  TempDir dir;
  constexpr double MIC_HZ = 500, COMPUTER_HZ = 1300;
  const auto sound = dir / "tones.wav";
  // A second of silence first, so both streams are flowing when the tones start together.
  write_two_sided(sound, joined({silence(1.0), tone(MIC_HZ, 1.0, 0.4f), silence(0.5)}),
                  joined({silence(1.0), tone(COMPUTER_HZ, 1.0, 0.5f), silence(0.5)}));
  const std::vector<float> recorded = record_both_sides(dir, sound);
  ASSERT_FALSE(recorded.empty());
  const Heard mic = hear(recorded, MIC_HZ);
  const Heard computer = hear(recorded, COMPUTER_HZ);
  SCOPED_TRACE("microphone tone " + std::to_string(mic.from) + ".." + std::to_string(mic.to) + " s, computer tone " +
               std::to_string(computer.from) + ".." + std::to_string(computer.to) + " s");
  ASSERT_GE(mic.from, 0) << "the microphone's tone is missing";
  ASSERT_GE(computer.from, 0) << "the computer's tone is missing";
  EXPECT_NEAR(mic.from, computer.from, 0.020) << "the sides start apart";
  EXPECT_NEAR(mic.to, computer.to, 0.020) << "the sides end apart";
  // Whole, without gaps or repeats: each tone sounds for its second.
  EXPECT_NEAR(mic.seconds, 1.0, 0.03);
  EXPECT_NEAR(computer.seconds, 1.0, 0.03);
  // Kept apart: the microphone's tone in the first channel, the computer's in the second, each alone there.
  ASSERT_EQ(read_pcm_wav_info(dir / "both.wav").channels, 2);
  const std::vector<float> first = read_channel(dir / "both.wav", 0), second = read_channel(dir / "both.wav", 1);
  const auto tone_power = [](const std::vector<float>& x, double frequency, const Heard& when) {
    const auto from = static_cast<std::size_t>(when.from * SAMPLE_RATE);
    const auto to = static_cast<std::size_t>(when.to * SAMPLE_RATE);
    return power_at(x.data() + from, to - from, frequency);
  };
  EXPECT_GT(tone_power(first, MIC_HZ, mic), 100 * tone_power(first, COMPUTER_HZ, mic));
  EXPECT_GT(tone_power(second, COMPUTER_HZ, computer), 100 * tone_power(second, MIC_HZ, computer));
}

TEST(BothSides, TheSpeechModelHearsTheSentenceOfEachSide) {
  SKIP_WITHOUT_TEST_SERVER();
  const std::filesystem::path model = testing::shared_dir() / "tiny-en-model";
  if (!std::filesystem::exists(model / "model.bin")) GTEST_SKIP() << "no shared test model";
  setenv("HF_HUB_OFFLINE", "1", 1);  // the model is on disk; nothing may be fetched
  TempDir dir;
  // espeak-ng speech the test model knows: one sentence said into the microphone, then one from the computer.
  double rate = 0;
  const std::vector<float> said_in_room = read_mono(model / "samples" / "sample_01.wav", &rate);
  const std::vector<float> said_on_call = read_mono(model / "samples" / "sample_05.wav");
  ASSERT_EQ(rate, SAMPLE_RATE);
  float peak = 0;
  for (float v : said_on_call) peak = std::max(peak, std::abs(v));
  // The computer's side arrives at half its level; doubled where that does not clip.
  std::vector<float> on_call = said_on_call;
  for (float& v : on_call) v *= std::min(2.0f, 0.95f / peak);
  const auto sound = dir / "speech.wav";
  write_two_sided(sound, joined({silence(1.0), said_in_room}),
                  joined({silence(1.5 + said_in_room.size() / double(SAMPLE_RATE)), on_call, silence(0.5)}));
  const std::vector<float> recorded = record_both_sides(dir, sound);
  ASSERT_FALSE(recorded.empty());

  const std::filesystem::path models = dir / "models";
  const auto snapshot = models / "models--Systran--faster-whisper-tiny" / "snapshots" / "test";
  std::filesystem::create_directories(snapshot);
  for (const char* file : {"model.bin", "config.json", "preprocessor_config.json", "tokenizer.json", "vocabulary.txt"})
    std::filesystem::create_symlink(model / file, snapshot / file);
  Transcriber transcriber(models, "tiny");
  std::string text, you, others;
  for (const Segment& segment : transcriber.transcribe(dir / "both.wav", wav_duration(dir / "both.wav"))) {
    text += segment.text + " ";
    // The file says which channel is which side, so every line carries its own.
    ASSERT_TRUE(segment.side.has_value()) << segment.text;
    (*segment.side == Side::you ? you : others) += segment.text + " ";
  }
  EXPECT_NE(text.find("sign the forecast"), std::string::npos) << "the microphone's sentence is missing: " << text;
  EXPECT_NE(text.find("start with the launch"), std::string::npos) << "the computer's sentence is missing: " << text;
  EXPECT_NE(you.find("sign the forecast"), std::string::npos) << "said into the microphone: You, not " << others;
  EXPECT_EQ(you.find("start with the launch"), std::string::npos) << "the computer's sentence credited to You";
  EXPECT_NE(others.find("start with the launch"), std::string::npos) << "from the computer: Others, not " << you;
}

// Plays into the test speakers from a thread until asked to stop; the sound is short, so it ends soon after.
class Playing {
 public:
  explicit Playing(std::filesystem::path sound) : _thread([this, sound = std::move(sound)] {
    const std::string play = std::string("paplay -d ") + std::getenv("QVLF_PULSE_SINK") + " '" + sound.string() + "'";
    while (!_stop) {
      if (std::system(play.c_str()) != 0) break;
    }
  }) {}
  ~Playing() {
    _stop = true;
    _thread.join();
  }

 private:
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

TEST(InputGone, ASourceUnloadedMidRecordingLeavesAValidFileAndARecordedMeeting) {
  SKIP_WITHOUT_TEST_SERVER();
  TempDir dir;
  // A headset of its own, so unloading it disturbs no other test.
  std::string module;
  if (FILE* pipe = popen("pactl load-module module-remap-source source_name=qvlf_unplugged "
                         "master=qvlf_null.monitor source_properties=device.description=QvlfUnplugged", "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe)) module = line;
    pclose(pipe);
  }
  while (!module.empty() && module.back() == '\n') module.pop_back();
  ASSERT_FALSE(module.empty()) << "pactl could not add the source";
  const auto sound = dir / "hum.wav";
  write_two_sided(sound, tone(440, 0.5, 0.3f), tone(440, 0.5, 0.3f));
  Playing playing(sound);

  Meetings meetings(Locations::under(dir / "home"), Settings{.input_device = "QvlfUnplugged"});
  const Meeting started = meetings.start_recording("Unplugged");
  EXPECT_EQ(started.device_name, "QvlfUnplugged");
  ASSERT_TRUE(wait_until([&] { return meetings.recorder.elapsed() >= 0.5; })) << "no audio arrived";
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return meetings.recorder.input_gone(); })) << "the recorder never noticed";
  EXPECT_TRUE(meetings.recording()) << "the owner stops it, so the window can say why";
  const double written = meetings.recorder.elapsed();
  EXPECT_EQ(meetings.recorder.elapsed(), written) << "audio after the input went away";
  const std::optional<Meeting> stopped = meetings.stop_recording();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->state, MeetingState::recorded);
  EXPECT_DOUBLE_EQ(stopped->duration, written);

  const std::string bytes = read_file(stopped->audio_path);
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44) << "the header counts every sample in the file";
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
  EXPECT_DOUBLE_EQ(wav_duration(stopped->audio_path), written);
}

// Echo cancellation in the laptop room: a far sentence on the speakers (three times, the first two while the
// canceller finds the echo path), then a near sentence said in the room, then both at once. The combined input
// records the call; the microphone alone, recorded beside it, is what the room delivered. Energies are compared
// over each stretch of the two recordings, so the few milliseconds between their starts do not matter.
struct RoomStretch {
  double call_from, call_to, raw_from, raw_to;
};

double energy_between(const std::vector<float>& x, double from, double to) {
  const auto a = std::min(x.size(), static_cast<std::size_t>(from * SAMPLE_RATE));
  const auto b = std::min(x.size(), static_cast<std::size_t>(to * SAMPLE_RATE));
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

TEST(EchoCancellation, TheMicrophoneSideLosesTheSpeakersEchoAndKeepsTheNearVoice) {
  if (!testing::LaptopRoom::available()) GTEST_SKIP() << "no laptop room (run under scripts/with_services.sh)";
  TempDir dir;
  const auto far = dir / "far.wav", near = dir / "near.wav";
  const std::string say_far = "espeak-ng -w '" + far.string() +
                              "' 'The quarterly budget review moves to Thursday afternoon, and marketing will "
                              "present the spring figures first.'";
  const std::string say_near = "espeak-ng -v en+f3 -w '" + near.string() +
                               "' 'I would wait for the final numbers from finance before we commit to anything.'";
  ASSERT_EQ(std::system(say_far.c_str()), 0);
  ASSERT_EQ(std::system(say_near.c_str()), 0);

  for (const int latency_ms : {60, 300}) {
    SCOPED_TRACE(std::to_string(latency_ms) + " ms echo path");
    testing::LaptopRoom room(latency_ms, 60);
    room.enter();
    const std::optional<Device> call = combined_input();
    ASSERT_TRUE(call.has_value());
    ASSERT_EQ(call->source, room.microphone());
    ASSERT_EQ(call->monitor_source, room.speakers_monitor());
    Recorder both, raw;
    both.start(dir / ("call-" + std::to_string(latency_ms) + ".wav"), *call);
    raw.start(dir / ("raw-" + std::to_string(latency_ms) + ".wav"),
              Device{.index = -1, .name = "Room microphone", .source = room.microphone()});
    ASSERT_EQ(both.channels(), 2);
    ASSERT_TRUE(wait_until([&] { return both.elapsed() > 0.2 && raw.elapsed() > 0.2; })) << "no audio arrived";
    // Plays, then waits until a second more has been recorded, so the echo's tail stays in its stretch.
    const auto stretch = [&](const std::filesystem::path& on_speakers, const std::filesystem::path& in_room) {
      RoomStretch s{both.elapsed(), 0, raw.elapsed(), 0};
      EXPECT_TRUE(room.play(on_speakers, in_room));
      const double call_end = both.elapsed() + 1.0, raw_end = raw.elapsed() + 1.0;
      EXPECT_TRUE(wait_until([&] { return both.elapsed() >= call_end && raw.elapsed() >= raw_end; }));
      s.call_to = call_end;
      s.raw_to = raw_end;
      return s;
    };
    // The canceller finds the echo path and adapts to it: on a path through the sound server's resamplers that
    // takes a sentence or two after the delay is found.
    stretch(far, {});
    stretch(far, {});
    const RoomStretch far_alone = stretch(far, {});
    const RoomStretch near_alone = stretch({}, near);
    const RoomStretch at_once = stretch(far, near);
    both.stop();
    raw.stop();
    EXPECT_FALSE(both.error().has_value());
    EXPECT_FALSE(raw.error().has_value());

    const std::vector<float> cleaned = read_channel(dir / ("call-" + std::to_string(latency_ms) + ".wav"), 0);
    const std::vector<float> computer = read_channel(dir / ("call-" + std::to_string(latency_ms) + ".wav"), 1);
    const std::vector<float> delivered = read_mono(dir / ("raw-" + std::to_string(latency_ms) + ".wav"));
    const auto ratio_db = [&](const RoomStretch& s) {
      return 10 * std::log10(energy_between(delivered, s.raw_from, s.raw_to) /
                             energy_between(cleaned, s.call_from, s.call_to));
    };
    ASSERT_GT(energy_between(delivered, far_alone.raw_from, far_alone.raw_to), 1.0) << "the room heard no echo";
    ASSERT_GT(energy_between(computer, far_alone.call_from, far_alone.call_to), 1.0) << "the far side is missing";
    const double erle = ratio_db(far_alone), near_loss = ratio_db(near_alone), both_loss = ratio_db(at_once);
    RecordProperty("erle_db_" + std::to_string(latency_ms), std::to_string(erle));
    RecordProperty("near_loss_db_" + std::to_string(latency_ms), std::to_string(near_loss));
    RecordProperty("double_talk_db_" + std::to_string(latency_ms), std::to_string(both_loss));
    // The canceller takes 20 dB and more off a steady echo path (its own tests, on a synthetic room; 21 to 60 dB
    // here on a quiet machine). On a busy one the test server's loopback does not hold its latency: the echo's
    // delay wanders by tens of milliseconds within a sentence and the canceller keeps adapting, 9 to 17 dB were
    // measured. The floor catches a canceller that does not run or cancels the wrong side.
    EXPECT_GE(erle, 6.0) << "echo left on the microphone side while only the far side speaks";
    EXPECT_LT(near_loss, 1.0) << "the near voice dulled while it speaks alone";
    EXPECT_LT(std::abs(near_loss), 1.0);
  }
}

// A call in a laptop room, transcribed: the far side's sentence, heard again by the microphone as the speakers'
// echo, is an "Others" line and never a "You" line; the near one is a "You" line; said at once, both come out. On a
// busy machine the room's loopback wanders faster than the canceller follows and the model may still hear what is
// left of the far sentence on the microphone's side: the transcript then knows it for the echo.
TEST(EchoCancellation, EachSentenceIsCreditedToTheSideThatSaidIt) {
  if (!testing::LaptopRoom::available()) GTEST_SKIP() << "no laptop room (run under scripts/with_services.sh)";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "transcribing the call takes the optimised network; the canceller runs under the sanitizers above";
#endif
  const std::filesystem::path model = testing::shared_dir() / "tiny-en-model";
  if (!std::filesystem::exists(model / "model.bin")) GTEST_SKIP() << "no shared test model";
  setenv("HF_HUB_OFFLINE", "1", 1);  // the model is on disk; nothing may be fetched
  TempDir dir;
  const auto far = model / "samples" / "sample_05.wav";   // "Let's start with the launch. That sounds good."
  const auto near = model / "samples" / "sample_01.wav";  // "Can you sign the forecast by tomorrow?"
  const std::filesystem::path models = dir / "models";
  const auto snapshot = models / "models--Systran--faster-whisper-tiny" / "snapshots" / "test";
  std::filesystem::create_directories(snapshot);
  for (const char* file : {"model.bin", "config.json", "preprocessor_config.json", "tokenizer.json", "vocabulary.txt"})
    std::filesystem::create_symlink(model / file, snapshot / file);
  Transcriber transcriber(models, "tiny");

  for (const int latency_ms : {60, 300}) {
    SCOPED_TRACE(std::to_string(latency_ms) + " ms echo path");
    testing::LaptopRoom room(latency_ms, 60);
    room.enter();
    const std::optional<Device> call = combined_input();
    ASSERT_TRUE(call.has_value());
    const auto path = dir / ("call-" + std::to_string(latency_ms) + ".wav");
    Recorder both;
    both.start(path, *call);
    ASSERT_TRUE(wait_until([&] { return both.elapsed() > 0.2; })) << "no audio arrived";
    const auto say = [&](const std::filesystem::path& on_speakers, const std::filesystem::path& in_room) {
      EXPECT_TRUE(room.play(on_speakers, in_room));
      const double until = both.elapsed() + 1.0;  // the echo's tail, then a pause between sentences
      EXPECT_TRUE(wait_until([&] { return both.elapsed() >= until; }));
    };
    say(far, {});  // the canceller finds the echo path on the first sentences of the far side
    say(far, {});
    say(far, {});
    say({}, near);
    say(far, near);
    both.stop();
    ASSERT_FALSE(both.error().has_value());
    ASSERT_TRUE(read_wav_header(path).call_sides);

    std::vector<std::string> you, others;
    for (const Segment& line : transcriber.transcribe(path, wav_duration(path))) {
      ASSERT_TRUE(line.side.has_value()) << line.text;
      (*line.side == Side::you ? you : others).push_back(line.text);
    }
    const auto count = [](const std::vector<std::string>& lines, const char* words) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(words) != std::string::npos; });
    };
    std::string heard;
    for (const auto& line : you) heard += "You: " + line + "\n";
    for (const auto& line : others) heard += "Others: " + line + "\n";
    SCOPED_TRACE(heard);
    // The tiny test model hears the sentences through the room's resamplers less surely than from a file: some
    // times a sentence comes out garbled. What must never happen is a sentence on the wrong side.
    EXPECT_EQ(count(you, "launch"), 0) << "the far side's sentence (the speakers' echo) credited to You";
    EXPECT_GE(count(others, "start with the launch"), 1) << "the far side's sentence";
    EXPECT_GE(count(you, "forecast"), 1) << "the near sentence";
    EXPECT_EQ(count(others, "forecast"), 0) << "the near sentence credited to Others";
  }
}

TEST(EchoCancellation, ACancellerThatCannotStartLeavesTheMicrophoneAsCapturedAndSaysSoOnce) {
  if (!testing::LaptopRoom::available()) GTEST_SKIP() << "no laptop room (run under scripts/with_services.sh)";
  TempDir dir;
  set_log_file(dir / "debug.log");
  testing::LaptopRoom room(60, 60);
  room.enter();
  const std::optional<Device> call = combined_input();
  ASSERT_TRUE(call.has_value());
  // The canceller runs at the speech model's rates, not at 22.05 kHz: the recording goes on without it.
  Recorder recorder(22050);
  const auto path = dir / "call.wav";
  recorder.start(path, *call);
  const auto tone_file = dir / "tone.wav";
  {
    std::vector<std::int16_t> samples(22050);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / 22050.0));
    WavWriter writer(tone_file, 1, 2, 22050);
    writer.write_frames(std::as_bytes(std::span(samples)));
    writer.close();
  }
  EXPECT_TRUE(room.play({}, tone_file));  // said in the room: the microphone side only
  const double played = recorder.elapsed();
  ASSERT_TRUE(wait_until([&] { return recorder.elapsed() >= played + 0.3; }));
  recorder.stop();
  EXPECT_FALSE(recorder.error().has_value());
  const WavInfo info = read_pcm_wav_info(path);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frame_rate, 22050u);
  float peak = 0;
  for (float v : read_channel(path, 0)) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.05f) << "the microphone side is recorded as it was captured";
  const std::string logged = read_file(dir / "debug.log");
  const std::string line = "[Record] echo cancellation is off for this recording: ";
  const auto first = logged.find(line);
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find(line, first + 1), std::string::npos) << "said once";
}

}  // namespace
}  // namespace qvlf
