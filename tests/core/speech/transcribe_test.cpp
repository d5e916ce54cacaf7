/*
 * Drives the transcriber with scripted engines and with small models on disk, and checks the
 * lines, ordinals, progress reports and log messages that come out. A scripted engine has the
 * layers the transcriber expects: a loader hands back a model, the model hands back a stream for a
 * finished file or a follower for a growing one, and these give segments one at a time. The
 * scripted models keep a reference to a struct the test owns, so that struct must outlive the
 * transcriber and its jobs. The following tests grow a WAV file while a job reads it, wait on the
 * job's counters, and then call finish().
 */
#include "core/speech/transcribe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "core/audio/wav.h"
#include "core/speech/recording_transcript.h"
#include "support/progress_print.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using Phase = Progress::Phase;

// The limit itself belongs to the long side: 600 seconds takes beam 1 and 599.9 still takes beam
// 5. A duration of 0, which callers pass when they don't know it, takes the wide beam.
TEST(BeamFor, LongRecordingsDecodeGreedily) {
  struct Case { double duration; int beam; };
  const Case cases[] = {{600, 1}, {3600, 1}, {599.9, 5}, {0, 5}};
  for (const Case& c : cases) EXPECT_EQ(beam_for(c.duration), c.beam) << c.duration;
}

// A total of 0 or -1 gives 0 instead of a division, and 150 of 120 is held at 1. There is no
// floor: -12 of 120 comes out as -0.1.
TEST(ProgressFraction, IsCappedAtOneAndZeroWithoutATotal) {
  struct Case { double done, total, want; };
  const Case cases[] = {{5, 0, 0.0}, {5, -1, 0.0}, {30, 120, 0.25}, {150, 120, 1.0}, {-12, 120, -0.1}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ((Progress{Phase::transcribing, c.done, c.total, ""}.fraction()), c.want);
}

// A scripted engine: segments to produce, an optional failure, and a record of what it was asked.
struct Script {
  std::vector<Segment> segments;
  double duration_s = 42.0;
  // Counted from zero across the whole script, so 1 lets the first segment through and fails on
  // the second. The default of -1 matches no call.
  int fail_at = -1;                        // next() call that throws
  // Called on the thread that is loading, after the load is counted and before it can fail, so a
  // test can act at a moment when no stream exists yet.
  std::function<void()> while_loading;     // runs inside the loader
  int loads = 0;
  // Each failing load takes one off, so 1 means the first load throws and the second succeeds.
  int failed_loads_left = 0;
  std::vector<SpeechRequest> requests;
  // Kept here and not in the stream, so it runs on from one stream to the next. A test that
  // transcribes twice with the same segments has to set it back to 0.
  int next_calls = 0;
};

class ScriptStream : public SpeechStream {
 public:
  explicit ScriptStream(Script& s) : _s(s) {}
  double duration_s() const override { return _s.duration_s; }
  // The call is counted before anything else, so a throwing call and the closing nullopt count
  // too. One segment read to its end leaves next_calls at 2.
  std::optional<Segment> next() override {
    const int call = _s.next_calls++;
    if (call == _s.fail_at) throw std::runtime_error("decoder broke");
    if (static_cast<std::size_t>(call) >= _s.segments.size()) return std::nullopt;
    return _s.segments[call];
  }

 private:
  Script& _s;
};

class ScriptModel : public SpeechModel {
 public:
  explicit ScriptModel(Script& s) : _s(s) {}
  // The path is ignored, which is why the scripted tests can name recordings that don't exist on
  // disk.
  std::unique_ptr<SpeechStream> transcribe(const fs::path&, const SpeechRequest& request) override {
    _s.requests.push_back(request);
    return std::make_unique<ScriptStream>(_s);
  }

 private:
  Script& _s;
};

// The loader holds the script by reference, so segments, hooks and failures set after the
// transcriber is built still take effect. Failed loads are counted in `loads` as well.
SpeechLoader loader_for(Script& s) {
  return [&s](const std::string& size, const fs::path&) -> std::shared_ptr<SpeechModel> {
    EXPECT_EQ(size, "small");
    ++s.loads;
    if (s.while_loading) s.while_loading();
    if (s.failed_loads_left > 0) {
      --s.failed_loads_left;
      throw std::runtime_error("model.bin: damaged");
    }
    return std::make_shared<ScriptModel>(s);
  };
}

struct Recorder {
  std::vector<Progress> reports;
  // The returned function points back at this Recorder, which must stay in place until the run has
  // ended.
  ProgressFn fn() {
    return [this](const Progress& p) { reports.push_back(p); };
  }
  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (const auto& p : reports) out.push_back(p.phase);
    return out;
  }
};

class TranscriberTest : public ::testing::Test {
 protected:
  void SetUp() override { set_log_file(dir / "debug.log"); }
  // The log is let go of here because the temporary folder is a member, and is removed only after
  // TearDown has run.
  void TearDown() override { set_log_file({}); }
  // Gives each logged line without its prefix. Only the text up to the first "] " is cut, so a
  // message keeps its own "[Transcribe] " tag. Expects every line to contain that mark and to end
  // with a newline.
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    if (!fs::exists(dir / "debug.log")) return out;
    const std::string text = testing::read_file(dir / "debug.log");
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      out.push_back(line.substr(line.find("] ") + 2));
      at = end + 1;
    }
    return out;
  }
  testing::TempDir dir;
  Script script;
};

// Four segments are produced and two are blank. The blank ones use up ordinals 1 and 3 but give
// neither a line nor a report, so the lines kept are 0 and 2 and the reports are loading, two
// transcribing and done.
TEST_F(TranscriberTest, ReportsAndOrdinalsFollowTheProducedSegments) {
  script.segments = {{0.0, 2.5, " Hello there. "}, {2.5, 3.0, "   "}, {3.0, 6.0, "\tNext line\n"}, {6.0, 7.0, ""}};
  Transcriber transcriber(dir / "models", "small", loader_for(script));
  EXPECT_EQ(transcriber.model_size(), "small");
  Recorder rec;
  const std::vector<Segment> got = transcriber.transcribe(dir / "meeting.wav", 120.0, rec.fn());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "Hello there.");
  EXPECT_EQ(got[0].ordinal, 0);
  EXPECT_EQ(got[1].text, "Next line");
  EXPECT_EQ(got[1].ordinal, 2);  // the blank segment keeps its number
  EXPECT_DOUBLE_EQ(got[1].start, 3.0);
  EXPECT_DOUBLE_EQ(got[1].end, 6.0);

  EXPECT_EQ(rec.phases(), (std::vector<Phase>{Phase::loading, Phase::transcribing, Phase::transcribing, Phase::done}));
  EXPECT_EQ(rec.reports[0].message, "Loading the speech model\u2026");
  EXPECT_EQ(rec.reports[0].seconds_total, 0.0);
  // Progress is the end time of the segment just produced, 2.5 and then 6.0, while the done report
  // gives the full 120 even though speech ended earlier.
  EXPECT_DOUBLE_EQ(rec.reports[1].seconds_done, 2.5);
  EXPECT_DOUBLE_EQ(rec.reports[2].seconds_done, 6.0);
  EXPECT_DOUBLE_EQ(rec.reports[2].seconds_total, 120.0);
  EXPECT_EQ(rec.reports[2].message, "");
  EXPECT_DOUBLE_EQ(rec.reports[3].seconds_done, 120.0);
  EXPECT_DOUBLE_EQ(rec.reports[3].seconds_total, 120.0);

  ASSERT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(script.requests[0].beam_size, 5);
  EXPECT_FALSE(script.requests[0].initial_prompt.has_value());  // an empty vocabulary passes no prompt
  EXPECT_TRUE(script.requests[0].vad_filter);
  EXPECT_EQ(script.requests[0].vad_min_silence_ms, 700);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"[Transcribe] meeting.wav: 120s, beam 5"}));
}

TEST_F(TranscriberTest, WithoutACallerDurationTheEngineDurationIsTheTotal) {
  script.segments = {{0.0, 1.0, "One."}};
  script.duration_s = 33.5;
  Transcriber transcriber(dir / "models", "small", loader_for(script));
  Recorder rec;
  transcriber.transcribe(dir / "a.wav", 0.0, rec.fn(), "Quiverleaf, Anja");
  EXPECT_EQ(script.requests[0].beam_size, 5);
  // The vocabulary reaches the engine word for word as the initial prompt.
  EXPECT_EQ(script.requests[0].initial_prompt, std::optional<std::string>("Quiverleaf, Anja"));
  EXPECT_DOUBLE_EQ(rec.reports[1].seconds_total, 33.5);
  EXPECT_DOUBLE_EQ(rec.reports.back().seconds_done, 33.5);
}

// 754.5 is logged as 754 and 755.5 as 756, the even neighbour each time; rounding halves away from
// zero would log 755 for the first. Only the logged figure is rounded, as the beam still follows
// the duration given.
TEST_F(TranscriberTest, LogLineRoundsHalfToEvenAndLongRecordingsUseBeamOne) {
  script.duration_s = 0;
  Transcriber transcriber(dir / "models", "small", loader_for(script));
  transcriber.transcribe(dir / "x.wav", 754.5);
  transcriber.transcribe(dir / "y.wav", 755.5);
  transcriber.transcribe(dir / "z.wav", 0.4);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"[Transcribe] x.wav: 754s, beam 1",
                                                      "[Transcribe] y.wav: 756s, beam 1",
                                                      "[Transcribe] z.wav: 0s, beam 5"}));
  EXPECT_EQ(script.requests[0].beam_size, 1);
  EXPECT_EQ(script.loads, 1);  // loaded once, kept
}

TEST_F(TranscriberTest, ASecondRunSendsNoLoadingReport) {
  script.segments = {{0.0, 1.0, "One."}};
  Transcriber transcriber(dir / "models", "small", loader_for(script));
  Recorder first, second;
  transcriber.transcribe(dir / "a.wav", 10, first.fn());
  // The first run left the counter at 2. Without this the second stream would start past the only
  // segment and give nothing.
  script.next_calls = 0;
  transcriber.transcribe(dir / "a.wav", 10, second.fn());
  EXPECT_EQ(first.phases(), (std::vector<Phase>{Phase::loading, Phase::transcribing, Phase::done}));
  EXPECT_EQ(second.phases(), (std::vector<Phase>{Phase::transcribing, Phase::done}));
}

// The cancel arrives while the loader runs, so it must be looked at again before the first next().
// A cancelled run still ends with a done report carrying the caller's total, and returns normally
// with what it has, here nothing.
TEST_F(TranscriberTest, CancelWhileLoadingStopsBeforeTheFirstSegment) {
  script.segments = {{0.0, 1.0, "One."}, {1.0, 2.0, "Two."}};
  Transcriber transcriber(dir / "models", "small", loader_for(script));
  // Set after the transcriber is built because the hook needs it to exist.
  script.while_loading = [&] { transcriber.cancel(); };
  Recorder rec;
  EXPECT_TRUE(transcriber.transcribe(dir / "a.wav", 10, rec.fn()).empty());
  EXPECT_EQ(rec.phases(), (std::vector<Phase>{Phase::loading, Phase::done}));
  EXPECT_DOUBLE_EQ(rec.reports.back().seconds_total, 10.0);
  EXPECT_EQ(log_messages().back(), "[Transcribe] cancelled");
  EXPECT_EQ(script.next_calls, 0);  // no window is decoded for nothing
}

// The run clears an earlier cancel when it starts. Together with the test above this fixes where
// the clearing belongs: before the load, or a cancel made during loading would be lost too.
TEST_F(TranscriberTest, ACancelBeforeTheRunIsForgotten) {
  script.segments = {{0.0, 1.0, "One."}, {1.0, 2.0, "Two."}};
  Transcriber transcriber(dir / "models", "small", loader_for(script));
  transcriber.cancel();
  EXPECT_EQ(transcriber.transcribe(dir / "a.wav", 10).size(), 2u);
}

TEST_F(TranscriberTest, ACancelFromAnotherThreadStopsBetweenSegments) {
  script.segments = {{0.0, 1.0, "One."}, {1.0, 2.0, "Two."}, {2.0, 3.0, "Three."}};
  Transcriber transcriber(dir / "models", "small", loader_for(script));
  Recorder rec;
  const std::vector<Segment> got = transcriber.transcribe(dir / "a.wav", 10, [&](const Progress& p) {
    rec.reports.push_back(p);
    // Joining inside the callback makes the cancel land before the run goes on, so the result is
    // the same each time. It also means cancel() must not wait for something the running
    // transcription holds, or the join would never return.
    if (p.phase == Phase::transcribing) std::jthread([&] { transcriber.cancel(); }).join();
  });
  // The segment already produced is kept; the cancel takes effect before the second one is asked
  // for.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "One.");
  EXPECT_EQ(rec.phases(), (std::vector<Phase>{Phase::loading, Phase::transcribing, Phase::done}));
  EXPECT_EQ(log_messages().back(), "[Transcribe] cancelled");
}

// A failed load must not be remembered as a loaded model. The second call goes through the loader
// again, and so sends its own loading report.
TEST_F(TranscriberTest, ALoadFailurePropagatesWithoutDoneAndIsRetried) {
  script.segments = {{0.0, 1.0, "One."}};
  script.failed_loads_left = 1;
  Transcriber transcriber(dir / "models", "small", loader_for(script));
  Recorder failed;
  EXPECT_THROW(transcriber.transcribe(dir / "a.wav", 10, failed.fn()), std::runtime_error);
  EXPECT_EQ(failed.phases(), (std::vector<Phase>{Phase::loading}));
  Recorder retried;
  EXPECT_EQ(transcriber.transcribe(dir / "a.wav", 10, retried.fn()).size(), 1u);
  EXPECT_EQ(retried.phases(), (std::vector<Phase>{Phase::loading, Phase::transcribing, Phase::done}));
}

TEST_F(TranscriberTest, ADecodingFailurePropagatesWithoutDone) {
  script.segments = {{0.0, 1.0, "One."}, {1.0, 2.0, "Two."}};
  // The first segment is decoded and reported, then the second call throws. The caller gets the
  // exception and not the partial lines, and the missing done report tells a failed run from a
  // cancelled one.
  script.fail_at = 1;
  Transcriber transcriber(dir / "models", "small", loader_for(script));
  Recorder rec;
  EXPECT_THROW(transcriber.transcribe(dir / "a.wav", 10, rec.fn()), std::runtime_error);
  EXPECT_EQ(rec.phases(), (std::vector<Phase>{Phase::loading, Phase::transcribing}));
}

// The real runtime: a models folder laid out as the hub lays it out.
void put_model(const fs::path& models_dir, const std::string& size, const fs::path& source_or_empty,
               const testing::WhisperModelShape& shape = {}) {
  const fs::path snapshot = models_dir / ("models--Systran--faster-whisper-" + size) / "snapshots" / "0123abcd";
  // Only the parent is made, because the snapshot itself may become a link, and a link can't be
  // created where a folder already stands.
  fs::create_directories(snapshot.parent_path());
  if (!source_or_empty.empty())
    fs::create_directory_symlink(source_or_empty, snapshot);
  else
    testing::write_whisper_model(snapshot, shape);
}

void write_wav(const fs::path& path, const std::vector<float>& pcm) {
  std::string data;
  for (float v : pcm) {
    // The upper clamp keeps full scale inside 16 bits: 0.99997 * 32768 rounds to 32767, whereas
    // 1.0 would give 32768 and overflow. The lower end, -1.0, fits exactly as -32768.
    const auto q = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 0.99997f) * 32768));
    data += static_cast<char>(q & 0xff);
    data += static_cast<char>((q >> 8) & 0xff);
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)}; };
  // The explicit lengths keep the zero bytes, at the first of which a plain literal would end. The
  // first size is 36 plus the data, the 44-byte header less the 8 bytes up to and including that
  // field; 32000 is 16000 frames of 2 bytes a second.
  std::string wav = "RIFF" + u32(36 + data.size()) + "WAVEfmt " + u32(16) + std::string("\x01\x00\x01\x00", 4) +
                    u32(16000) + u32(32000) + std::string("\x02\x00\x10\x00", 4) + "data" + u32(data.size()) + data;
  testing::write_file(path, wav);
}

// Checks no particular words, only that two runs over one second of tone agree and that their
// times are in order.
TEST_F(TranscriberTest, GeneratedModelEndToEnd) {
  put_model(dir / "models", "tiny", {});
  std::vector<float> pcm(16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * std::sin(0.05f * i);
  write_wav(dir / "tone.wav", pcm);
  // One thread: the test shares two cores with the rest of the suite.
  Transcriber transcriber(dir / "models", "tiny", whisper_loader(1));
  Recorder first;
  const auto a = transcriber.transcribe(dir / "tone.wav", 1.0, first.fn());
  Recorder second;
  const auto b = transcriber.transcribe(dir / "tone.wav", 1.0, second.fn());
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text, b[i].text);
    EXPECT_EQ(a[i].start, b[i].start);
    EXPECT_LE(a[i].start, a[i].end);
    if (i > 0) {
      EXPECT_GE(a[i].start, a[i - 1].start);
    }
  }
  EXPECT_EQ(first.reports.front().phase, Phase::loading);
  EXPECT_EQ(first.reports.back().phase, Phase::done);
  // One report for each line plus loading and done. The second run below has one fewer because the
  // model is already loaded.
  EXPECT_EQ(first.reports.size(), a.size() + 2);
  EXPECT_EQ(second.reports.size(), b.size() + 1);
}

// The large sizes load from their own repositories' folders, in the large-v3 files (128 mels, 100 languages).
TEST_F(TranscriberTest, TheLargeSizesLoadFromTheirOwnFolders) {
  const testing::ScopedEnv offline("HF_HUB_OFFLINE", "1");  // what is on disk, or a clear refusal
  std::vector<float> pcm(16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * std::sin(0.05f * i);
  write_wav(dir / "tone.wav", pcm);
  for (const char* folder : {"models--mobiuslabsgmbh--faster-whisper-large-v3-turbo",
                             "models--Systran--faster-whisper-large-v3"}) {
    SCOPED_TRACE(folder);
    // Each pass starts with a single model folder, so the second size can't succeed by finding the
    // files of the first.
    fs::remove_all(dir / "models");
    testing::write_whisper_model(dir / "models" / folder / "snapshots" / "0123abcd",
                                 testing::WhisperModelShape::large_v3_test());
    // Takes what follows "whisper-", which is 8 characters long: the second folder gives
    // "large-v3", the first "large-v3-turbo".
    const std::string size = std::string(folder).substr(std::string(folder).rfind("whisper-") + 8);
    Transcriber transcriber(dir / "models", size, whisper_loader(1));
    Recorder rec;
    EXPECT_NO_THROW(transcriber.transcribe(dir / "tone.wav", 1.0, rec.fn()));
    ASSERT_FALSE(rec.phases().empty());
    EXPECT_EQ(rec.phases().back(), Phase::done);
  }
}

TEST_F(TranscriberTest, ADamagedModelFailsToLoadWithNoDoneReport) {
  testing::WhisperModelShape shape;
  // The model is complete but for this one variable. The failure has to show while loading, so the
  // loading report is the last one, and not later as a decoding error.
  shape.omit_variables = {"decoder/embeddings/weight"};
  put_model(dir / "models", "tiny", {}, shape);
  write_wav(dir / "a.wav", std::vector<float>(16000, 0.0f));
  Transcriber transcriber(dir / "models", "tiny", whisper_loader(1));
  Recorder rec;
  EXPECT_ANY_THROW(transcriber.transcribe(dir / "a.wav", 1.0, rec.fn()));
  EXPECT_EQ(rec.phases(), (std::vector<Phase>{Phase::loading}));
}

TEST_F(TranscriberTest, TheTrainedTestModelTranscribesASample) {
  put_model(dir / "models", "tiny", testing::shared_dir() / "tiny-en-model");
  Transcriber transcriber(dir / "models", "tiny", whisper_loader(1));
  Recorder rec;
  // The duration is given as 0, so the 3.808 seconds checked below come from the audio itself. The
  // spoken line ends about a second before that.
  const auto got = transcriber.transcribe(testing::shared_dir() / "tiny-en-model" / "samples" / "sample_01.wav", 0.0,
                                          rec.fn());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "Can you sign the forecast by tomorrow?");
  EXPECT_NEAR(got[0].start, 0.0, 0.1);
  EXPECT_NEAR(got[0].end, 2.8, 0.2);
  EXPECT_NEAR(rec.reports.back().seconds_total, 3.808, 1e-3);
}

// ---- following a recording while it is written ----

// A follower that makes a segment of each minute it is given; finish() hands on the minutes left and a scripted
// rest.
struct Following {
  // In samples, so one second is 16000. Atomic because the job adds to it while the test is
  // polling it.
  std::atomic<std::int64_t> pushed{0};  // to the latest follower
  std::atomic<bool> fail{false};
  std::vector<SpeechRequest> requests;
  // The blank middle line is there to use up an ordinal without becoming a line.
  std::vector<Segment> rest = {{650, 655, std::string(" tail one")}, {656, 660, std::string("  ")},
                                     {661, 690, std::string(" tail two")}};
};

// Stands in for decoding by counting samples, so a test knows from the file's length how many
// lines to expect: 500 seconds hold 8 whole minutes, 610 hold 10.
class MinuteFollower : public SpeechFollower {
 public:
  // Starts the shared count again, so that after a change of beam it shows whether the new
  // follower was given the recording from its beginning.
  explicit MinuteFollower(Following& f) : _f(f) { _f.pushed = 0; }
  void push(std::span<const float> pcm) override {
    if (_f.fail) throw std::runtime_error("decoder broke");
    _pushed += static_cast<std::int64_t>(pcm.size());
    _f.pushed = _pushed;
  }
  std::optional<Segment> next() override {
    // Minute n is ready once n * 960000 samples have come. One sample fewer gives nothing, and
    // next() can be asked again after the next push.
    if ((_given + 1) * 60 * 16000 > _pushed) return std::nullopt;
    ++_given;
    // The count has already gone up, so the first line runs from 0 to 59 seconds. The leading
    // space is for the transcriber to strip.
    return Segment{_given * 60.0 - 60, _given * 60.0 - 1, " minute " + std::to_string(_given)};
  }
  // The stream reads _script inside this follower, so the follower has to live until the stream
  // has been read to its end.
  std::unique_ptr<SpeechStream> finish() override {
    // The minutes not yet given, then the scripted rest.
    while (std::optional<Segment> minute = next()) _script.segments.push_back(*minute);
    _script.segments.insert(_script.segments.end(), _f.rest.begin(), _f.rest.end());
    _script.duration_s = 700;
    return std::make_unique<ScriptStream>(_script);
  }

 private:
  Following& _f;
  std::int64_t _pushed = 0;
  std::int64_t _given = 0;
  Script _script;
};

class FollowingModel : public SpeechModel {
 public:
  explicit FollowingModel(Following& f) : _f(f) {}
  // Throws so that a job which quietly decoded the whole file, where it should have followed it,
  // would fail the test.
  std::unique_ptr<SpeechStream> transcribe(const fs::path&, const SpeechRequest&) override {
    throw std::runtime_error("not here");
  }
  std::unique_ptr<SpeechFollower> follow(const SpeechRequest& request) override {
    _f.requests.push_back(request);
    return std::make_unique<MinuteFollower>(_f);
  }

 private:
  Following& _f;
};

// A transcriber whose model follows recordings with MinuteFollower.
std::shared_ptr<Transcriber> following_transcriber(const fs::path& dir, Following& following) {
  return std::make_shared<Transcriber>(
      dir, "small", [&following](const std::string&, const fs::path&) { return std::make_shared<FollowingModel>(following); });
}

// A recording grown as the recorder grows it: frames appended first, then the header's sizes rewritten in place
// to count `counted` of them (16 kHz mono 16-bit).
void write_growing(const fs::path& path, std::uint32_t counted, std::uint32_t present) {
  // `present` may be larger than `counted`, which leaves frames in the file that the header
  // doesn't own up to yet. Calls on one path must not shrink either number, as the file is only
  // ever extended.
  std::string header = "RIFF";
  // Lowest byte first, as WAV wants it: 16000 is written as 80 3E 00 00 in hex.
  auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto put16 = [&](std::uint16_t v) { header += static_cast<char>(v & 0xff); header += static_cast<char>(v >> 8); };
  put32(36 + counted * 2);
  header += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  header += "data";
  put32(counted * 2);
  // Opening for both reading and writing needs a file that exists, so a new one gets 44 zero bytes
  // where the header will go.
  if (!fs::exists(path)) std::ofstream(path, std::ios::binary) << std::string(44, '\0');
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(0, std::ios::end);
  const auto size = static_cast<std::size_t>(file.tellp());
  const std::size_t want = 44 + static_cast<std::size_t>(present) * 2;
  if (size < want) file << std::string(want - size, '\0');
  // The frames must reach the file before the header counts them, or the job could read a header
  // promising sound that isn't there.
  file.flush();
  file.seekp(0);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
  // A failed assertion here returns from this helper alone; the test that called it is marked as
  // failed but carries on.
  ASSERT_TRUE(file.good());
}

// Tries about every 10 ms for up to a minute, then once more. The condition runs many times while
// the job is working, so it must take its own locks and change nothing that matters.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 6000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

TEST_F(TranscriberTest, ALongRecordingIsFollowedAndOnlyItsTailIsLeftAtTheEnd) {
  Following following;
  const auto transcriber = following_transcriber(dir.path(), following);
  const fs::path audio = dir / "meeting.wav";
  std::vector<Segment> live;
  std::mutex live_lock;
  // The job is declared after the list and the lock its callback uses, so it is destroyed before
  // them.
  const std::unique_ptr<RecordingTranscript> job = transcriber->follow(audio, "Priya", [&](const Segment& s) {
    std::lock_guard guard(live_lock);
    live.push_back(s);
  }, {}, 0.01);
  // Followed from the start with the short recordings' beam: its lines come while the meeting is still short.
  write_growing(audio, 500 * 16000, 500 * 16000);
  ASSERT_TRUE(eventually([&] { return job->decoded() == 8; }));
  // Past ten minutes: followed again greedily from the start; every counted frame is read, and a partly written
  // block after them is left alone.
  write_growing(audio, 610 * 16000, 610 * 16000 + 999);
  ASSERT_TRUE(eventually([&] { return job->caught_up_seconds() == 610; }));
  // 999 more frames lie in the file, but the count stops at the 610 seconds the header gives. That
  // it isn't 1110 seconds shows the second follower began a count of its own.
  EXPECT_EQ(following.pushed.load(), 610 * 16000);
  write_growing(audio, 700 * 16000, 700 * 16000);

  Recorder progress;
  // The lines shown while recording are the engine's to answer, for a window opened after they came.
  const std::vector<Segment> shown = job->lines();
  // The last 90 seconds complete minute 11, which comes out here together with the scripted rest.
  const std::vector<Segment> got = transcriber->finish(*job, 700, progress.fn()).value();
  EXPECT_EQ(following.pushed.load(), 700 * 16000);
  ASSERT_EQ(following.requests.size(), 2u);
  EXPECT_EQ(following.requests[0].beam_size, BEAM_SHORT);
  EXPECT_EQ(following.requests[1].beam_size, BEAM_LONG);
  for (const SpeechRequest& request : following.requests)
    EXPECT_EQ(request.initial_prompt, std::optional<std::string>("Priya"));
  // Eleven minutes decoded by the greedy follower, then its rest numbered on, the blank one skipped.
  ASSERT_EQ(got.size(), 13u);
  EXPECT_EQ(got[0].text, "minute 1");
  EXPECT_EQ(got[10].text, "minute 11");
  EXPECT_EQ(got[10].ordinal, 10);
  EXPECT_EQ(got[11].text, "tail one");
  EXPECT_EQ(got[11].ordinal, 11);
  EXPECT_EQ(got[12].text, "tail two");
  EXPECT_EQ(got[12].ordinal, 13);
  // Thirteen lines and the done report. There is no loading report because the model was loaded
  // when the following began.
  EXPECT_EQ(progress.reports.size(), 14u);
  EXPECT_EQ(progress.reports.back().phase, Phase::done);
  EXPECT_EQ(progress.reports.back().seconds_total, 700);
  // Each minute shown once while recording: the first eight from the first follower, the rest after them.
  std::lock_guard guard(live_lock);
  // The second follower decodes minutes 1 to 8 again, but those were shown already, so only 9 and
  // 10 are added.
  ASSERT_EQ(live.size(), 10u);
  for (std::size_t i = 0; i < live.size(); ++i) EXPECT_EQ(live[i].text, "minute " + std::to_string(i + 1));
  EXPECT_EQ(live[9].ordinal, 9);
  ASSERT_EQ(shown.size(), live.size());
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i].text, live[i].text);
}

// At 300 seconds the beam chosen at the start still fits, so one follower serves to the end: five
// minutes shown live, then two tail lines. A second request would mean the recording had been
// decoded again.
TEST_F(TranscriberTest, AShortRecordingsTranscriptIsItsLiveLinesAndItsTail) {
  Following following;
  const auto transcriber = following_transcriber(dir.path(), following);
  const fs::path audio = dir / "meeting.wav";
  const std::unique_ptr<RecordingTranscript> job = transcriber->follow(audio, "", {}, {}, 0.01);
  write_growing(audio, 300 * 16000, 300 * 16000);
  ASSERT_TRUE(eventually([&] { return job->decoded() == 5; }));
  const std::vector<Segment> got = transcriber->finish(*job, 300).value();
  ASSERT_EQ(following.requests.size(), 1u);
  EXPECT_EQ(following.requests[0].beam_size, BEAM_SHORT);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[4].text, "minute 5");
  EXPECT_EQ(got[5].text, "tail one");
}

// A call's two sides followed while recording: each side's follower gives its side's lines once the recording
// holds `after_s` seconds, all in the same round of reading; the microphone's include the speakers' echo of the
// other side's line.
struct CallLines {
  std::vector<Segment> you, others;
  double after_s = 10;
};

// Holds its lines back until enough samples have come and then gives them all, one for each call,
// so both sides have their lines ready in the same round.
class SideFollower : public SpeechFollower {
 public:
  SideFollower(std::vector<Segment> lines, double after_s) : _lines(std::move(lines)), _after_s(after_s) {}
  void push(std::span<const float> pcm) override { _pushed += pcm.size(); }
  std::optional<Segment> next() override {
    if (_at >= _lines.size() || static_cast<double>(_pushed) < _after_s * 16000) return std::nullopt;
    return _lines[_at++];
  }
  // Adds no lines of its own; a line not given by now is lost, so the test first waits until all
  // three have been decoded.
  std::unique_ptr<SpeechStream> finish() override {
    _rest.duration_s = static_cast<double>(_pushed) / 16000;
    return std::make_unique<ScriptStream>(_rest);
  }

 private:
  std::vector<Segment> _lines;
  double _after_s;
  std::size_t _pushed = 0, _at = 0;
  Script _rest;
};

class CallModel : public SpeechModel {
 public:
  explicit CallModel(const CallLines& call) : _call(call) {}
  std::unique_ptr<SpeechStream> transcribe(const fs::path&, const SpeechRequest&) override {
    throw std::runtime_error("not here");
  }
  std::unique_ptr<SpeechFollower> follow(const SpeechRequest& request) override {
    // A call is followed one channel at a time, so each request must name its channel. Channel 0
    // is the microphone; one without a channel would fall to the other side.
    EXPECT_TRUE(request.channel.has_value());
    return std::make_unique<SideFollower>(request.channel == 0 ? _call.you : _call.others, _call.after_s);
  }

 private:
  const CallLines& _call;
};

// The microphone's echo of the other side's line is decoded in the same round as that line, the microphone's side
// first: it is shown neither while recording nor in the saved transcript, and the microphone's own line is.
TEST_F(TranscriberTest, TheSpeakersEchoOnTheMicrophoneIsNeverAYouLine) {
  CallLines call;
  // The first line is the echo: the same words as the other side's, 0.3 seconds later. The second
  // is said by the microphone's own speaker and must survive.
  call.you = {{0.3, 2.7, " Let's start with the launch."}, {5, 7, " Can you sign the forecast by tomorrow?"}};
  call.others = {{0, 2.4, " Let's start with the launch."}};
  const fs::path audio = dir / "call.wav";
  {
    WavWriter wav(audio, 2, 2, 16000, WavWriter::Create::replace, true);
    // Twelve seconds at 4 bytes a frame, two channels of 16 bits. Silence will do because the
    // lines are scripted; the length only has to pass the 10 seconds after which they are given.
    const std::vector<std::byte> silence(12 * 16000 * 4);
    wav.write_frames(silence);
    wav.close();
  }
  const auto transcriber = std::make_shared<Transcriber>(
      dir.path(), "small", [&](const std::string&, const fs::path&) { return std::make_shared<CallModel>(call); });
  std::mutex live_lock;
  std::vector<Segment> live;
  const std::unique_ptr<RecordingTranscript> job = transcriber->follow(
      audio, "", [&](const Segment& line) {
        std::lock_guard guard(live_lock);
        live.push_back(line);
      }, {}, 0.01);
  // Lines are shown once a round has decoded both sides: the echo, earlier than the microphone's own line, is
  // judged before that line is shown.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(live_lock);
    // Three segments are decoded but two lines are kept. Waiting for all three makes sure the echo
    // was judged and not merely still to come.
    return job->decoded() == 3 && job->lines().size() >= 2 && live.size() >= 2;
  }));
  // Puts the side in front of the words so that one comparison checks order, side and text.
  // side.value() throws for a line without a side, so each line of a call has to carry one.
  const auto said = [](const std::vector<Segment>& lines) {
    std::vector<std::string> out;
    for (const Segment& line : lines)
      out.push_back(std::string(side_label(line.side.value())) + ": " + unicode::strip(line.text));
    return out;
  };
  const std::vector<std::string> want = {"Others: Let's start with the launch.",
                                         "You: Can you sign the forecast by tomorrow?"};
  EXPECT_EQ(said(job->lines()), want);
  {
    std::lock_guard guard(live_lock);
    EXPECT_EQ(said(live), want);
  }
  EXPECT_EQ(said(transcriber->finish(*job, 12).value()), want);
}

// A follower that Stop finds halfway through a window: next() stays in it until the follower is told to use every
// thread, or for a minute.
struct HalfwayWindow {
  // Guards both flags, which the decoding side and the stopping side set in turn; `changed` is
  // signalled for either.
  std::mutex lock;
  std::condition_variable changed;
  bool decoding = false;
  bool hurried = false;
};

class HalfwayFollower : public SpeechFollower {
 public:
  explicit HalfwayFollower(HalfwayWindow& w) : _w(w) {}
  void push(std::span<const float> pcm) override { _pushed += pcm.size(); }
  std::optional<Segment> next() override {
    // Gives its single window once some sound has come, then nothing more.
    if (_given || _pushed == 0) return std::nullopt;
    std::unique_lock guard(_w.lock);
    _w.decoding = true;
    _w.changed.notify_all();
    // The wait lets go of the lock, which is what allows use_every_thread() to come in from
    // another thread while this call is still running. The minute's limit makes a missing call a
    // failed check and not a hang.
    _w.changed.wait_for(guard, std::chrono::minutes(1), [&] { return _w.hurried; });
    _given = true;
    return Segment{0, 30, " the window Stop found"};
  }
  void use_every_thread() override {
    std::lock_guard guard(_w.lock);
    _w.hurried = true;
    _w.changed.notify_all();
  }
  // Nothing is left over, so the transcript is the one window that was under way.
  std::unique_ptr<SpeechStream> finish() override { return std::make_unique<ScriptStream>(_rest); }

 private:
  HalfwayWindow& _w;
  std::size_t _pushed = 0;
  bool _given = false;
  Script _rest;
};

class HalfwayModel : public SpeechModel {
 public:
  explicit HalfwayModel(HalfwayWindow& w) : _w(w) {}
  std::unique_ptr<SpeechStream> transcribe(const fs::path&, const SpeechRequest&) override {
    throw std::runtime_error("not here");
  }
  std::unique_ptr<SpeechFollower> follow(const SpeechRequest&) override { return std::make_unique<HalfwayFollower>(_w); }

 private:
  HalfwayWindow& _w;
};

// The job decodes on one thread while recording; a window it is in at Stop is what the notes wait for, so Stop
// hands it every thread rather than letting it finish on one.
TEST_F(TranscriberTest, StopHandsTheWindowBeingDecodedEveryThread) {
  HalfwayWindow window;
  const auto transcriber = std::make_shared<Transcriber>(
      dir.path(), "small", [&](const std::string&, const fs::path&) { return std::make_shared<HalfwayModel>(window); });
  const fs::path audio = dir / "meeting.wav";
  const std::unique_ptr<RecordingTranscript> job = transcriber->follow(audio, "", {}, {}, 0.01);
  write_growing(audio, 40 * 16000, 40 * 16000);
  {
    std::unique_lock guard(window.lock);
    // finish() must not be called until the follower is inside its window, or there would be
    // nothing to hurry. The flag covers the case where the signal came before this wait began.
    ASSERT_TRUE(window.changed.wait_for(guard, std::chrono::minutes(1), [&] { return window.decoding; }));
  }
  const std::vector<Segment> got = transcriber->finish(*job, 40).value();
  EXPECT_TRUE(window.hurried) << "the window ran out its minute on one thread";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "the window Stop found");
}

TEST_F(TranscriberTest, AFailedOrMismatchedFollowingLeavesTheRecordingToTheUsualPath) {
  Following following;
  const auto transcriber = following_transcriber(dir.path(), following);
  const fs::path audio = dir / "meeting.wav";
  {
    // Followed greedily past ten minutes, but the duration given at the end takes the wider beam.
    const std::unique_ptr<RecordingTranscript> mismatched = transcriber->follow(audio, "", {}, {}, 0.01);
    write_growing(audio, 610 * 16000, 610 * 16000);
    ASSERT_TRUE(eventually([&] { return mismatched->caught_up_seconds() == 610; }));
    // 590 seconds calls for beam 5 while the following ended on beam 1. The two would not give the
    // same transcript as decoding the finished file, so no result is returned and the caller has
    // to transcribe it the usual way.
    EXPECT_FALSE(transcriber->finish(*mismatched, 590).has_value());
  }
  // The first job has ended with its block, so a request seen after this belongs to the second
  // one.
  following.requests.clear();
  following.fail = true;
  const std::unique_ptr<RecordingTranscript> failing = transcriber->follow(audio, "", {}, {}, 0.01);
  write_growing(audio, 650 * 16000, 650 * 16000);
  ASSERT_TRUE(eventually([&] { return !following.requests.empty(); }));
  // The decoder's exception stays inside the job; finish() answers with an empty result instead of
  // throwing.
  EXPECT_FALSE(transcriber->finish(*failing, 650).has_value());
  EXPECT_EQ(testing::read_file(audio).size(), 44u + 650 * 16000 * 2);  // the recording is untouched
}

TEST_F(TranscriberTest, AModelStillDownloadingIsWaitedForThenTheRecordingIsFollowedFromItsStart) {
  Following following;
  const auto transcriber = following_transcriber(dir.path(), following);
  const fs::path audio = dir / "meeting.wav";
  std::atomic<bool> on_disk{false};
  std::atomic<int> asked{0};
  // The fourth argument is asked whether the model is on disk, again and again until it says yes.
  // Both variables it uses are declared before the job so that they outlive it.
  const std::unique_ptr<RecordingTranscript> job = transcriber->follow(audio, "", {}, [&] {
    ++asked;
    return on_disk.load();
  }, 0.01);
  write_growing(audio, 200 * 16000, 200 * 16000);
  ASSERT_TRUE(eventually([&] { return asked.load() >= 3; }));
  EXPECT_FALSE(job->following());
  EXPECT_EQ(following.pushed.load(), 0);
  on_disk = true;
  // All 200 seconds are handed over, including what was recorded during the wait. They hold three
  // whole minutes, and the last 20 seconds stay pending.
  ASSERT_TRUE(eventually([&] { return following.pushed.load() == 200 * 16000; }));
  EXPECT_TRUE(job->following());
  EXPECT_TRUE(eventually([&] { return job->decoded() == 3; }));
}

// Each thread of this process and its nice value.
std::map<std::string, int> thread_nice() {
  std::map<std::string, int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    // A thread's name may itself contain spaces or brackets, so the fields are counted from the
    // last ')' and not from the start of the line.
    const std::string stat = testing::read_file(entry.path() / "stat");
    // After the name in parentheses: state, then fields 4 to 19, the last of them the nice value.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // The empty body is deliberate: each turn overwrites `field`, and after the seventeenth read
    // it holds field 19.
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    out[entry.path().filename().string()] = std::stoi(field);
  }
  return out;
}

// The live job runs below the recorder, but the threads the model starts when the job loads it serve every later
// transcription with that model, the one after Stop included: they keep the program's priority.
TEST_F(TranscriberTest, TheModelsThreadsKeepTheProgramsPriorityWhenTheLiveJobLoadsIt) {
  put_model(dir / "models", "tiny", testing::shared_dir() / "tiny-en-model");
  const auto transcriber = std::make_shared<Transcriber>(dir / "models", "tiny", whisper_loader(2));
  const fs::path audio = dir / "meeting.wav";
  fs::copy_file(testing::shared_dir() / "tiny-en-model" / "samples" / "sample_01.wav", audio);
  // Taken before the job starts, so that the threads already running can be left out below.
  const std::map<std::string, int> before = thread_nice();
  {
    // The block ends the job before the threads are listed again. Its own thread runs at a lower
    // priority and would otherwise be counted as one of the model's.
    const std::unique_ptr<RecordingTranscript> job = transcriber->follow(audio, "", {}, {}, 0.01);
    ASSERT_TRUE(eventually([&] { return job->following(); }));
    EXPECT_FALSE(transcriber->finish(*job, 3.8).value().empty());
  }
  std::size_t started = 0;
  for (const auto& [thread, nice] : thread_nice()) {
    if (before.count(thread)) continue;
    ++started;
    // Compares with 0, so the test program itself has to be running at the normal priority.
    EXPECT_EQ(nice, 0) << "thread " << thread;
  }
  // With no new thread the loop would have checked nothing and the test would pass without
  // meaning.
  EXPECT_GE(started, 1u) << "the model's worker";
}

}  // namespace
}  // namespace qvlf
