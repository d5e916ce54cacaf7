// The window over a library of 200 meetings: construction to the first painted frame, a list refresh when
// nothing changed and when every row is new, the notes and the transcript of a three-hour meeting, and the CPU an
// idle window costs.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "frame/brand.h"
#include "frame/config.h"
#include "frame/credential_store.h"
#include "frame/paths.h"
#include "core/library/store.h"
#include "support/temp_dir.h"
#include "ui/app.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "ui/window_driver.h"

namespace qvlf {
namespace {

using testing::TempDir;

QApplication& application() {
  static int argc = 1;
  static char name[] = "window_bench";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

struct Library {
  TempDir dir{"qvlf-window-bench"};
  std::ostringstream diagnostics;
  Home home;
  std::int64_t long_meeting = 0;

  Library() {
    home.brand = Brand::from(_DEFAULT());
    home.locations = Locations::under(dir / "home");
    home.credentials = memory_credential_store();
    home.diagnostics = &diagnostics;
    ensure_dirs(home.locations);
    Store store(home.locations.meetings_db);
    const double start = 1741097109.0;
    for (int i = 0; i < 200; ++i) {
      const std::int64_t id = store.create_meeting("Meeting number " + std::to_string(i), start - i * 3600.0,
                                                   home.locations.recordings_dir / (std::to_string(i) + ".wav"));
      store.finish_recording(id, 1800);
      store.save_notes(id, "A summary of the meeting.", {"We decided to ship."}, {"I will write it up by Friday."},
                       "extractive");
      store.set_state(id, MeetingState::transcribed);
      if (i == 0) long_meeting = id;
    }
    // Three hours, one segment every four seconds; twelve decisions and twelve action items among them.
    std::vector<Segment> segments;
    std::vector<std::string> decisions, actions;
    for (int i = 0; i < 2700; ++i) {
      std::string text = "Line " + std::to_string(i) + " of a long conversation about the roadmap and the budget.";
      if (i % 225 == 7) decisions.push_back(text = "We decided on item " + std::to_string(i) + ".");
      if (i % 225 == 100) actions.push_back(text = "I will handle item " + std::to_string(i) + " by Friday.");
      segments.push_back(Segment{i * 4.0, i * 4.0 + 3.5, text, i});
    }
    store.replace_segments(long_meeting, segments);
    store.save_notes(long_meeting, "A long planning session.", decisions, actions, "extractive");
  }
};

Library& library() {
  static Library* lib = new Library();
  return *lib;
}

// The engine and the window over the library, as the program makes them.
std::unique_ptr<WindowDriver> open_window(const Library& lib) {
  return std::make_unique<WindowDriver>(lib.home, load_config(lib.home), MeetingsHooks{}, WindowOptions{});
}

class FirstPaint : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
};

void BM_construct_to_first_paint_200_meetings(benchmark::State& state) {
  QApplication& app = application();
  Library& lib = library();
  for (auto _ : state) {
    FirstPaint probe;
    auto window = open_window(lib);
    window->window().installEventFilter(&probe);
    window->show();
    while (!probe.painted) app.processEvents(QEventLoop::AllEvents, 1);
    state.PauseTiming();
    window->on_close();
    window.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_construct_to_first_paint_200_meetings)->Unit(benchmark::kMillisecond)->Iterations(5);

// The usual refresh: after a rename, a stop or a finished job, most rows are already there.
void BM_list_refresh_200_meetings(benchmark::State& state) {
  application();
  auto window = open_window(library());
  window->show();
  QApplication::processEvents();
  for (auto _ : state) {
    window->refresh_list();
    QApplication::processEvents();  // layout and paint
  }
  window->on_close();
}
BENCHMARK(BM_list_refresh_200_meetings)->Unit(benchmark::kMillisecond);

// Every row new, as for a library the window has not shown yet.
void BM_list_refresh_200_new_rows(benchmark::State& state) {
  application();
  auto window = open_window(library());
  window->show();
  QApplication::processEvents();
  for (auto _ : state) {
    state.PauseTiming();
    window->forget_list_rows();
    QApplication::processEvents();
    state.ResumeTiming();
    window->refresh_list();
    QApplication::processEvents();
  }
  window->on_close();
}
BENCHMARK(BM_list_refresh_200_new_rows)->Unit(benchmark::kMillisecond);

void BM_notes_render_three_hour_meeting(benchmark::State& state) {
  application();
  auto window = open_window(library());
  window->show();
  window->select(library().long_meeting);
  for (auto _ : state) {
    window->render();
    QApplication::processEvents();
  }
  window->on_close();
}
BENCHMARK(BM_notes_render_three_hour_meeting)->Unit(benchmark::kMillisecond);

// The transcript view of the same meeting (2,700 lines): what shows when the view opens.
void BM_transcript_render_three_hour_meeting(benchmark::State& state) {
  application();
  auto window = open_window(library());
  window->show();
  window->view_seg()->set("Transcript");
  window->select(library().long_meeting);
  for (auto _ : state) {
    window->render();
    QApplication::processEvents();
  }
  state.counters["lines_made"] = static_cast<double>(window->transcript_lines());
  window->on_close();
}
BENCHMARK(BM_transcript_render_three_hour_meeting)->Unit(benchmark::kMillisecond);

// Scrolling through it: one more batch of lines as the reader nears the end.
void BM_transcript_next_batch(benchmark::State& state) {
  application();
  auto window = open_window(library());
  window->show();
  window->view_seg()->set("Transcript");
  window->select(library().long_meeting);
  QApplication::processEvents();
  for (auto _ : state) {
    if (window->transcript_lines() >= window->transcript_total()) {
      state.PauseTiming();
      window->render();
      QApplication::processEvents();
      state.ResumeTiming();
    }
    window->more_transcript(TRANSCRIPT_BATCH);
    QApplication::processEvents();
  }
  window->on_close();
}
BENCHMARK(BM_transcript_next_batch)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The window left alone for ten seconds, after its first paint, with the engine watching the real inputs: the CPU
// the whole process (every thread: the window's, the input watch's, the sound server client's) spends meanwhile.
void BM_idle_window_cpu_10s(benchmark::State& state) {
  QApplication& app = application();
  auto window = open_window(library());
  FirstPaint probe;
  window->window().installEventFilter(&probe);
  window->show();
  while (!probe.painted) app.processEvents(QEventLoop::AllEvents, 1);
  double cpu = 0;
  for (auto _ : state) {
    QEventLoop idle;
    QTimer::singleShot(10'000, &idle, &QEventLoop::quit);
    const double start = process_cpu_seconds();
    idle.exec();
    cpu = process_cpu_seconds() - start;
    state.SetIterationTime(cpu);
  }
  state.counters["cpu_ms_per_10s"] = cpu * 1000.0;
  window->window().removeEventFilter(&probe);
  window->on_close();
}
BENCHMARK(BM_idle_window_cpu_10s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qvlf

BENCHMARK_MAIN();
