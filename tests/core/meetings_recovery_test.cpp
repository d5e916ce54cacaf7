// Finishing meetings that a killed process left in state "recording". The interrupted recordings are made by a
// real child process (this program re-run in its child mode) that records from a fed source and is SIGKILLed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <thread>

#include "base/log.h"
#include "core/meetings.h"
#include "core/audio/wav.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr const char* CHILD_HOME_ENV = "QVLF_RECOVERY_CHILD_HOME";
constexpr std::size_t BLOCK_FRAMES = 1600;     // 0.1 s at 16 kHz
constexpr double REPORT_AFTER_SECONDS = 2.0;   // the child says so once this much audio is in the file
constexpr std::uint64_t FRAME_BYTES = 2;       // mono 16-bit

// A source that feeds the recorder from its own thread, ten times faster than real time, with a ramp that makes
// every block's samples differ.
class FedAudio : public AudioSource {
 public:
  struct Stream : InputStream {
    explicit Stream(Recorder& recorder) : feeder([this, &recorder] {
      std::vector<float> block(BLOCK_FRAMES);
      for (std::size_t n = 0; !stop; ++n) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>((n * 37 + i) % 200) / 400.0f;
        recorder._on_audio(block.data(), block.size(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }) {}
    ~Stream() override {
      stop = true;
      feeder.join();
    }
    std::atomic<bool> stop{false};
    std::thread feeder;
  };
  void ready() override {}
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder& recorder) override {
    return std::make_unique<Stream>(recorder);
  }
};

// The child: records into the home named by the environment, prints "ready {id} {path}" once enough audio is
// written, and keeps recording until it is killed.
[[noreturn]] void run_child(const fs::path& home) {
  set_log_file(home / "child.log");
  MeetingsHooks hooks;
  hooks.audio = std::make_shared<FedAudio>();
  hooks.list_inputs = [] { return std::vector<Device>{}; };
  Meetings engine(Locations::under(home), Settings{}, hooks);
  const Meeting meeting = engine.start_recording("Interrupted");
  while (engine.recorder.elapsed() < REPORT_AFTER_SECONDS)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("ready %lld %s\n", static_cast<long long>(meeting.id), meeting.audio_path.c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* home = std::getenv(CHILD_HOME_ENV)) run_child(home);
    setenv("TZ", "UTC", 1);
    tzset();
    static TempDir log_dir("qvlf-recovery-log");
    set_log_file(log_dir / "debug.log");
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string log_since(std::size_t offset) {
  const std::string all = fs::exists(log_file()) ? testing::read_file(log_file()) : "";
  return all.size() >= offset ? all.substr(offset) : all;
}
std::size_t log_size() {
  std::error_code ec;
  const auto n = fs::file_size(log_file(), ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

struct Interrupted {
  std::int64_t id = 0;
  fs::path path;
};

// Runs the child on `home` until it reports, then kills it with SIGKILL.
Interrupted record_and_kill(const fs::path& home) {
  testing::ChildProcess child({fs::read_symlink("/proc/self/exe").string()}, {{CHILD_HOME_ENV, home.string()}});
  std::optional<std::string> line;  // gtest's main prints a banner first
  do line = child.read_line();
  while (line && line->rfind("ready ", 0) != 0);
  EXPECT_TRUE(line.has_value()) << child.err();
  Interrupted out;
  if (line) {
    char path[4096] = {};
    long long id = 0;
    EXPECT_EQ(std::sscanf(line->c_str(), "ready %lld %4095[^\n]", &id, path), 2) << *line;
    out = {id, path};
  }
  ::kill(child.pid(), SIGKILL);
  EXPECT_EQ(child.finish(), 128 + SIGKILL);
  return out;
}

struct Rig {
  TempDir dir{"qvlf-recovery"};
  Locations locations = Locations::under(dir / "home");
  std::unique_ptr<Meetings> engine() {
    MeetingsHooks hooks;
    hooks.audio = std::make_shared<FedAudio>();
    hooks.list_inputs = [] { return std::vector<Device>{}; };
    return std::make_unique<Meetings>(locations, Settings{}, hooks);
  }
};

// ---------------------------------------------------------------------------------------------------------------

// What happens to the file between the kill and the recovery, and what the recovery must make of it.
enum class Damage { None, DataBeyondHeader, HeaderBeyondData, Deleted, NotWav };

struct KillCase {
  const char* name;
  Damage damage;
  bool recovered;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class RecoverKilledRecording : public ::testing::TestWithParam<KillCase> {};

TEST_P(RecoverKilledRecording, FinishesTheMeetingFromTheAudioPresent) {
  const KillCase& c = GetParam();
  Rig rig;
  const Interrupted killed = record_and_kill(rig.locations.support_dir);
  ASSERT_GT(killed.id, 0);
  ASSERT_TRUE(fs::exists(killed.path));

  const std::uint64_t half_second = 8000 * FRAME_BYTES;
  switch (c.damage) {
    case Damage::None: break;
    case Damage::DataBeyondHeader: {  // samples reached the disk, the header update after them did not
      std::string bytes = testing::read_file(killed.path);
      bytes += std::string(half_second, '\x11');
      testing::write_file(killed.path, bytes);
      break;
    }
    case Damage::HeaderBeyondData:  // the header reached the disk, the last samples (and half a frame) did not
      fs::resize_file(killed.path, fs::file_size(killed.path) - half_second - 1);
      break;
    case Damage::Deleted: fs::remove(killed.path); break;
    case Damage::NotWav: testing::write_file(killed.path, "this is not a recording"); break;
  }
  const std::string before = fs::exists(killed.path) ? testing::read_file(killed.path) : "";
  if (c.damage == Damage::DataBeyondHeader) {
    ASSERT_LT(u32_at(before, 40), before.size() - WAV_HEADER_BYTES);
  }
  if (c.damage == Damage::HeaderBeyondData) {
    ASSERT_GT(u32_at(before, 40), before.size() - WAV_HEADER_BYTES);
  }

  auto m = rig.engine();
  // A finished meeting beside it must stay as it is.
  const std::int64_t other = m->store.create_meeting("Other", 1.0e9, rig.locations.recordings_dir / "other.wav");
  m->store.set_state(other, MeetingState::transcribing);
  const std::size_t mark = log_size();

  const Meetings::Recovery result = m->recover_interrupted();

  const std::optional<Meeting> row = m->meeting(killed.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(m->meeting(other)->state, MeetingState::transcribing);
  const std::string logged = log_since(mark);
  if (!c.recovered) {
    EXPECT_TRUE(result.recovered.empty());
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].id, killed.id);
    EXPECT_EQ(result.failed[0].state, MeetingState::failed);
    EXPECT_EQ(row->state, MeetingState::failed);
    EXPECT_THAT(logged, HasSubstr("[Record] could not recover " + std::to_string(killed.id) + ": "));
    EXPECT_THAT(logged, Not(HasSubstr("recovered")));
    return;
  }
  EXPECT_TRUE(result.failed.empty());
  ASSERT_EQ(result.recovered.size(), 1u);
  EXPECT_EQ(result.recovered[0].id, killed.id);
  EXPECT_EQ(result.recovered[0].state, MeetingState::recorded);
  EXPECT_EQ(row->state, MeetingState::recorded);
  EXPECT_DOUBLE_EQ(result.recovered[0].duration, row->duration);

  // No audio lost: every byte after the header is still there, and the header now counts the whole frames.
  const std::string after = testing::read_file(killed.path);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(WAV_HEADER_BYTES), before.substr(WAV_HEADER_BYTES));
  const std::uint64_t whole = (after.size() - WAV_HEADER_BYTES) / FRAME_BYTES * FRAME_BYTES;
  EXPECT_EQ(u32_at(after, 40), whole);
  EXPECT_EQ(u32_at(after, 4), whole + 36);
  EXPECT_EQ(read_pcm_wav_info(killed.path).frame_count, static_cast<std::int64_t>(whole / FRAME_BYTES));

  const double present = static_cast<double>(whole / FRAME_BYTES) / SAMPLE_RATE;
  EXPECT_NEAR(row->duration, present, 1e-9);
  // The child reported once that much was written; the kill can cut off at most one block after the file grew.
  const double reported = REPORT_AFTER_SECONDS + (c.damage == Damage::DataBeyondHeader ? 0.5 : 0.0) -
                          (c.damage == Damage::HeaderBeyondData ? 0.5 + 1.0 / SAMPLE_RATE : 0.0);
  EXPECT_GE(row->duration + static_cast<double>(BLOCK_FRAMES) / SAMPLE_RATE, reported);
  EXPECT_THAT(logged, HasSubstr("[Record] recovered " + std::to_string(killed.id) + " at " + row->clock() + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoverKilledRecording,
                         ::testing::Values(KillCase{"Intact", Damage::None, true},
                                           KillCase{"DataBeyondHeader", Damage::DataBeyondHeader, true},
                                           KillCase{"HeaderBeyondData", Damage::HeaderBeyondData, true},
                                           KillCase{"Deleted", Damage::Deleted, false},
                                           KillCase{"NotWav", Damage::NotWav, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecoverInterrupted, NothingToRecoverChangesNothing) {
  Rig rig;
  auto m = rig.engine();
  for (MeetingState state :
       {MeetingState::recorded, MeetingState::transcribing, MeetingState::transcribed, MeetingState::failed}) {
    const std::string name(state_name(state));
    const fs::path path = rig.locations.recordings_dir / (name + ".wav");
    const std::int64_t id = m->store.create_meeting(name, 1.0e9, path);
    m->store.finish_recording(id, 12.5);
    m->store.set_state(id, state);
  }
  const std::vector<Meeting> before = m->meetings();
  const std::size_t mark = log_size();

  const Meetings::Recovery result = m->recover_interrupted();

  EXPECT_TRUE(result.recovered.empty());
  EXPECT_TRUE(result.failed.empty());
  const std::vector<Meeting> after = m->meetings();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].state, before[i].state);
    EXPECT_EQ(after[i].duration, before[i].duration);
  }
  EXPECT_EQ(log_since(mark), "");
}

// At every start of the window: a library of many finished meetings costs the recovery only the rows it finishes.
TEST(RecoverInterrupted, ReadsOnlyTheRowsStillRecording) {
  Rig rig;
  auto m = rig.engine();
  for (int i = 0; i < 300; ++i) {
    const std::int64_t id = m->store.create_meeting("Finished " + std::to_string(i), 1.0e9 + i,
                                                    rig.locations.recordings_dir / (std::to_string(i) + ".wav"));
    m->store.finish_recording(id, 60);
  }
  const fs::path left = rig.locations.recordings_dir / "left.wav";
  {
    WavWriter writer(left, 1, 2, SAMPLE_RATE);
    const std::vector<std::int16_t> second(SAMPLE_RATE, 100);
    writer.write_frames(std::as_bytes(std::span(second)));
    writer.close();
  }
  const std::int64_t stale = m->store.create_meeting("Left", 2.0e9, left);
  const std::uint64_t before = m->store.meeting_rows_read();

  const Meetings::Recovery result = m->recover_interrupted();

  ASSERT_EQ(result.recovered.size(), 1u);
  EXPECT_EQ(result.recovered[0].id, stale);
  EXPECT_EQ(result.recovered[0].state, MeetingState::recorded);
  // The row found, and the same row read back once finished.
  EXPECT_EQ(m->store.meeting_rows_read() - before, 2u);
}

TEST(RecoverInterrupted, LeavesTheEnginesOwnRecordingRunning) {
  Rig rig;
  auto m = rig.engine();
  // A row a crashed process left behind, with a header that counts nothing although a second of audio follows.
  const fs::path left = rig.locations.recordings_dir / "left.wav";
  {
    WavWriter writer(left, 1, 2, SAMPLE_RATE);
    writer.close();
  }
  {
    std::string bytes = testing::read_file(left);
    testing::write_file(left, bytes + std::string(SAMPLE_RATE * FRAME_BYTES, '\x22'));
  }
  const std::int64_t stale = m->store.create_meeting("Left", 1.0e9, left);

  const Meeting active = m->start_recording("Now");
  const Meetings::Recovery result = m->recover_interrupted();
  ASSERT_EQ(result.recovered.size(), 1u);
  EXPECT_EQ(result.recovered[0].id, stale);
  EXPECT_DOUBLE_EQ(result.recovered[0].duration, 1.0);
  EXPECT_TRUE(result.failed.empty());
  EXPECT_TRUE(m->recording());
  EXPECT_EQ(m->meeting(active.id)->state, MeetingState::recording);
  m->stop_recording();
  EXPECT_EQ(m->meeting(active.id)->state, MeetingState::recorded);
}

TEST(RecoverInterrupted, ATwoChannelCallRecordingIsRepairedToItsWholeFrames) {
  Rig rig;
  auto m = rig.engine();
  // Both sides of a call, cut off three bytes into a frame, with a header that counts nothing.
  const fs::path left = rig.locations.recordings_dir / "call.wav";
  {
    WavWriter writer(left, 2, 2, SAMPLE_RATE);
    writer.close();
  }
  const std::string audio(SAMPLE_RATE * 2 * FRAME_BYTES, '\x22');
  testing::write_file(left, testing::read_file(left) + audio + "\x01\x02\x03");
  const std::int64_t id = m->store.create_meeting("Call", 1.0e9, left);

  const Meetings::Recovery result = m->recover_interrupted();
  ASSERT_EQ(result.recovered.size(), 1u);
  EXPECT_EQ(result.recovered[0].id, id);
  EXPECT_DOUBLE_EQ(result.recovered[0].duration, 1.0);
  const std::string after = testing::read_file(left);
  EXPECT_EQ(u32_at(after, 40), audio.size()) << "whole frames of both channels, the partial one left out";
  EXPECT_EQ(after.substr(WAV_HEADER_BYTES), audio + "\x01\x02\x03") << "nothing is cut";
}

}  // namespace
}  // namespace qvlf
