/*
 * Runs the Meetings engine inside the test process and checks settings, input choice, model
 * download, notes, export, recording and transcription. A Rig builds the engine on a temporary
 * home and hooks in fake audio, a scripted speech model and a clock the test sets, so time,
 * samples and decoded lines move only when a test moves them. Audio enters through feed(), and
 * decoded lines come from the rig's script at the moment a transcription starts. Two cases leave
 * out the speech hook and so reach the real runtime. The log file is shared by the whole process,
 * so tests that read it take a LogMark first and look only at what follows.
 */
#include "core/meetings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/log.h"
#include "core/notes/export.h"
#include "support/fake_hub.h"
#include "support/http_server.h"
#include "support/progress_print.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using Phase = Progress::Phase;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// 2025-03-04 (a Tuesday) 14:05:09 UTC; the suite runs with TZ=UTC.
constexpr double TUESDAY_1405 = 1741097109.0;

// Process-wide preparation that gtest runs once, before the first test. Expected titles and file
// names below are written in UTC, so a test that ran before this, or under another zone, would see
// other hours.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library caches the zone; tzset makes it read the new TZ value before local times are
    // computed.
    tzset();
    // Static, so the folder object lives until the process exits. A plain local would end with
    // SetUp while the tests still log into the folder.
    static TempDir log_dir("qvlf-meetings-log");
    set_log_file(log_dir / "debug.log");
  }
};
// Registration happens during static initialisation, before the tests are started. gtest takes
// ownership of the object and deletes it, so the pointer kept here must not be freed.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Log lines written since the mark was taken.
class LogMark {
 public:
  // The mark is only the file's length now. Take it right before the step under test, or lines
  // from set-up and earlier tests count as new.
  LogMark() : _offset(size()) {}
  std::string since() const {
    const std::string all = fs::exists(log_file()) ? testing::read_file(log_file()) : "";
    // With a mark of 500 and a file of 620 bytes this returns the last 120. If the file is now
    // shorter than the mark, say 80 bytes, the offset means nothing and all 80 are returned;
    // substr would throw on it.
    return all.size() >= _offset ? all.substr(_offset) : all;
  }

 private:
  static std::size_t size() {
    std::error_code ec;
    // The error_code overload reports a file that does not exist yet instead of throwing, and the
    // mark then becomes 0, so a mark can be taken before the first line is logged.
    const auto n = fs::file_size(log_file(), ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }
  std::size_t _offset;
};

// Audio that arrives only when the test feeds the recorder.
class FakeAudio : public AudioSource {
 public:
  struct Stream : InputStream {};
  void ready() override {}
  std::unique_ptr<InputStream> open(std::optional<int> device_index, int, Recorder&) override {
    // Noted before the error is thrown, so a refused open shows up in the list too. An empty
    // optional stands for the system's default input.
    opened.push_back(device_index);
    if (open_error) std::rethrow_exception(open_error);
    return std::make_unique<Stream>();
  }
  std::vector<std::optional<int>> opened;
  std::exception_ptr open_error;
};

// A speech engine that plays back a script. `before` runs on the transcribing thread before segment i is handed
// over, which lets a test cancel or swap settings at an exact point.
struct SpeechScript {
  std::vector<Segment> segments;
  double duration = 0;
  // Receives the zero-based index of the segment about to be returned. It may block, which holds
  // the transcription at that point until the test lets it go on.
  std::function<void(std::size_t)> before;
  // Thrown by the stream's first next(), not by transcribe(), so the failure comes after the model
  // has loaded and the job has begun.
  std::exception_ptr decode_error;
};

// Hands out a script's segments in order. The script is the stream's own copy, so a test that
// changes the rig's script affects the next transcription and not the one running.
class ScriptedStream : public SpeechStream {
 public:
  explicit ScriptedStream(SpeechScript script) : _script(std::move(script)) {}
  double duration_s() const override { return _script.duration; }
  // The order matters: an error wins over segments, the end is checked before the hook so it is
  // not called past the last index, and the hook runs before the segment is returned. A cancel
  // made inside the hook does not stop this stream, which still returns that segment; leaving it
  // out is up to the engine under test.
  std::optional<Segment> next() override {
    if (_script.decode_error) std::rethrow_exception(_script.decode_error);
    if (_next >= _script.segments.size()) return std::nullopt;
    if (_script.before) _script.before(_next);
    return _script.segments[_next++];
  }

 private:
  SpeechScript _script;
  std::size_t _next = 0;
};

// A speech model that ignores the audio path, so a recording need not hold real audio. It keeps
// the initial prompt of each call, which lets a test see what the vocabulary setting became.
class ScriptedModel : public SpeechModel {
 public:
  explicit ScriptedModel(std::function<SpeechScript()> script) : _script(std::move(script)) {}
  std::unique_ptr<SpeechStream> transcribe(const fs::path&, const SpeechRequest& request) override {
    prompts.push_back(request.initial_prompt);
    // The script is asked for anew on each call, so one loaded model can give different results in
    // two transcriptions.
    return std::make_unique<ScriptedStream>(_script());
  }
  std::vector<std::optional<std::string>> prompts;

 private:
  std::function<SpeechScript()> _script;
};

// One line for every whole second of audio the live job has pushed; its finish fails, as a failed live job's
// does, so the saved transcript is the file's own and the test tells the two apart.
class LinePerSecond : public SpeechFollower {
 public:
  void push(std::span<const float> pcm) override { _frames += pcm.size(); }
  std::optional<Segment> next() override {
    // A line is due once its whole second has arrived, at 16000 samples a second. With 40000
    // samples pushed, the checks against 16000 and 32000 pass and the one against 48000 does not:
    // two lines come out, then nothing until more audio is pushed. The text starts with a space,
    // so a listener that gets "second 1" shows that it was trimmed.
    if ((_given + 1) * 16000 > _frames) return std::nullopt;
    ++_given;
    return Segment{double(_given - 1), double(_given), " second " + std::to_string(_given)};
  }
  std::unique_ptr<SpeechStream> finish() override { throw std::runtime_error("left to the file"); }

 private:
  std::size_t _frames = 0;
  std::size_t _given = 0;
};

// Adds live following to the scripted model. transcribe() is inherited, so the live lines ("second
// 1") and the lines made from the file come from different sources and cannot be confused.
class FollowingScriptedModel : public ScriptedModel {
 public:
  using ScriptedModel::ScriptedModel;
  std::unique_ptr<SpeechFollower> follow(const SpeechRequest&) override { return std::make_unique<LinePerSecond>(); }
};

Device input(int index, const std::string& name) { return Device{index, name, 1, index == 0}; }

// Two seconds long whatever the text: segment(5, ...) covers 5 to 7. Tests that look up times rely
// on the start only.
Segment segment(double start, const std::string& text) { return Segment{start, start + 2, text, 0}; }

// Everything an engine needs, with the knobs a test turns. The hooks hold a pointer to the rig, so
// it must stay in place and outlive the engine; tests declare it first so that it is destroyed
// last. The temporary folder is the first member because the locations are built from it.
struct Rig {
  TempDir dir{"qvlf-meetings"};
  Locations locations = Locations::under(dir / "home");
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::vector<Device> inputs;
  // Stands still until a test changes it. File names and default titles are therefore predictable,
  // and two recordings started in a row fall in the same second.
  double now = TUESDAY_1405;
  SpeechScript script;
  // The callback reads the rig's script when a transcription starts, so a script filled in after
  // the rig or the engine was built still takes effect.
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>([this] { return script; });
  std::vector<std::string> loaded_sizes;
  std::exception_ptr load_error;

  std::unique_ptr<Meetings> engine(const Settings& settings = {}) {
    MeetingsHooks hooks;
    hooks.audio = audio;
    hooks.list_inputs = [this] { return inputs; };
    hooks.now = [this] { return now; };
    hooks.load_speech = [this](const std::string& size, const fs::path&) -> std::shared_ptr<SpeechModel> {
      // Noted before the possible error, so the list counts attempts to load, failed ones
      // included. The same model object is returned each time, so its prompts add up over several
      // loads.
      loaded_sizes.push_back(size);
      if (load_error) std::rethrow_exception(load_error);
      return model;
    };
    return std::make_unique<Meetings>(locations, settings, hooks);
  }

  // A meeting row with an audio file and the given transcript.
  std::int64_t recorded(Meetings& m, const std::vector<Segment>& segments = {}, const std::string& title = "Sync") {
    // The counter keeps files apart when a title repeats: two meetings called "Sync" get Sync1.wav
    // and Sync2.wav.
    const fs::path path = locations.recordings_dir / (title + std::to_string(++_files) + ".wav");
    // Four bytes are enough, because transcribing needs the file to be there while the scripted
    // model does not read it. This is not a playable recording.
    testing::write_file(path, "RIFF");
    const std::int64_t id = m.store.create_meeting(title, now, path);
    // Moves the row from recording to recorded, the state a transcription starts from in these
    // tests. A test that needs a length calls finish_recording again with its own.
    m.store.finish_recording(id, 0);
    if (!segments.empty()) m.store.replace_segments(id, segments);
    return id;
  }

 private:
  int _files = 0;
};

// Calls the recorder's audio callback on the test's own thread, one channel, as a sound library
// would. At 16 kHz, 24000 frames are 1.5 seconds, so a test picks the recording's exact length
// through the frame count.
void feed(Recorder& recorder, std::size_t frames) {
  const std::vector<float> block(frames, 0.25f);
  recorder._on_audio(block.data(), block.size(), 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Construction and settings

TEST(MeetingsConstruction, CreatesTheHomeFoldersAndTheLibrary) {
  Rig rig;
  auto m = rig.engine();
  EXPECT_TRUE(fs::is_directory(rig.locations.recordings_dir));
  EXPECT_TRUE(fs::is_directory(rig.locations.models_dir));
  EXPECT_TRUE(fs::exists(rig.locations.meetings_db));
  EXPECT_TRUE(m->meetings().empty());
  EXPECT_FALSE(m->recording());
  EXPECT_FALSE(m->active_meeting_id());
  // No speech model is loaded by the constructor; the transcriber first appears with a download or
  // a transcription.
  EXPECT_EQ(m->_current_transcriber(), nullptr);
}

TEST(MeetingsConstruction, FailsWhenTheHomeCannotBeCreated) {
  Rig rig;
  testing::write_file(rig.dir / "home", "a file where the folder should be");
  EXPECT_THROW(rig.engine(), std::exception);
}

TEST(MeetingsConfig, IsACopyThatTheCallerCannotChangeLater) {
  Rig rig;
  Settings settings{.model_size = "tiny"};
  auto m = rig.engine(settings);
  settings.model_size = "small";
  // The engine was given "tiny" and the caller's struct says "small" by now, so this fails if the
  // engine refers to the caller's object instead of holding its own.
  EXPECT_EQ(m->status().model, "tiny");
  m->update_config(Settings{});
  EXPECT_EQ(*m->config(), Settings{});
  EXPECT_EQ(m->status().model, "base");
}

TEST(MeetingsConfig, ReadersSeeTheOldOrTheNewMapNeverAMix) {
  Rig rig;
  auto m = rig.engine({.input_device = "a", .vocabulary = "a"});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string v = i % 2 ? "a" : "b";
      // Both fields get the same value in each update, and the initial settings agree as well. A
      // reader that finds them different has therefore seen parts of two updates.
      m->update_config({.input_device = v, .vocabulary = v});
    }
    done = true;
  });
  int mixed = 0;
  while (!done) {
    // Both fields are read from one snapshot. Two separate calls to config() could fall on either
    // side of an update and differ without anything being wrong.
    const auto snapshot = m->config();
    if (snapshot->vocabulary != snapshot->input_device) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

TEST(MeetingsConfig, ModelSizeChangeDropsTheTranscriberAndNothingElseDoes) {
  struct Case {
    const char* name;
    Settings before, after;
    bool kept;
  };
  // Empty settings mean the "base" size. Going from "small" to empty settings is thus a real
  // change of model, while going from empty settings to a notes setting stays on "base" and must
  // keep the transcriber.
  const Case cases[] = {
      {"same size", {.model_size = "base"}, {.model_size = "base", .vocabulary = "Quiverleaf"}, true},
      {"other size", {.model_size = "base"}, {.model_size = "small"}, false},
      {"back to the default size", {.model_size = "small"}, {}, false},
      {"other settings only", {}, {.notes_backend = "off"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.script.segments = {{0, 1, "Hello."}};
    auto m = rig.engine(c.before);
    const auto id = rig.recorded(*m);
    m->transcribe(id);
    const auto loaded = m->_current_transcriber();
    ASSERT_NE(loaded, nullptr);
    m->update_config(c.after);
    // Compares identity: after the update the engine must hold either the very same transcriber or
    // a different value, which is null when it was dropped.
    EXPECT_EQ(m->_current_transcriber() == loaded, c.kept);
  }
}

TEST(MeetingsConfig, TheNextTranscriptionLoadsTheNewSize) {
  Rig rig;
  rig.script.segments = {{0, 1, "Hello."}};
  auto m = rig.engine({.model_size = "tiny"});
  const auto id = rig.recorded(*m);
  m->transcribe(id);
  m->transcribe(id);  // kept: loaded once
  m->update_config({.model_size = "small"});
  m->transcribe(id);
  // Three transcriptions and two loads: the second run reuses "tiny", and the change of settings
  // makes the third load "small".
  EXPECT_THAT(rig.loaded_sizes, ElementsAre("tiny", "small"));
}

TEST(MeetingsConfig, ARunningJobKeepsItsTranscriberAfterTheModelChanges) {
  Rig rig;
  std::promise<void> reached, swapped;
  // Taken before the job starts, because a promise hands out its future only once and the hook
  // waits on it from the job's thread.
  auto swapped_future = swapped.get_future();
  rig.script.segments = {{0, 1, "One."}, {1, 2, "Two."}, {2, 3, "Three."}};
  rig.script.before = [&](std::size_t i) {
    // Only the second segment stops the job. Without this check the third would call set_value on
    // a promise already fulfilled, which throws and would fail the transcription.
    if (i != 1) return;
    reached.set_value();
    swapped_future.wait();
  };
  auto m = rig.engine({.model_size = "tiny"});
  const auto id = rig.recorded(*m);
  auto job = std::async(std::launch::async, [&] { return m->transcribe(id); });
  reached.get_future().wait();
  m->update_config({.model_size = "small"});
  EXPECT_EQ(m->_current_transcriber(), nullptr);
  m->cancel();  // reaches only the transcriber the engine holds: none
  swapped.set_value();
  // All three segments arrive although the model was changed and a cancel was sent while the job
  // stood between the first and the second. The job keeps its own hold on the transcriber it began
  // with, so dropping it from the engine neither ends the job nor lets the cancel reach it.
  EXPECT_EQ(job.get().size(), 3u);
  EXPECT_EQ(m->meeting(id)->state, MeetingState::transcribed);
}

// ---------------------------------------------------------------------------------------------------------------
// Inputs, models and status

TEST(MeetingsInputs, TheRememberedInputByNameElseTheBestCandidate) {
  Rig rig;
  rig.inputs = {input(0, "MacBook Pro Microphone"), input(1, "BlackHole 2ch")};
  auto m = rig.engine({.input_device = "BlackHole 2ch"});
  EXPECT_EQ(m->chosen_device()->name, "BlackHole 2ch");
  m->update_config({.input_device = "Gone"});
  // A remembered name that is not among the inputs is no error: the choice falls back to the best
  // candidate, here the microphone rather than the loopback device.
  EXPECT_EQ(m->chosen_device()->name, "MacBook Pro Microphone");
  rig.inputs.clear();
  EXPECT_FALSE(m->chosen_device());
  EXPECT_EQ(m->capture_warning(), qvlf::capture_warning(std::nullopt));
}

// Settings that name another input tell the listener what a recording would use now, once per change.
TEST(MeetingsInputs, TheListenerHearsEachChangeOfTheChoiceFromTheSettings) {
  Rig rig;
  rig.inputs = {input(0, "MacBook Pro Microphone"), input(1, "BlackHole 2ch")};
  auto m = rig.engine({.input_device = "BlackHole 2ch"});
  std::vector<InputChoice> told;
  m->set_input_listener([&](const InputChoice& choice) { told.push_back(choice); });
  m->update_config({.input_device = "MacBook Pro Microphone"});
  m->update_config({.input_device = "MacBook Pro Microphone", .model_size = "tiny"});  // the same input
  m->update_config({.input_device = "Gone"});  // falls back to the same best candidate
  m->update_config({.input_device = "BlackHole 2ch"});
  // Four updates, two calls. The first moves the choice from BlackHole to the microphone, the next
  // two still resolve to the microphone, and the last goes back. What counts is the device the
  // settings lead to, not the name written in them.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].device->name, "MacBook Pro Microphone");
  EXPECT_EQ(told[0].warning, qvlf::capture_warning(told[0].device));
  EXPECT_EQ(told[1].device->name, "BlackHole 2ch");
  EXPECT_EQ(told[1].warning, "");
  m->set_input_listener({});
  m->update_config({.input_device = "MacBook Pro Microphone"});
  EXPECT_EQ(told.size(), 2u) << "a cleared listener was called";
}

TEST(MeetingsStatus, ReportsTheLibraryTheInputAndTheModel) {
  Rig rig;
  rig.inputs = {input(0, "BlackHole 2ch")};
  auto m = rig.engine({.model_size = "tiny"});
  const auto id = rig.recorded(*m);
  // Overwrites the zero length the rig stored, so the total below has something to add up.
  m->store.finish_recording(id, 90.5);
  EXPECT_EQ(m->status(), (MeetingsStatus{1, 90.5, "BlackHole 2ch", true, "tiny", false}));

  rig.inputs.clear();
  m->update_config(Settings{});
  EXPECT_EQ(m->status(), (MeetingsStatus{1, 90.5, "", false, "base", false}));
}

TEST(MeetingsStatus, AModelOnDiskIsReady) {
  Rig rig;
  auto m = rig.engine({.model_size = "tiny"});
  EXPECT_FALSE(m->model_ready());
  // Written after the engine was built, so readiness has to be looked up on disk when asked. The
  // content is not a real model: ready means that the file is present in the cache layout, not
  // that it would load.
  testing::write_file(rig.locations.models_dir / "models--Systran--faster-whisper-tiny" / "snapshots" / "x" / "model.bin",
                      "weights");
  EXPECT_TRUE(m->model_ready());
  EXPECT_TRUE(m->status().model_ready);
}

// A hub on loopback serving a small generated model under the default size's repository.
struct ModelHub {
  TempDir source{"qvlf-meetings-hub"};
  // Declared before the hub and the endpoint variable because both are initialised from it.
  // Members are destroyed in reverse, so the server also outlasts them.
  testing::HttpServer server;
  testing::FakeHub hub{server, std::string("Systran/faster-whisper-") + DEFAULT_MODEL};
  testing::ScopedEnv endpoint{"HF_ENDPOINT", server.url().c_str()};
  testing::ScopedEnv online{"HF_HUB_OFFLINE", nullptr};

  // `cut` bytes short of its end, model.bin no longer loads (the hub's checksum is of the cut file).
  explicit ModelHub(std::size_t cut = 0) {
    testing::write_whisper_model(source.path());
    if (cut) {
      const std::string bin = testing::read_file(source / "model.bin");
      testing::write_file(source / "model.bin", bin.substr(0, bin.size() - cut));
    }
    hub.publish_folder(source.path());
  }
};

TEST(MeetingsDownload, TheFirstTranscriptionUsesTheModelTheDownloadLoaded) {
  ModelHub hub;
  Rig rig;
  rig.script.segments = {{0, 2, "Hello."}};
  auto m = rig.engine();
  ASSERT_FALSE(m->model_ready());

  std::vector<Phase> loading;
  ASSERT_TRUE(m->download_model({}, [&](const Progress& p) { loading.push_back(p.phase); }));
  EXPECT_TRUE(m->model_ready());
  // The load that proved the model whole is the transcriber's, and it reported as the transcription's own would.
  EXPECT_EQ(rig.loaded_sizes, std::vector<std::string>{DEFAULT_MODEL});
  EXPECT_EQ(loading, std::vector<Phase>{Phase::loading});

  const auto id = rig.recorded(*m);
  std::vector<Phase> phases;
  ASSERT_EQ(m->transcribe(id, [&](const Progress& p) { phases.push_back(p.phase); }).size(), 1u);
  EXPECT_EQ(rig.loaded_sizes, std::vector<std::string>{DEFAULT_MODEL});  // not loaded again
  // No loading phase, because the transcriber kept from the download is used as it is. A
  // transcription that has to load reports that phase first.
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::transcribing, Phase::done}));
}

TEST(MeetingsDownload, AModelThatDoesNotLoadFailsTheDownloadAndIsNotKept) {
  struct Case {
    const char* name;
    std::size_t cut;   // bytes cut off the served model.bin
    bool stand_in;     // the rig's loader, failing; else the real runtime
    std::string want;  // in the one log line
  };
  const Case cases[] = {
      {"the real runtime refuses a cut model.bin", 100, false, "[Model] download base failed: /"},
      {"the transcriber's loader fails", 0, true, "[Model] download base failed: model damaged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelHub hub(c.cut);
    Rig rig;
    // Set in both cases but felt only through the rig's loader. The other branch builds its engine
    // without a load_speech hook, so there the failure comes from the real runtime reading the
    // shortened file.
    rig.load_error = std::make_exception_ptr(std::runtime_error("model damaged"));
    std::unique_ptr<Meetings> m;
    if (c.stand_in) {
      m = rig.engine();
    } else {
      MeetingsHooks hooks;
      hooks.audio = rig.audio;
      hooks.list_inputs = [] { return std::vector<Device>{}; };
      m = std::make_unique<Meetings>(rig.locations, Settings{}, hooks);
    }
    LogMark mark;
    EXPECT_FALSE(m->download_model());
    const std::string logged = mark.since();
    EXPECT_THAT(logged, HasSubstr(c.want));
    // A single line break means that a failed download logs once, even though the loader was tried
    // more than once on the way.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    // A complete file stays on disk: nothing deletes models.
    EXPECT_TRUE(ModelManager::is_downloaded(DEFAULT_MODEL, rig.locations.models_dir));
    // Nothing was kept: the next transcription loads again, and fails.
    const auto id = rig.recorded(*m);
    // The kind of error depends on which loader ran, so only the failure itself is checked here;
    // the state of the meeting is checked next.
    EXPECT_ANY_THROW(m->transcribe(id));
    EXPECT_EQ(m->meeting(id)->state, MeetingState::failed);
    if (c.stand_in) {
      // The download's load, again after the copy that did not load was set aside and fetched once more, then the
      // transcription's.
      EXPECT_EQ(rig.loaded_sizes.size(), 3u);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Library operations and notes read back

TEST(MeetingsLibrary, ForwardsToTheStore) {
  Rig rig;
  auto m = rig.engine();
  const auto a = rig.recorded(*m, {segment(0, "The budget is approved.")}, "Alpha");
  // Moves the clock so that the second meeting is clearly the newer one. The limits of 1 below
  // expect the newest first, and equal start times would leave that order open.
  rig.now += 60;
  const auto b = rig.recorded(*m, {segment(0, "Budget talk again.")}, "Beta");
  ASSERT_EQ(m->meetings().size(), 2u);
  EXPECT_EQ(m->meetings(1).front().id, b);
  EXPECT_EQ(m->search("budget").size(), 2u);
  EXPECT_EQ(m->search("budget", 1).front().meeting_id, b);
  m->rename(a, "  Renamed  ");
  EXPECT_EQ(m->meeting(a)->title, "Renamed");
  // Read before the delete, since the row that holds the path is gone afterwards.
  const std::string audio = m->meeting(a)->audio_path;
  m->delete_meeting(a);
  EXPECT_FALSE(m->meeting(a));
  EXPECT_TRUE(m->segments(a).empty());
  EXPECT_FALSE(fs::exists(audio));
}

TEST(MeetingsNotesFor, PutsTheTimesBackByTheFirstSixtyCharacters) {
  const std::string long_line =
      "We will ship the new onboarding flow to every customer in the spring release, not earlier";
  struct Case {
    const char* name;
    std::string saved;
    double want;
  };
  // Saved note lines carry no times, so reading them back looks each one up in the transcript by
  // its trimmed, lower-cased first sixty characters. "Let's do it." was said at 5 and at 50
  // seconds and gets 50. "Monday" instead of "Friday" lies within the sixty characters, so that
  // line matches nothing and gets 0.
  const Case cases[] = {
      {"verbatim", "We decided to ship on Friday.", 12.0},
      {"case and surrounding spaces", "  we DECIDED to ship on friday.  ", 12.0},
      {"differs within sixty", "We decided to ship on Monday.", 0.0},
      {"same first sixty, different tail", long_line.substr(0, 60) + " and that is final", 30.0},
      {"repeated line takes the later time", "Let's do it.", 50.0},
      {"non-ASCII lower-casing", "ÉCOLE STARTS IN MAY.", 70.0},
  };
  Rig rig;
  auto m = rig.engine();
  const auto id = rig.recorded(*m, {segment(5, "Let's do it."), segment(12, "We decided to ship on Friday."),
                                    segment(30, long_line), segment(50, "  let's do it.  "),
                                    segment(70, "École starts in May.")});
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.saved);
  m->store.save_notes(id, "Summary.", lines, {lines[1]}, "ollama");

  const Notes notes = m->notes_for(id);
  EXPECT_EQ(notes.summary, "Summary.");
  EXPECT_EQ(notes.backend, "ollama");
  ASSERT_EQ(notes.decisions.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(notes.decisions[i].text, cases[i].saved);
    EXPECT_EQ(notes.decisions[i].at, cases[i].want);
    EXPECT_EQ(notes.decisions[i].confidence, "quoted");  // model-written lines come back quoted too
  }
  ASSERT_EQ(notes.actions.size(), 1u);
  EXPECT_EQ(notes.actions[0].at, 12.0);
}

TEST(MeetingsNotesFor, UnknownIdAndEmptyLabelGiveExtractive) {
  Rig rig;
  auto m = rig.engine();
  const Notes none = m->notes_for(404);
  EXPECT_TRUE(none.summary.empty());
  EXPECT_TRUE(none.decisions.empty());
  EXPECT_TRUE(none.actions.empty());
  EXPECT_EQ(none.backend, "extractive");

  const auto id = rig.recorded(*m);
  m->store.save_notes(id, "S", {}, {"Anna will send the deck."}, "");
  const Notes saved = m->notes_for(id);
  EXPECT_EQ(saved.backend, "extractive");
  // The meeting has no transcript, so the line cannot be matched and its time falls back to zero
  // instead of the read failing.
  EXPECT_EQ(saved.actions.at(0).at, 0.0);
  EXPECT_EQ(saved.actions.at(0).timestamp(), "0:00");
}

TEST(MeetingsMatchKey, StripsLowersAndCutsByCodePoints) {
  EXPECT_EQ(_match_key("  Hello World \n"), "hello world");
  EXPECT_EQ(_match_key(std::string(70, 'A')), std::string(60, 'a'));
  // 61 code points but 63 bytes, as "É" takes two bytes in UTF-8. Cutting at 60 bytes would leave
  // half a character; cutting at 60 code points keeps 59 letters and one whole "é".
  const std::string accented = std::string(59, 'e') + "ÉÉ";
  EXPECT_EQ(_match_key(accented), std::string(59, 'e') + "é");
}

// ---------------------------------------------------------------------------------------------------------------
// Export

class MeetingsExport : public ::testing::Test {
 protected:
  Rig rig;
  std::unique_ptr<Meetings> m = rig.engine();
  std::int64_t id = rig.recorded(*m, {segment(3, "We decided to ship on Friday.")});
  void SetUp() override { m->store.save_notes(id, "Shipping.", {"We decided to ship on Friday."}, {}, ""); }
};

TEST_F(MeetingsExport, CreatesMissingFoldersAndWritesTheFullDocument) {
  const fs::path target = rig.dir / "a" / "b" / "notes.md";
  EXPECT_EQ(m->export_markdown(id, target), target);
  const auto meeting = *m->meeting(id);
  EXPECT_EQ(testing::read_file(target), full_markdown(meeting, m->notes_for(id), m->segments(id)));
  EXPECT_THAT(testing::read_file(target), HasSubstr("0:03"));  // the time was put back
}

TEST_F(MeetingsExport, WithoutTranscriptWritesTheNotesDocument) {
  const fs::path target = rig.dir / "notes.md";
  m->export_markdown(id, target, false);
  EXPECT_EQ(testing::read_file(target), notes_markdown(*m->meeting(id), m->notes_for(id)));
}

TEST_F(MeetingsExport, ReplacesAnExistingFileAndLeavesNoTemporaryBehind) {
  const fs::path folder = rig.dir / "out";
  const fs::path target = folder / "notes.md";
  // Much longer than the new document, so writing over it without shortening the file would leave
  // a tail of x characters and fail the comparison.
  testing::write_file(target, std::string(100000, 'x'));
  // Narrower than usual defaults, so that a replacement file created with ordinary permissions is
  // noticed: the export must carry the old file's mode over.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  m->export_markdown(id, target, false);
  EXPECT_EQ(testing::read_file(target), notes_markdown(*m->meeting(id), m->notes_for(id)));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Exactly one entry, the document itself. A temporary file forgotten next to it would make this
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(MeetingsExport, ThroughALinkReplacesTheFileItPointsAt) {
  const fs::path real = rig.dir / "real.md";
  testing::write_file(real, "old");
  const fs::path link = rig.dir / "link.md";
  fs::create_symlink(real, link);
  m->export_markdown(id, link, false);
  // Replacing the path itself would turn the link into a regular file and leave the old text in
  // the real one; this line and the next rule out both.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(real), notes_markdown(*m->meeting(id), m->notes_for(id)));
}

TEST_F(MeetingsExport, FailuresLeaveTheOldFileWhole) {
  EXPECT_THAT([&] { m->export_markdown(9999, rig.dir / "x.md"); },
              ::testing::ThrowsMessage<InvalidArgumentError>("No such meeting."));
  EXPECT_FALSE(fs::exists(rig.dir / "x.md"));

  // A folder where the parent should be: the folder cannot be created.
  testing::write_file(rig.dir / "blocker", "");
  EXPECT_THROW(m->export_markdown(id, rig.dir / "blocker" / "x.md"), fs::filesystem_error);

  // A destination that is a folder: nothing is replaced, nothing is left over.
  const fs::path folder_target = rig.dir / "taken";
  testing::write_file(folder_target / "inside.txt", "keep");
  // The target is a folder with something in it, which a file cannot replace. The failure comes
  // late, after the parent folder was found usable, so the loop below also looks for a temporary
  // file left in that parent.
  EXPECT_THROW(m->export_markdown(id, folder_target), fs::filesystem_error);
  EXPECT_EQ(testing::read_file(folder_target / "inside.txt"), "keep");
  for (const auto& entry : fs::directory_iterator(rig.dir.path()))
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp")));
}

// ---------------------------------------------------------------------------------------------------------------
// Recording

TEST(MeetingsDefaultTitle, EnglishTwelveHourClock) {
  struct Case {
    double at;
    const char* want;
  };
  // Midnight and noon are the hours that a plain remainder by 12 would show as 0; both must read
  // 12, with AM and PM telling them apart. The last time is noon of the next day and checks that
  // the weekday moves on.
  const Case cases[] = {
      {TUESDAY_1405, "Tuesday meeting, 2:05 PM"},
      {1741048200.0, "Tuesday meeting, 12:30 AM"},  // 2025-03-04 00:30
      {1741079220.0, "Tuesday meeting, 9:07 AM"},   // 2025-03-04 09:07
      {1741089600.0, "Tuesday meeting, 12:00 PM"},  // noon
      {1741132740.0, "Tuesday meeting, 11:59 PM"},
      {1741176000.0, "Wednesday meeting, 12:00 PM"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_title(c.at), c.want) << c.at;
}

TEST(MeetingsRecordingName, StartTimeAndACounterForTheSameSecond) {
  EXPECT_EQ(_recording_name(TUESDAY_1405), "2025-03-04 14-05-09.wav");
  EXPECT_EQ(_recording_name(TUESDAY_1405 + 0.99), "2025-03-04 14-05-09.wav");
  // The counter is zero-based while the name counts from one: 0 adds nothing and 1 gives "(2)".
  // The fraction of a second in the line above is cut off, not rounded up to 10 seconds.
  EXPECT_EQ(_recording_name(TUESDAY_1405, 1), "2025-03-04 14-05-09 (2).wav");
}

TEST(MeetingsRecording, StartsARowAndFinishesItWithTheWrittenDuration) {
  Rig rig;
  rig.inputs = {input(0, "Built-in Microphone"), input(3, "BlackHole 2ch")};
  auto m = rig.engine({.input_device = "BlackHole 2ch"});
  LogMark mark;
  const Meeting started = m->start_recording("  Planning  ");
  EXPECT_EQ(started.title, "Planning");
  EXPECT_EQ(started.state, MeetingState::recording);
  EXPECT_EQ(started.device_name, "BlackHole 2ch");
  EXPECT_TRUE(started.both_sides);
  EXPECT_EQ(started.started_at, TUESDAY_1405);
  EXPECT_EQ(fs::path(started.audio_path), rig.locations.recordings_dir / "2025-03-04 14-05-09.wav");
  // 3 is the index the device carries, not its place in the list, which is 1. Passing the place
  // would open another input.
  EXPECT_THAT(rig.audio->opened, ElementsAre(3));
  EXPECT_EQ(m->active_meeting_id(), started.id);
  EXPECT_TRUE(m->recording());

  feed(m->recorder, 24000);  // 1.5 s
  const auto finished = m->stop_recording();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->state, MeetingState::recorded);
  EXPECT_DOUBLE_EQ(finished->duration, 1.5);
  EXPECT_FALSE(m->active_meeting_id());
  EXPECT_FALSE(m->stop_recording());  // twice: nothing more happens
  EXPECT_EQ(m->meeting(started.id)->duration, 1.5);
  const std::string log = mark.since();
  EXPECT_THAT(log, HasSubstr("] [Record] started " + std::to_string(started.id) + " on BlackHole 2ch\n"));
  // A length of 1.5 seconds is logged as 0:01: the clock text drops the fraction, while the row
  // keeps it.
  EXPECT_THAT(log, HasSubstr("] [Record] stopped " + std::to_string(started.id) + " at 0:01\n"));
}

TEST(MeetingsRecording, LinesDecodedWhileRecordingReachTheListenerAndTheSavedTranscriptIsTheFilesOwn) {
  Rig rig;
  // Must replace the model before anything loads it, since the rig's loader returns whatever is
  // set at that moment.
  rig.model = std::make_shared<FollowingScriptedModel>([&rig] { return rig.script; });
  rig.script.segments = {{0, 2.5, std::string(" the whole sentence")}};
  rig.script.duration = 3;
  auto m = rig.engine({.notes_backend = "off"});
  // The listener is called from the live job's thread while the test reads the list, so both sides
  // take this lock.
  std::mutex lock;
  std::vector<std::pair<std::int64_t, std::string>> heard;
  m->set_live_listener([&](std::int64_t id, const Segment& line) {
    std::lock_guard guard(lock);
    heard.emplace_back(id, line.text);
  });
  const Meeting meeting = m->start_recording("Standup");
  feed(m->recorder, 16000 * 3);
  const auto heard_lines = [&] {
    std::lock_guard guard(lock);
    return heard.size();
  };
  // Waits up to a minute (6000 times 10 ms) and leaves as soon as two lines are in. Three seconds
  // were fed, so a third line may come as well, and the checks below allow for it.
  for (int i = 0; i < 6000 && heard_lines() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard guard(lock);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], std::make_pair(meeting.id, std::string("second 1")));
    EXPECT_EQ(heard[1], std::make_pair(meeting.id, std::string("second 2")));
  }
  m->stop_recording();
  // The listener refers to the lock and the list, which are declared after the engine and so
  // destroyed before it. Clearing it here ensures that later work, such as the transcription
  // below, does not call into them.
  m->set_live_listener({});
  // Under ten minutes the lines were a preview: the transcript is made from the file with the wider beam.
  const std::vector<Segment> saved = m->transcribe(meeting.id);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].text, "the whole sentence");
  EXPECT_EQ(m->segments(meeting.id).size(), 1u);
}

TEST(MeetingsRecording, BlankTitleAndNoInputGiveDefaults) {
  Rig rig;
  auto m = rig.engine();
  LogMark mark;
  const Meeting started = m->start_recording("   ");
  EXPECT_EQ(started.title, "Tuesday meeting, 2:05 PM");
  EXPECT_EQ(started.device_name, "");
  EXPECT_FALSE(started.both_sides);
  EXPECT_THAT(rig.audio->opened, ElementsAre(std::nullopt));  // the system's default input
  EXPECT_THAT(mark.since(), HasSubstr(" on default\n"));
  const auto finished = m->stop_recording();  // no audio arrived
  EXPECT_EQ(finished->duration, 0.0);
  EXPECT_EQ(finished->state, MeetingState::recorded);
}

TEST(MeetingsRecording, SameSecondRecordingsKeepFilesOfTheirOwn) {
  Rig rig;
  auto m = rig.engine();
  const Meeting first = m->start_recording();
  feed(m->recorder, 16000);
  m->stop_recording();
  // Taken once the first file is finished. If a later start in the same second reused its name,
  // the size or the stored length of the first recording would change.
  const auto first_size = fs::file_size(first.audio_path);
  const Meeting second = m->start_recording();
  feed(m->recorder, 8000);
  m->stop_recording();
  const Meeting third = m->start_recording();
  m->stop_recording();
  EXPECT_EQ(fs::path(second.audio_path).filename(), "2025-03-04 14-05-09 (2).wav");
  EXPECT_EQ(fs::path(third.audio_path).filename(), "2025-03-04 14-05-09 (3).wav");
  EXPECT_EQ(fs::file_size(first.audio_path), first_size);
  EXPECT_DOUBLE_EQ(m->meeting(first.id)->duration, 1.0);
  EXPECT_DOUBLE_EQ(m->meeting(second.id)->duration, 0.5);
}

TEST(MeetingsRecording, AFailedStartLeavesNoRowAndNoFile) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* message;
  };
  const Case cases[] = {
      {"audio library refuses", std::make_exception_ptr(RecorderError("Device unavailable")), "Device unavailable"},
      {"another failure", std::make_exception_ptr(std::runtime_error("boom")), "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.audio->open_error = c.error;
    auto m = rig.engine();
    // Both errors must come out as RecorderError with the original message. The second is thrown
    // as a plain runtime_error, so an engine that let it through unchanged would escape the catch
    // and fail the test.
    try {
      m->start_recording("Doomed");
      ADD_FAILURE() << "start_recording did not throw";
    } catch (const RecorderError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_TRUE(m->meetings().empty());
    // Neither trace of the attempt may remain: no row in the library and no file in the folder,
    // even if one had been opened before the audio was refused.
    EXPECT_TRUE(fs::is_empty(rig.locations.recordings_dir));
    EXPECT_FALSE(m->active_meeting_id());
  }
}

TEST(MeetingsRecording, AnUncreatableRecordingsFolderLeavesNoRow) {
  Rig rig;
  auto m = rig.engine();
  fs::remove_all(rig.locations.recordings_dir);
  testing::write_file(rig.locations.recordings_dir, "a file where the folder should be");
  EXPECT_THROW(m->start_recording(), RecorderError);
  EXPECT_TRUE(m->meetings().empty());
}

TEST(MeetingsRecording, StartWhileRecordingKeepsTheRunningOne) {
  Rig rig;
  auto m = rig.engine();
  const Meeting first = m->start_recording("First");
  // Gives the second start a different file name, so the refusal can only come from the running
  // recording and not from a name already in use.
  rig.now += 1;
  EXPECT_THAT([&] { m->start_recording("Second"); }, ::testing::ThrowsMessage<RecorderError>("Already recording."));
  ASSERT_EQ(m->meetings().size(), 1u);
  EXPECT_EQ(m->active_meeting_id(), first.id);
  feed(m->recorder, 16000);
  EXPECT_DOUBLE_EQ(m->stop_recording()->duration, 1.0);
}

TEST(MeetingsRecording, StopAfterTheRowWasDeleted) {
  Rig rig;
  auto m = rig.engine();
  const Meeting started = m->start_recording();
  m->delete_meeting(started.id);
  LogMark mark;
  // Nothing is returned because there is no row left to finish, yet the recorder really stops and
  // the stop is logged, as the next two lines check.
  EXPECT_FALSE(m->stop_recording());
  EXPECT_FALSE(m->recording());
  EXPECT_THAT(mark.since(), HasSubstr("[Record] stopped " + std::to_string(started.id) + " at 0:00"));
  EXPECT_TRUE(m->meetings().empty());
}

TEST(MeetingsRecording, CloseWhileRecordingKeepsTheRowAndAValidFile) {
  Rig rig;
  auto m = rig.engine();
  const Meeting started = m->start_recording();
  feed(m->recorder, 32000);
  m->close();
  // Destroys the first engine before another opens the same library, so the row is read back from
  // disk and not from memory.
  m.reset();
  auto reopened = rig.engine();
  const auto row = reopened->meeting(started.id);
  // Closing completes the audio file but does not finish the row: the state stays recording and
  // the length 0, although the file holds two seconds (32000 frames). This is the state that
  // recover_interrupted() picks up.
  EXPECT_EQ(row->state, MeetingState::recording);
  EXPECT_EQ(row->duration, 0.0);
  EXPECT_DOUBLE_EQ(wav_duration(started.audio_path), 2.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Transcription, notes and processing

TEST(MeetingsTranscribe, UnknownIdChangesNothing) {
  Rig rig;
  auto m = rig.engine();
  EXPECT_TRUE(m->transcribe(77).empty());
  // The id is looked up before any model is loaded, so a wrong id costs nothing.
  EXPECT_TRUE(rig.loaded_sizes.empty());
}

TEST(MeetingsTranscribe, AMissingRecordingFailsTheMeeting) {
  Rig rig;
  auto m = rig.engine();
  const auto id = rig.recorded(*m);
  const std::string path = m->meeting(id)->audio_path;
  fs::remove(path);
  EXPECT_THAT([&] { m->transcribe(id); }, ::testing::ThrowsMessage<NotFoundError>("The recording is missing: " + path));
  EXPECT_EQ(m->meeting(id)->state, MeetingState::failed);
}

TEST(MeetingsTranscribe, StoresTheSegmentsAndReplacesThemNextTime) {
  Rig rig;
  rig.script.segments = {{0, 1.5, " Hello there. "}, {1.5, 3, "   "}, {3, 4, "Bye."}};
  auto m = rig.engine({.vocabulary = "Quiverleaf"});
  const auto id = rig.recorded(*m);
  std::vector<Phase> phases;
  const auto produced = m->transcribe(id, [&](const Progress& p) { phases.push_back(p.phase); });
  ASSERT_EQ(produced.size(), 2u);
  EXPECT_EQ(m->meeting(id)->state, MeetingState::transcribed);
  // Three scripted segments give two transcribing reports, matching the two kept; the one made of
  // blanks is dropped and not stored.
  EXPECT_THAT(phases, ElementsAre(Phase::loading, Phase::transcribing, Phase::transcribing, Phase::done));
  EXPECT_EQ(rig.model->prompts.at(0), std::optional<std::string>("Quiverleaf"));

  rig.script.segments = {{0, 2, "Only one."}};
  m->transcribe(id);
  const auto stored = m->segments(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "Only one.");
  // Numbering starts again at 0, which shows that the old transcript was replaced and not added
  // to.
  EXPECT_EQ(stored[0].ordinal, 0);
}

TEST(MeetingsTranscribe, AFailureMarksTheMeetingAndLogs) {
  Rig rig;
  rig.load_error = std::make_exception_ptr(std::runtime_error("model damaged"));
  auto m = rig.engine();
  const auto id = rig.recorded(*m, {segment(0, "Earlier transcript.")});
  LogMark mark;
  EXPECT_THAT([&] { m->transcribe(id); }, ::testing::ThrowsMessage<std::runtime_error>("model damaged"));
  EXPECT_EQ(m->meeting(id)->state, MeetingState::failed);
  EXPECT_THAT(mark.since(), HasSubstr("[Transcribe] " + std::to_string(id) + " failed: model damaged\n"));
  EXPECT_EQ(m->segments(id).size(), 1u);  // the earlier transcript stays

  // With the load working again, the failure moves into the decoding, so both stages are shown to
  // mark the meeting as failed.
  rig.load_error = nullptr;
  rig.script.decode_error = std::make_exception_ptr(std::runtime_error("cannot decode"));
  EXPECT_THROW(m->transcribe(id), std::runtime_error);
  EXPECT_EQ(m->meeting(id)->state, MeetingState::failed);
}

TEST(MeetingsProcess, ASilentRecordingHasNoTranscriptForNotes) {
  Rig rig;
  auto m = rig.engine({.notes_backend = "off"});
  const auto id = rig.recorded(*m);
  m->store.save_notes(id, "Older notes.", {}, {}, "");
  // The script is empty, so the transcription succeeds with no lines and the notes step then
  // refuses. The meeting therefore ends as transcribed, not failed, and the earlier notes are left
  // alone.
  EXPECT_THAT([&] { m->process(id); },
              ::testing::ThrowsMessage<InvalidArgumentError>("This meeting has no transcript yet."));
  EXPECT_EQ(m->meeting(id)->state, MeetingState::transcribed);
  EXPECT_EQ(m->meeting(id)->summary, "Older notes.");
  EXPECT_THROW(m->make_notes(12345), InvalidArgumentError);
}

TEST(MeetingsProcess, ACancelKeepsWhatWasTranscribedAndStillMakesNotes) {
  Rig rig;
  std::unique_ptr<Meetings> m;
  rig.script.segments = {{0, 4, "We decided to ship on Friday."}, {4, 8, "Anna will send the deck tomorrow."},
                         {8, 12, "Never reached."}};
  // The hook refers to the variable m, which is still empty here and is filled before the
  // transcription runs. It calls cancel() from within the running job, just before the second
  // segment is handed over, so only the first is kept.
  rig.script.before = [&](std::size_t i) {
    if (i == 1) m->cancel();
  };
  m = rig.engine({.notes_backend = "off"});
  const auto id = rig.recorded(*m);
  const Notes notes = m->process(id);
  const auto stored = m->segments(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "We decided to ship on Friday.");
  EXPECT_EQ(m->meeting(id)->state, MeetingState::transcribed);
  EXPECT_EQ(notes.backend, "extractive");
  const Meeting saved = *m->meeting(id);
  EXPECT_EQ(saved.notes_backend, "extractive");
  EXPECT_EQ(saved.summary, notes.summary);
}

TEST(MeetingsMakeNotes, WithoutAModelTheNotesAreExtractive) {
  struct Case {
    const char* name;
    Settings settings;
  };
  // The second case points at a port where nothing listens, so the request is refused at once.
  // Falling back must then give the same notes as switching the model off.
  const Case cases[] = {
      {"off", {.notes_backend = "off"}},
      {"ollama not answering",
       {.notes_backend = "ollama", .ollama_url = "http://127.0.0.1:" + std::to_string(testing::unused_port())}},
  };
  const std::vector<Segment> transcript = {segment(0, "We decided to ship on Friday."),
                                           segment(5, "Anna will send the deck by Monday.")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto m = rig.engine(c.settings);
    const auto id = rig.recorded(*m, transcript);
    const Notes made = m->make_notes(id);
    const Notes expected = extract_notes(transcript);
    EXPECT_EQ(made.backend, "extractive");
    EXPECT_EQ(made.summary, expected.summary);
    const Meeting saved = *m->meeting(id);
    EXPECT_EQ(saved.notes_backend, "extractive");
    EXPECT_EQ(saved.summary, expected.summary);
    ASSERT_EQ(saved.decisions.size(), expected.decisions.size());
    ASSERT_EQ(saved.actions.size(), expected.actions.size());
    EXPECT_EQ(saved.state, MeetingState::recorded);  // notes never change the state
  }
}

TEST(MeetingsMakeNotes, AnOllamaServerWritesThemAndTheyAreSavedWithoutTimes) {
  testing::HttpServer ollama;
  ollama.route("GET", "/api/tags", testing::HttpResponse{200, {}, R"({"models": [{"name": "llama3.1:8b"}]})"});
  const Json answer = {{"summary", "The team agreed to ship."},
                       {"decisions", Json::array({{{"text", "Ship on Friday"}, {"at", "0:07"}}})},
                       {"actions", Json::array({{{"text", "Anna sends the deck"}, {"at", "0:09"}}})}};
  // The model's answer is JSON inside a string: it is dumped once to become the message content
  // and again as part of the reply, so the client has to parse twice.
  ollama.route("POST", "/api/chat",
               testing::HttpResponse{200, {}, dumps({{"message", {{"role", "assistant"}, {"content", dumps(answer)}}}})});
  Rig rig;
  auto m = rig.engine({.notes_backend = "ollama", .ollama_url = ollama.url(), .ollama_model = "llama3.1:8b"});
  const auto id = rig.recorded(*m, {segment(7, "We ship on Friday."), segment(9, "Anna sends the deck.")});
  const Notes made = m->make_notes(id);
  EXPECT_EQ(made.backend, "ollama");
  ASSERT_EQ(made.decisions.size(), 1u);
  // The server's "0:07" becomes 7 seconds. This time exists only in the notes just made; the saved
  // meeting holds the text alone.
  EXPECT_EQ(made.decisions[0].at, 7.0);
  EXPECT_EQ(made.decisions[0].confidence, "written");
  const Meeting saved = *m->meeting(id);
  EXPECT_EQ(saved.summary, "The team agreed to ship.");
  EXPECT_THAT(saved.decisions, ElementsAre("Ship on Friday"));
  EXPECT_THAT(saved.actions, ElementsAre("Anna sends the deck"));
  EXPECT_EQ(saved.notes_backend, "ollama");
  EXPECT_EQ(m->notes_for(id).decisions.at(0).at, 0.0);  // a written line matches no transcript line
}

// The whole road on the real runtime: the shared test model (real weights, trained on espeak-ng speech) in the
// models folder's layout, and one of its espeak-ng samples as the recording.
TEST(MeetingsProcessEndToEnd, TranscribesWithTheRealRuntimeAndSavesNotes) {
  const fs::path shared_model = testing::shared_dir() / "tiny-en-model";
  if (!fs::exists(shared_model / "model.bin")) GTEST_SKIP() << "no shared test model";
  setenv("HF_HUB_OFFLINE", "1", 1);  // the model is on disk; nothing may be fetched
  TempDir dir("qvlf-meetings-e2e");
  const Locations locations = Locations::under(dir / "home");
  const fs::path snapshot = locations.models_dir / "models--Systran--faster-whisper-tiny" / "snapshots" / "test";
  fs::create_directories(snapshot);
  // Links are enough, since the model is only read. The recording below is copied instead, so that
  // the library has a file of its own to work with.
  for (const char* file : {"model.bin", "config.json", "preprocessor_config.json", "tokenizer.json", "vocabulary.txt"})
    fs::create_symlink(shared_model / file, snapshot / file);
  const fs::path recording = locations.recordings_dir / "2025-03-04 14-05-09.wav";
  fs::create_directories(recording.parent_path());
  fs::copy_file(shared_model / "samples" / "sample_02.wav", recording);

  // No speech loader is set, so the engine uses the real runtime. The fake audio source is there
  // only to keep the test away from sound hardware; nothing is recorded.
  MeetingsHooks hooks;
  hooks.audio = std::make_shared<FakeAudio>();
  hooks.list_inputs = [] { return std::vector<Device>{}; };
  Meetings m(locations, {.model_size = "tiny", .notes_backend = "off"}, hooks);
  ASSERT_TRUE(m.model_ready());
  const auto id = m.store.create_meeting("Planning", TUESDAY_1405, recording);
  m.store.finish_recording(id, wav_duration(recording));

  std::vector<Phase> phases;
  const Notes notes = m.process(id, [&](const Progress& p) { phases.push_back(p.phase); });
  const std::vector<Segment> stored = m.segments(id);
  std::string said;
  for (const Segment& s : stored) said += s.text + " ";
  // The tiny model is a test asset, not a recogniser: with silence filtering and beam search it may mishear a
  // word, so the words checked are those it keeps across decoders.
  EXPECT_THAT(said, HasSubstr("the decision is to"));
  EXPECT_THAT(said, HasSubstr("postpone the second budget"));
  EXPECT_EQ(m.meeting(id)->state, MeetingState::transcribed);
  EXPECT_EQ(phases.front(), Phase::loading);
  EXPECT_EQ(phases.back(), Phase::done);

  EXPECT_EQ(notes.backend, "extractive");
  ASSERT_FALSE(notes.decisions.empty());
  const Meeting saved = *m.meeting(id);
  EXPECT_EQ(saved.summary, notes.summary);
  ASSERT_EQ(saved.decisions.size(), notes.decisions.size());
  // Read back, each decision finds the moment it was said again.
  const Notes read_back = m.notes_for(id);
  // Together with the size check above, this guarantees that the made notes also have two
  // decisions, so the loop at the end stays within both lists.
  ASSERT_EQ(read_back.decisions.size(), 2u);
  EXPECT_THAT(read_back.decisions[0].text, ::testing::StartsWith("So the decision is to "));
  EXPECT_NEAR(read_back.decisions[0].at, 4.54, 0.5);
  EXPECT_EQ(read_back.decisions[1].text, "We agreed to postpone the second budget.");
  EXPECT_NEAR(read_back.decisions[1].at, 10.2, 0.5);
  // Exact, unlike the half second allowed above: the time found again through the text must be the
  // very one the notes were made with, not that of a neighbouring line.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(read_back.decisions[i].at, notes.decisions[i].at);
}

}  // namespace
}  // namespace qvlf
