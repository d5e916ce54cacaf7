#pragma once
// What the window tests share: an offscreen QApplication, a temporary home, answered dialogs, a fake audio input
// and a speech model that plays back a script.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QTest>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "frame/brand.h"
#include "frame/config.h"
#include "frame/credential_store.h"
#include "frame/paths.h"
#include "base/log.h"
#include "core/library/sqlite_connection.h"
#include "core/meetings.h"
#include "core/speech/models.h"
#include "core/audio/player.h"
#include "core/audio/wav.h"
#include "support/temp_dir.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/transcript_view.h"
#include "ui/window_driver.h"

namespace qvlf::testing {

// One QApplication for the whole program, offscreen, with the suite's time zone.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TZ", "UTC", 1);
    tzset();
    static TempDir log_dir("qvlf-ui-log");
    set_log_file(log_dir / "debug.log");
    static int argc = 1;
    static char name[] = "ui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }
};

inline std::string log_text() {
  return std::filesystem::exists(log_file()) ? read_file(log_file()) : std::string();
}

inline std::string status_of(const WindowDriver& w) { return w.status(); }

struct Asked {
  QString title, text;
};

class FakeDialogs : public Dialogs {
 public:
  bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
    questions.push_back({title, text});
    return answer_yes;
  }
  void show_error(QWidget*, const QString& title, const QString& text) override { errors.push_back({title, text}); }
  std::optional<QString> save_file(QWidget*, const QString& title, const QString& proposed, const QString& suffix,
                                   const QStringList& filters) override {
    save_requests.push_back({title, proposed + "|" + suffix + "|" + filters.join(";")});
    return save_answer;
  }

  std::optional<QString> open_file(QWidget*, const QString& title, const QStringList& filters) override {
    open_requests.push_back({title, filters.join(";")});
    return open_answer;
  }

  bool answer_yes = true;
  std::optional<QString> save_answer, open_answer;
  std::vector<Asked> questions, errors, save_requests, open_requests;
};

// An audio output that never pulls by itself: a test pulls, and sees pauses and resumes.
class FakeSpeaker : public AudioSink {
 public:
  struct Stream : OutputStream {
    explicit Stream(FakeSpeaker& owner) : _owner(owner) { ++_owner.open_streams; }
    ~Stream() override {
      --_owner.open_streams;
      if (_owner.on_close) _owner.on_close();
    }
    void pause() override { ++_owner.pauses; }
    void resume() override { ++_owner.resumes; }
    bool played_out() const override { return true; }  // holds nothing: what was pulled has been heard
    FakeSpeaker& _owner;
  };
  std::unique_ptr<OutputStream> open(int sample_rate, Player&) override {
    rates.push_back(sample_rate);
    return std::make_unique<Stream>(*this);
  }
  std::vector<int> rates;
  int open_streams = 0, pauses = 0, resumes = 0;
  std::function<void()> on_close;  // runs as a stream closes
};

// A PCM WAV of `seconds` of a quiet tone; `finish` false leaves the header as a killed recorder would.
inline void write_wav(const std::filesystem::path& path, double seconds, int rate = 16000, bool finish = true) {
  std::filesystem::create_directories(path.parent_path());
  WavWriter writer(path, 1, 2, rate);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(rate));
  for (double done = 0; done < seconds; done += 1) {
    const std::size_t n = static_cast<std::size_t>(std::min(1.0, seconds - done) * rate);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<std::int16_t>(3000 * ((i / 40) % 2 ? 1 : -1));
    writer.write_frames(std::as_bytes(std::span(samples.data(), n)));
  }
  if (finish) writer.close();
}

class FakeAudio : public AudioSource {
 public:
  struct Stream : InputStream {};
  void ready() override {}
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder&) override {
    if (!open_error.empty()) throw RecorderError(open_error);
    return std::make_unique<Stream>();
  }
  std::string open_error;
};

// A transcript the fake model plays back; with `gate` set, each segment waits until the test opens the gate.
struct Script {
  std::vector<Segment> segments;
  double duration = 0;
};

class Gate {
 public:
  void open() {
    std::lock_guard lock(_lock);
    _open = true;
    _cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(_lock);
    _cv.wait(lock, [this] { return _open; });
  }

 private:
  std::mutex _lock;
  std::condition_variable _cv;
  bool _open = false;
};

class ScriptedStream : public SpeechStream {
 public:
  ScriptedStream(Script script, std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> reached,
                 std::shared_ptr<std::atomic<int>> streams)
      : _script(std::move(script)), _gate(std::move(gate)), _reached(std::move(reached)), _streams(std::move(streams)) {
    ++*_streams;
  }
  ~ScriptedStream() override { --*_streams; }
  double duration_s() const override { return _script.duration; }
  std::optional<Segment> next() override {
    ++*_reached;
    if (_gate) _gate->wait();
    if (_next >= _script.segments.size()) return std::nullopt;
    return _script.segments[_next++];
  }

 private:
  Script _script;
  std::shared_ptr<Gate> _gate;
  std::shared_ptr<std::atomic<int>> _reached;
  std::shared_ptr<std::atomic<int>> _streams;
  std::size_t _next = 0;
};

// Hands out each of `lines` once the recording has reached its end; its finish fails, as a failed live job's
// does, so the saved transcript is the file's own and the tests tell the two apart.
class LinesFollower : public SpeechFollower {
 public:
  explicit LinesFollower(std::vector<Segment> lines) : _lines(std::move(lines)) {}
  void push(std::span<const float> pcm) override { _frames += pcm.size(); }
  std::optional<Segment> next() override {
    if (_next >= _lines.size() || _lines[_next].end * 16000 > double(_frames)) return std::nullopt;
    return _lines[_next++];
  }
  std::unique_ptr<SpeechStream> finish() override { throw std::runtime_error("left to the file"); }

 private:
  std::vector<Segment> _lines;
  std::size_t _next = 0, _frames = 0;
};

class ScriptedModel : public SpeechModel {
 public:
  std::unique_ptr<SpeechStream> transcribe(const std::filesystem::path&, const SpeechRequest&) override {
    std::lock_guard lock(lock_);
    return std::make_unique<ScriptedStream>(script, gate, reached, streams);
  }
  // With `live_lines`, a recording is followed while it is made and these are the lines decoded from it.
  std::unique_ptr<SpeechFollower> follow(const SpeechRequest&) override {
    std::lock_guard lock(lock_);
    if (live_lines.empty()) return nullptr;
    return std::make_unique<LinesFollower>(live_lines);
  }
  std::mutex lock_;
  Script script;
  std::vector<Segment> live_lines;
  std::shared_ptr<Gate> gate;
  std::shared_ptr<std::atomic<int>> reached = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> streams = std::make_shared<std::atomic<int>>(0);  // open now
};

inline Device input(int index, const std::string& name) { return Device{index, name, 1, index == 0}; }

// 2025-03-04 (a Tuesday) 14:05:09 UTC.
inline constexpr double TUESDAY_1405 = 1741097109.0;

struct WindowRig {
  TempDir dir{"qvlf-ui"};
  std::ostringstream diagnostics;
  Home home;
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeSpeaker> speaker = std::make_shared<FakeSpeaker>();
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::shared_ptr<std::vector<Device>> inputs = std::make_shared<std::vector<Device>>();

  WindowRig() {
    home.brand = Brand::from(_DEFAULT());
    home.locations = Locations::under(dir / "home");
    home.credentials = memory_credential_store();
    home.diagnostics = &diagnostics;
    ensure_dirs(home.locations);
  }

  // The configured size on disk, so processing never reaches for the network.
  void model_on_disk(const std::string& size = DEFAULT_MODEL) {
    write_file(home.locations.models_dir / (std::string(MODEL_FOLDER_PREFIX) + size) / "model.bin", "weights");
  }

  // The engine and the window over this home, read and built as the program does.
  std::unique_ptr<WindowDriver> window() {
    WindowOptions options;
    options.dialogs = dialogs;
    options.audio_out = speaker;
    MeetingsHooks hooks;
    hooks.audio = audio;
    hooks.list_inputs = [list = inputs] { return *list; };
    hooks.load_speech = [m = model](const std::string&, const std::filesystem::path&) {
      return std::static_pointer_cast<SpeechModel>(m);
    };
    auto window = std::make_unique<WindowDriver>(home, load_config(home), hooks, options);
    window->show();  // so that what tests read is what is on screen
    return window;
  }

  // A library row made directly, as an earlier run would have left it.
  std::int64_t meeting(const std::string& title, double started_at, MeetingState state = MeetingState::transcribed,
                       const std::vector<Segment>& segments = {}) {
    Store store(home.locations.meetings_db);
    const std::filesystem::path audio_path = home.locations.recordings_dir / (title + ".wav");
    write_file(audio_path, "RIFF");
    const std::int64_t id = store.create_meeting(title, started_at, audio_path);
    store.finish_recording(id, 754);
    if (!segments.empty()) store.replace_segments(id, segments);
    if (state != MeetingState::recorded) store.set_state(id, state);
    return id;
  }
  // `count` meetings written in one go, an hour apart, "Meeting 0" the newest starting at `newest`; their ids,
  // newest first.
  std::vector<std::int64_t> many_meetings(int count, double newest) {
    { Store schema(home.locations.meetings_db); }
    sqlite::Connection db(home.locations.meetings_db, sqlite::Access::read_write);
    sqlite::Transaction tx(db);
    sqlite::Statement insert(
        db,
        "INSERT INTO meetings (title, started_at, duration, audio_path, state, summary, created_at) "
        "VALUES (?1, ?2, 754, ?3, 'transcribed', 'Notes.', ?2)");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      const std::string title = "Meeting " + std::to_string(i);
      insert.bind(1, title).bind(2, newest - 3600.0 * i).bind(3, (home.locations.recordings_dir / title).string());
      insert.run();
      ids.push_back(db.last_insert_rowid());
    }
    tx.commit();
    return ids;
  }
  void notes(std::int64_t id, const std::string& summary, const std::vector<std::string>& decisions,
             const std::vector<std::string>& actions) {
    Store store(home.locations.meetings_db);
    store.save_notes(id, summary, decisions, actions, "extractive");
  }
};

// Runs the event loop and the window's queue until `done` holds; false after a generous time-out.
template <class Predicate>
bool wait_until(WindowDriver* window, Predicate done, int timeout_ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (window) window->pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every shown text under a widget, in creation order: labels, each listed meeting's title and summary line, each
// transcript line's time and text, and each search hit's title, summary line, and time with its line.
inline std::vector<std::string> texts(const QWidget* root) {
  std::vector<std::string> out;
  for (const QWidget* widget : root->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(root->window())) continue;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) out.push_back(label->text().toStdString());
    if (const auto* block = qobject_cast<const TranscriptBlock*>(widget)) {
      for (const TranscriptLine& line : block->lines()) {
        out.push_back(line.clock.toStdString());
        out.push_back(line.text.toStdString());
      }
    }
    if (const auto* view = qobject_cast<const QListView*>(widget)) {
      for (int row = 0; row < view->model()->rowCount(); ++row) {
        const QModelIndex index = view->model()->index(row, 0);
        out.push_back(index.data(Qt::DisplayRole).toString().toStdString());
        out.push_back(index.data(MeetingListModel::SubtitleRole).toString().toStdString());
      }
    }
    if (const auto* list = qobject_cast<const SearchHitList*>(widget)) {
      for (const HitRow& hit : list->hits()) {
        out.push_back(hit.title.text.toStdString());
        out.push_back(hit.subtitle.toStdString());
        if (!hit.clock.isEmpty()) out.push_back((hit.clock + QStringLiteral("  ") + hit.line.text).toStdString());
      }
    }
  }
  return out;
}

// A press on the row of `id` in the meeting list, as a mouse makes it.
inline void click_row(WindowDriver& w, std::int64_t id) {
  const QPoint at = w.row_center(id);
  QTest::mouseClick(w.list_view()->viewport(), Qt::LeftButton, {}, at);
}

inline bool contains(const std::vector<std::string>& all, const std::string& text) {
  return std::find(all.begin(), all.end(), text) != all.end();
}

}  // namespace qvlf::testing
