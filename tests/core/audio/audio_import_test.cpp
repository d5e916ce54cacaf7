// Importing recordings made elsewhere. The files are made here from generated tones with the ffmpeg and sox
// command-line tools, then decoded by the import and checked for format, length and the tone itself.
#include "core/audio/audio_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <numbers>
#include <sstream>

#include "base/log.h"
#include "core/meetings.h"
#include "core/audio/wav.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// 2024-03-05T14:05:09Z and 2024-02-29T00:00:00Z as seconds since the epoch.
constexpr double MARCH_5_2024_140509 = 1709647509.0;
constexpr double FEB_29_2024 = 1709164800.0;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // With UTC set, local-time conversions give the same result on every machine; tzset makes the
    // C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // Static, so the folder object outlives SetUp while the log file still points into it.
    static TempDir log_dir("qvlf-import-log");
    set_log_file(log_dir / "debug.log");
  }
};
// Registered while globals are initialised, before the tests run. GoogleTest owns the object and
// deletes it, so nothing here may.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Tries the folders of PATH in order and returns the first executable match, or nothing. With PATH
// unset it tries /usr/bin, then /bin.
std::optional<fs::path> find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Makes the test files once for the whole program, each on first use.
class Fixtures {
 public:
  // The one instance keeps the folder and its files until the program ends, so tests share what
  // was made and must not change a fixture in place.
  static Fixtures& get() {
    static Fixtures fixtures;
    return fixtures;
  }
  bool have(const std::string& tool) const { return find_tool(tool).has_value(); }

  // `name` made by `tool` with `args`, where "{out}" stands for the file's path.
  fs::path make(const std::string& name, const std::string& tool, const std::vector<std::string>& args) {
    const fs::path out = _dir / name;
    // The name alone is the key: a later call with the same name gets the first file, whatever its
    // arguments. long.mp3 and stamped.m4a are asked for several times, each time with the same
    // recipe.
    if (_made.count(name)) return out;
    // The tool has to exist by now, since its path is taken straight from the optional: callers go
    // through NEED_FFMPEG or have() first.
    std::vector<std::string> argv{find_tool(tool)->string()};
    for (const std::string& a : args) argv.push_back(a == "{out}" ? out.string() : a);
    const testing::ProcessResult result = testing::run_process(argv, "");
    // An exit status of 0 is not enough; the file must exist too. The name is recorded only after
    // this, so a file that failed is tried again on the next call.
    if (result.status != 0 || !fs::exists(out))
      throw std::runtime_error(tool + " failed for " + name + ": " + result.err);
    _made.insert(name);
    return out;
  }
  // A tone made by ffmpeg: `seconds` of `hz` at `rate`, encoded with `extra` arguments.
  fs::path tone(const std::string& name, int hz, double seconds, const std::vector<std::string>& extra,
                int rate = 44100) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=" + std::to_string(hz) + ":duration=" + std::to_string(seconds) +
                                      ":sample_rate=" + std::to_string(rate)};
    // ffmpeg applies options to the file named after them, so the encoder arguments go after the
    // input and before the output path.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("{out}");
    return make(name, "ffmpeg", args);
  }

 private:
  TempDir _dir{"qvlf-import-fixtures"};
  std::set<std::string> _made;
};

// GTEST_SKIP returns from the function it is in, so this has to be a macro used directly in the
// test body. In a helper it would leave only the helper.
#define NEED_FFMPEG()                                                                   \
  do {                                                                                  \
    if (!Fixtures::get().have("ffmpeg")) GTEST_SKIP() << "the ffmpeg tool is not installed"; \
  } while (0)

struct Decoded {
  WavInfo info;
  std::vector<std::int16_t> samples;
};

// Copies the samples from data_offset straight into 16-bit integers. That holds for 16-bit files
// on a little-endian machine, and the file must contain all the frames its header counts.
Decoded read_wav(const fs::path& path) {
  Decoded out;
  out.info = read_pcm_wav_info(path);
  const std::string bytes = testing::read_file(path);
  const std::size_t count = static_cast<std::size_t>(out.info.frame_count) * out.info.channels;
  out.samples.resize(count);
  std::memcpy(out.samples.data(), bytes.data() + out.info.data_offset, count * sizeof(std::int16_t));
  return out;
}

// Power of `hz` in a stretch of samples (Goertzel).
double power_at(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count, double hz) {
  // The angle the wave turns per sample: 1000 Hz at 16000 samples a second is 2 * pi / 16. The
  // result is not divided by the length, so only powers over equally long stretches compare.
  const double w = 2 * std::numbers::pi * hz / SAMPLE_RATE;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) {
    const double s = samples[i] / 32768.0 + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency between 50 Hz and 4 kHz, in 10 Hz steps, over a second from 0.5 s in.
double dominant_hz(const std::vector<std::int16_t>& samples) {
  // The power starts below zero so that 50 Hz is taken first even at no power; silence therefore
  // gives 50.
  double best = 0, best_power = -1;
  // The single test tones are multiples of 10, so the search hits them exactly: 440 is step 39
  // after 50.
  for (double hz = 50; hz <= 4000; hz += 10) {
    const double p = power_at(samples, SAMPLE_RATE / 2, SAMPLE_RATE, hz);
    if (p > best_power) best_power = p, best = hz;
  }
  return best;
}

// Every file in a folder, hidden ones included.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------------------------
// Formats

struct FormatCase {
  // Also the end of the test's name, so it must be unique in its list and hold only letters,
  // digits and underscores.
  const char* name;
  // A function, not a path: the tools run only inside the test, after the check that ffmpeg is
  // there.
  std::function<fs::path(Fixtures&)> make;
  double seconds;   // the source's length
  std::vector<double> tones;  // every tone that must come through
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class ImportFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ImportFormats, DecodesToSixteenKilohertzMonoWithTheToneIntact) {
  NEED_FFMPEG();
  const FormatCase& c = GetParam();
  const fs::path source = c.make(Fixtures::get());
  TempDir out("qvlf-import-out");
  const fs::path destination = out / "imported.wav";

  const ImportedAudio imported = import_audio(source, destination);

  const Decoded wav = read_wav(destination);
  EXPECT_EQ(wav.info.channels, 1);
  EXPECT_EQ(wav.info.sample_width, 2);
  EXPECT_EQ(wav.info.frame_rate, 16000u);
  // Encoders pad the sound to whole blocks, so the length may be off a little. The next check is
  // strict: the reported duration is the frame count over the sample rate, 48000 frames being 3 s.
  EXPECT_NEAR(imported.duration, c.seconds, 0.1);
  EXPECT_DOUBLE_EQ(imported.duration, static_cast<double>(wav.info.frame_count) / SAMPLE_RATE);
  EXPECT_EQ(listing(out.path()), std::vector<std::string>{"imported.wav"});  // no temporary file left

  // dominant_hz finds one peak, so two tones are instead compared with the power halfway between
  // them, at 1250 Hz for 1000 and 1500.
  if (c.tones.size() == 1) {
    EXPECT_NEAR(dominant_hz(wav.samples), c.tones[0], 10.0);
  } else {
    // Both channels reach the mono mix, each far above the noise between them.
    const double between = power_at(wav.samples, SAMPLE_RATE / 2, SAMPLE_RATE, (c.tones[0] + c.tones[1]) / 2);
    for (double hz : c.tones) EXPECT_GT(power_at(wav.samples, SAMPLE_RATE / 2, SAMPLE_RATE, hz), 1000 * between) << hz;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImportFormats,
    ::testing::Values(
        FormatCase{"Mp3", [](Fixtures& f) { return f.tone("tone.mp3", 440, 3, {"-c:a", "libmp3lame", "-b:a", "64k"}); },
                   3, {440}},
        FormatCase{"OggVorbis", [](Fixtures& f) { return f.tone("tone.ogg", 880, 3, {"-c:a", "libvorbis"}); },
                   3, {880}},
        FormatCase{"M4aAac", [](Fixtures& f) { return f.tone("tone.m4a", 660, 3, {"-c:a", "aac"}); }, 3, {660}},
        FormatCase{"Wav8kUpsampled", [](Fixtures& f) { return f.tone("tone8k.wav", 300, 2, {}, 8000); }, 2, {300}},
        FormatCase{"StereoFlac44k",
                   [](Fixtures& f) {
                     // GTEST_SKIP cannot be used in a function that returns a value, so a missing
                     // sox fails this case with an exception.
                     if (!f.have("sox")) throw std::runtime_error("the sox tool is not installed");
                     // Left 1000 Hz, right 1500 Hz.
                     return f.make("stereo.flac", "sox",
                                   {"-n", "-r", "44100", "-c", "2", "-b", "16", "{out}", "synth", "3", "sine", "1000",
                                    "sine", "1500"});
                   },
                   3, {1000, 1500}},
        FormatCase{"VideoWithAudioTrack",
                   [](Fixtures& f) {
                     // A test picture and a tone in one file: the import has to pick out the audio
                     // stream.
                     return f.make("video.mp4", "ffmpeg",
                                   {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=64x48:rate=10:duration=3", "-f", "lavfi", "-i",
                                    "sine=frequency=520:duration=3", "-c:v", "mpeg4", "-c:a", "aac", "{out}"});
                   },
                   3, {520}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Creation time

TEST(ImportCreationTime, ComesFromTheContainerWhenItStatesOne) {
  NEED_FFMPEG();
  Fixtures& f = Fixtures::get();
  const fs::path stamped =
      f.tone("stamped.m4a", 440, 1, {"-c:a", "aac", "-metadata", "creation_time=2024-03-05T14:05:09Z"});
  const fs::path plain = f.tone("plain.m4a", 440, 1, {"-c:a", "aac"});
  TempDir out("qvlf-import-out");
  // The two files differ only in the creation_time metadata. Without it the result is empty, not
  // the file's own modification time; MeetingsImport below covers that fallback.
  EXPECT_EQ(import_audio(stamped, out / "a.wav").created_at, std::optional<double>(MARCH_5_2024_140509));
  EXPECT_EQ(import_audio(plain, out / "b.wav").created_at, std::nullopt);
}

TEST(ImportCreationTime, ReadsOnlyStrictIsoTimesInUtc) {
  // The text must match as a whole and end in Z. Dates are checked against the calendar: 29
  // February passes in 2024 and fails in 2023. A fraction is added to the seconds, so .25 gives
  // 1709647509.25.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"2024-03-05T14:05:09.000000Z", MARCH_5_2024_140509},
      {"2024-03-05T14:05:09Z", MARCH_5_2024_140509},
      {"2024-03-05T14:05:09.25Z", MARCH_5_2024_140509 + 0.25},
      {"2024-02-29T00:00:00Z", FEB_29_2024},
      {"2024-03-05 14:05:09", std::nullopt},
      {"2024-03-05T14:05:09", std::nullopt},          // no zone
      {"2024-03-05T14:05:09+01:00", std::nullopt},    // not UTC
      {"2024-03-05T14:05:09.Z", std::nullopt},
      {"2024-03-05T14:05:09Zjunk", std::nullopt},
      {" 2024-03-05T14:05:09Z", std::nullopt},
      {"2024-3-5T14:05:09Z", std::nullopt},
      {"2024-13-05T14:05:09Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T14:60:00Z", std::nullopt},
      {"1970-01-01T00:00:00.000000Z", std::nullopt},  // a zero date means unknown
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(_parse_creation_time(text), expected) << '"' << text << '"';
}

// ---------------------------------------------------------------------------------------------------------------
// Failures, cancel and progress

// The middle of a file overwritten with noise: the decoder gives up part of the way in.
fs::path damaged(Fixtures& f) {
  const fs::path good = f.tone("undamaged.m4a", 440, 6, {"-c:a", "aac"});
  const fs::path bad = good.parent_path() / "damaged.m4a";
  std::string bytes = testing::read_file(good);
  // A fixed start value makes the noise the same in every run. The unsigned multiplication wraps
  // at 32 bits, which is well defined.
  std::uint32_t state = 12345;
  // Overwrites in place, so the size and the bytes around these 4000 stay as they were. The
  // undamaged fixture is untouched, since the change is made to a copy in memory.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4000; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  testing::write_file(bad, bytes);
  return bad;
}

struct FailureCase {
  const char* name;
  // scratch is a folder made for this one test, for sources written on the spot; files made by a
  // tool stay in the shared fixtures.
  std::function<fs::path(Fixtures&, const fs::path& scratch)> make;
  const char* message;  // the start of the sentence
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ImportFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ImportFailures, RaiseAClearSentenceAndLeaveNoFile) {
  NEED_FFMPEG();
  const FailureCase& c = GetParam();
  // Source and output get separate folders, so whatever the last check finds in out came from the
  // import.
  TempDir scratch("qvlf-import-src");
  const fs::path source = c.make(Fixtures::get(), scratch.path());
  TempDir out("qvlf-import-out");
  try {
    import_audio(source, out / "imported.wav");
    FAIL() << "no error";
  } catch (const ImportError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
    EXPECT_THAT(e.what(), HasSubstr(source.filename().string()));
  }
  EXPECT_TRUE(listing(out.path()).empty());
}

// Contents decide, not the name: words in a .mp3 get the same sentence as words in a .txt, and so
// does a video without sound.
INSTANTIATE_TEST_SUITE_P(
    Files, ImportFailures,
    ::testing::Values(
        FailureCase{"Missing", [](Fixtures&, const fs::path& s) { return s / "gone.mp3"; },
                    "This file cannot be found: "},
        FailureCase{"Folder",
                    [](Fixtures&, const fs::path& s) {
                      fs::create_directory(s / "folder.mp3");
                      return s / "folder.mp3";
                    },
                    "This is not a file that can be imported: "},
        FailureCase{"Text",
                    [](Fixtures&, const fs::path& s) {
                      testing::write_file(s / "notes.txt", "Agenda\n1. Budget\n2. Hiring\n");
                      return s / "notes.txt";
                    },
                    "This file has no audio that can be read: "},
        FailureCase{"TextNamedLikeAudio",
                    [](Fixtures&, const fs::path& s) {
                      testing::write_file(s / "memo.mp3", "not really an mp3 at all, just words\n");
                      return s / "memo.mp3";
                    },
                    "This file has no audio that can be read: "},
        FailureCase{"VideoOnly",
                    [](Fixtures& f, const fs::path&) {
                      return f.make("silent.mp4", "ffmpeg",
                                    {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=64x48:rate=10:duration=2", "-c:v", "mpeg4", "{out}"});
                    },
                    "This file has no audio that can be read: "},
        FailureCase{"DamagedMidway", [](Fixtures& f, const fs::path&) { return damaged(f); },
                    "The audio in this file is damaged and cannot be decoded past "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImportProgress, RisesNowAndThenFromZeroToOne) {
  NEED_FFMPEG();
  // 30 s of MP3 is over a thousand packets.
  const fs::path source = Fixtures::get().tone("long.mp3", 440, 30, {"-c:a", "libmp3lame", "-b:a", "32k"});
  TempDir out("qvlf-import-out");
  std::vector<double> reports;
  import_audio(source, out / "long.wav", [&](double f) { reports.push_back(f); });
  // With over a thousand packets, a report for each would break the upper limit, and reports at
  // the ends alone would miss the lower.
  ASSERT_GE(reports.size(), 10u);  // along the way, not only at the ends
  EXPECT_LE(reports.size(), 102u);
  EXPECT_EQ(reports.front(), 0.0);
  EXPECT_EQ(reports.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
}

TEST(ImportCancel, StopsWithNoFileLeft) {
  NEED_FFMPEG();
  const fs::path source = Fixtures::get().tone("long.mp3", 440, 30, {"-c:a", "libmp3lame", "-b:a", "32k"});
  for (const double at : {0.0, 0.3}) {  // before the first packet, and part of the way in
    TempDir out("qvlf-import-out");
    // Set from inside the progress callback: the first report is 0.0, which already meets the
    // first limit. The import has to look at the flag again after reporting.
    std::atomic<bool> cancel{false};
    double last = 0;
    EXPECT_THROW(import_audio(source, out / "long.wav",
                              [&](double f) {
                                last = f;
                                if (f >= at) cancel = true;
                              },
                              &cancel),
                 ImportCancelled)
        << at;
    // A report may still come after the cancel, but with a limit of 0.3 it must stay below 0.5;
    // running to the end would give 1.0.
    EXPECT_LT(last, 0.5) << at;
    EXPECT_TRUE(listing(out.path()).empty()) << at;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Only files are read

// The working folder changed for one scope.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const fs::path& folder) : _old(fs::current_path()) { fs::current_path(folder); }
  // Also runs when an exception leaves the scope, so later tests start in the usual folder.
  ~ScopedWorkingFolder() { fs::current_path(_old); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  fs::path _old;
};

// Playlists that name a loopback server's recordings are refused without a request reaching it, and a recording
// whose path reads like the server's address is read from the disk, not fetched.
TEST(ImportSources, OnlyFilesAreEverRead) {
  NEED_FFMPEG();
  // Real recordings, so that an import following a playlist would find audio it can decode; the
  // expected error then shows that the link was not followed.
  const fs::path wav = Fixtures::get().tone("served.wav", 440, 2, {"-c:a", "pcm_s16le"});
  const fs::path ts = Fixtures::get().tone("served.ts", 440, 2, {"-c:a", "aac", "-f", "mpegts"});
  testing::HttpServer server;
  server.route("GET", "/tone.wav", testing::HttpResponse{.body = testing::read_file(wav)});
  server.route("GET", "/tone.ts", testing::HttpResponse{.body = testing::read_file(ts)});
  const std::string at = server.url();
  const struct {
    const char* file;
    std::string text;
  } playlists[] = {
      {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + at + "/tone.ts\n#EXT-X-ENDLIST\n"},
      {"list.m3u", "#EXTM3U\n#EXTINF:2,tone\n" + at + "/tone.wav\n"},
      {"list.ffconcat", "ffconcat version 1.0\nfile '" + at + "/tone.wav'\n"},
  };
  TempDir dir("qvlf-import-sources");
  for (const auto& p : playlists) {
    SCOPED_TRACE(p.file);
    testing::write_file(dir / p.file, p.text);
    TempDir out("qvlf-import-out");
    EXPECT_THROW(import_audio(dir / p.file, out / "imported.wav"), ImportError);
    EXPECT_TRUE(listing(out.path()).empty());
  }

  // "http://127.0.0.1:{port}/tone.wav" from a folder holding "http:/127.0.0.1:{port}/tone.wav".
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // The system treats a doubled slash in a path as one, so the address also names a relative path
  // below dir.
  fs::create_directories(dir / "http:" / host);
  fs::copy_file(wav, dir / "http:" / host / "tone.wav");
  TempDir out("qvlf-import-out");
  {
    const ScopedWorkingFolder in(dir.path());
    EXPECT_NEAR(import_audio(at + "/tone.wav", out / "imported.wav").duration, 2.0, 0.01);
  }
  EXPECT_EQ(read_pcm_wav_info(out / "imported.wav").frame_rate, 16000u);
  // The message is evaluated only when the check fails, so front() is not reached on an empty
  // list.
  EXPECT_TRUE(server.requests().empty()) << server.requests().front().target;
  EXPECT_EQ(server.connections(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Through the engine

struct Rig {
  // Declared before locations, which is built from it: members are initialised in this order.
  TempDir dir{"qvlf-import-meetings"};
  Locations locations = Locations::under(dir / "home");
  // The tests declare the rig before the engine, so the engine is destroyed first and its folder
  // outlives it.
  std::unique_ptr<Meetings> engine() {
    MeetingsHooks hooks;
    hooks.list_inputs = [] { return std::vector<Device>{}; };
    // A fixed clock, later than the start times the tests expect, so a start taken from the clock
    // instead of the file would show.
    hooks.now = [] { return 2.0e9; };
    return std::make_unique<Meetings>(locations, Settings{}, hooks);
  }
};

// A copy of a fixture under another name, with a chosen modification time.
fs::path copy_as(const fs::path& fixture, const fs::path& target, double mtime) {
  fs::copy_file(fixture, target, fs::copy_options::overwrite_existing);
  // The access time gets whole seconds, the modification time the fraction too: 1700000000.5
  // becomes 1700000000 s and 500000000 ns.
  const timespec times[2] = {{static_cast<time_t>(mtime), 0},
                             {static_cast<time_t>(mtime), static_cast<long>((mtime - std::floor(mtime)) * 1e9)}};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
  return target;
}

// Imports two files with the same modification time. The one that states a creation time starts
// then; the other falls back to the modification time. The title is the file name without its last
// extension, so "Réunion d'équipe.v2.ogg" keeps the .v2.
TEST(MeetingsImport, AddsARecordedMeetingWithItsOwnWav) {
  NEED_FFMPEG();
  Fixtures& f = Fixtures::get();
  Rig rig;
  auto m = rig.engine();
  TempDir src("qvlf-import-src");
  const double mtime = 1700000000.5;
  struct Case {
    fs::path source;
    double started_at;
    std::string title;
  };
  const std::vector<Case> cases = {
      {copy_as(f.tone("stamped.m4a", 440, 1, {"-c:a", "aac", "-metadata", "creation_time=2024-03-05T14:05:09Z"}),
               src / "Team sync.m4a", mtime),
       MARCH_5_2024_140509, "Team sync"},
      {copy_as(f.tone("tone.ogg", 880, 3, {"-c:a", "libvorbis"}), src / "Réunion d'équipe.v2.ogg", mtime), mtime,
       "Réunion d'équipe.v2"},
  };
  for (const Case& c : cases) {
    const Meeting meeting = m->import_recording(c.source);
    const std::optional<Meeting> row = m->meeting(meeting.id);
    ASSERT_TRUE(row) << c.title;
    EXPECT_EQ(row->title, c.title);
    EXPECT_EQ(row->state, MeetingState::recorded);
    EXPECT_DOUBLE_EQ(row->started_at, c.started_at);
    EXPECT_EQ(row->device_name, "");
    EXPECT_FALSE(row->both_sides);
    EXPECT_EQ(fs::path(row->audio_path), rig.locations.recordings_dir / _recording_name(c.started_at));
    EXPECT_GT(row->duration, 0.5);
    EXPECT_DOUBLE_EQ(row->duration, wav_duration(row->audio_path));
    EXPECT_EQ(read_pcm_wav_info(row->audio_path).frame_rate, 16000u);
    EXPECT_EQ(meeting.id, row->id);
    EXPECT_EQ(meeting.audio_path, row->audio_path);
  }
  EXPECT_EQ(m->meetings().size(), 2u);
  // Only the two recordings: nothing decoded under a temporary name stays behind.
  EXPECT_THAT(listing(rig.locations.recordings_dir),
              ::testing::UnorderedElementsAre(_recording_name(MARCH_5_2024_140509), _recording_name(mtime)));
}

// Two imports of one file make two meetings: each row gets its own id, and the second file name
// takes the count 1, so the first recording is not overwritten.
TEST(MeetingsImport, TheSameStartGetsACountedName) {
  NEED_FFMPEG();
  Rig rig;
  auto m = rig.engine();
  const fs::path source =
      Fixtures::get().tone("stamped.m4a", 440, 1, {"-c:a", "aac", "-metadata", "creation_time=2024-03-05T14:05:09Z"});
  const Meeting first = m->import_recording(source);
  const Meeting second = m->import_recording(source);
  EXPECT_EQ(fs::path(first.audio_path).filename(), _recording_name(MARCH_5_2024_140509, 0));
  EXPECT_EQ(fs::path(second.audio_path).filename(), _recording_name(MARCH_5_2024_140509, 1));
  EXPECT_NE(first.id, second.id);
}

TEST(MeetingsImport, AFailureLeavesNoRowAndNoFile) {
  NEED_FFMPEG();
  TempDir src("qvlf-import-src");
  testing::write_file(src / "notes.txt", "not audio");
  const fs::path long_mp3 = Fixtures::get().tone("long.mp3", 440, 30, {"-c:a", "libmp3lame", "-b:a", "32k"});
  // Stays true once set, so the cancelled import comes last in the first block; the second block
  // passes no flag.
  std::atomic<bool> cancel{false};
  const auto cancel_midway = [&](double f) {
    if (f > 0.2) cancel = true;
  };

  {
    Rig rig;
    auto m = rig.engine();
    EXPECT_THROW(m->import_recording(src / "notes.txt"), ImportError);
    EXPECT_THROW(m->import_recording(src / "missing.m4a"), ImportError);
    EXPECT_THROW(m->import_recording(long_mp3, cancel_midway, &cancel), ImportCancelled);
    EXPECT_TRUE(m->meetings().empty());
    EXPECT_TRUE(listing(rig.locations.recordings_dir).empty());
  }
  {
    // The library refuses the row: the decoded file goes too.
    Rig rig;
    auto m = rig.engine();
    // long_mp3 itself can be imported, as the progress test shows, so with the store closed the
    // error comes from saving the row.
    m->store.close();
    EXPECT_THROW(m->import_recording(long_mp3), StoreError);
    EXPECT_TRUE(listing(rig.locations.recordings_dir).empty());
  }
}

}  // namespace
}  // namespace qvlf
