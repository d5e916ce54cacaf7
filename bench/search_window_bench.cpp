// Searching from the window over a library of 5,000 meetings and a million segments: how long after the query is
// handed on (typing has paused) its first results are in the list, how long until every hit row is laid out, and the
// longest the window's thread is held by any one event meanwhile (typing, the answer, each batch of rows, layout
// and painting), since that is how long a keystroke could wait; and the longest it is held when the field is
// cleared and the full list comes back. Then the list itself over the same library: its first page on screen, each
// page after it as the list is scrolled to its end, and the longest event on the way to the oldest meeting.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QListView>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <sstream>

#include "core/audio/record.h"
#include "frame/brand.h"
#include "frame/config.h"
#include "frame/credential_store.h"
#include "frame/paths.h"
#include "generated_library.h"
#include "support/temp_dir.h"
#include "ui/app.h"
#include "ui/meeting_list.h"
#include "ui/meeting_model.h"
#include "ui/search_view.h"
#include "ui/window_driver.h"

namespace qvlf {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The calling thread's processor time: on a shared machine the wall time of an event also counts the time other
// programs held the processor, this only the window's own work.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Times every event the main thread handles at the top level: the longest is the longest the window was held.
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (_depth > 0) return QApplication::notify(receiver, event);
    const Clock::time_point start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    ++_depth;
    struct Leave {
      TimedApplication& app;
      Clock::time_point start;
      double cpu_start;
      ~Leave() {
        --app._depth;
        app.longest_cpu_ms = std::max(app.longest_cpu_ms, thread_cpu_ms() - cpu_start);
        const double took = ms_since(start);
        if (took > app.longest_ms) {
          app.longest_ms = took;
          app.longest_what = std::string(receiver->metaObject()->className()) + " in " + (receiver->parent() ? receiver->parent()->metaObject()->className() : "none") + " event " + std::to_string(type);
        }
      }
      QObject* receiver;
      int type;
    } leave{*this, start, cpu_start, receiver, event->type()};
    return QApplication::notify(receiver, event);
  }
  double longest_ms = 0;
  double longest_cpu_ms = 0;
  std::string longest_what;  // the receiver and the event type of the longest

 private:
  int _depth = 0;
};

TimedApplication& application() {
  static int argc = 1;
  static char name[] = "search_window_bench";
  static char* argv[] = {name, nullptr};
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static TimedApplication* app = new TimedApplication(argc, argv);
  return *app;
}

// No sound server in a benchmark: no inputs, and recording is never started.
class NoAudio : public AudioSource {
 public:
  void ready() override {}
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder&) override {
    throw RecorderError("no audio input in the benchmark");
  }
};

struct Home5000 {
  testing::TempDir dir{"qvlf-search-window-bench"};
  std::ostringstream diagnostics;
  Home home;
  std::unique_ptr<bench::Library> library;

  Home5000() {
    home.brand = Brand::from(_DEFAULT());
    home.locations = Locations::under(dir / "home");
    home.credentials = memory_credential_store();
    home.diagnostics = &diagnostics;
    ensure_dirs(home.locations);
    library = std::make_unique<bench::Library>(home.locations.meetings_db);
  }
};

Home5000& home5000() {
  static Home5000* home = new Home5000();
  return *home;
}

std::unique_ptr<WindowDriver> open_window() {
  Home5000& h = home5000();
  MeetingsHooks hooks;
  hooks.audio = std::make_shared<NoAudio>();
  hooks.list_inputs = [] { return std::vector<Device>{}; };
  auto window = std::make_unique<WindowDriver>(h.home, load_config(h.home), hooks, WindowOptions{});
  window->show();
  return window;
}

// Runs the window's event loop, sleeping between events as the program does, until `done` holds.
template <class Done>
void run_until(Done done) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(1);
  if (!done()) loop.exec();
}

void run_for(int ms) {
  const Clock::time_point start = Clock::now();
  run_until([&] { return ms_since(start) >= ms; });
}

// One query per iteration from the full list: typed as key presses, handed on at once (the pause in typing that
// starts a search is left out of the times), then the loop runs until every row is made and a little longer for
// the last paint.
void BM_window_search(benchmark::State& state, const char* word, bool hits) {
  TimedApplication& app = application();
  home5000();
  std::unique_ptr<WindowDriver> window = open_window();
  run_for(300);  // the window's first layout and paint
  SearchField* field = window->search_field();
  MeetingList* list = window->list();
  double longest = 0, longest_cpu = 0, first_total = 0, all_total = 0, first_worst = 0, back_longest = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    // Clearing the field, as Escape does, brings the 5,000 meetings back: that holds the window too.
    app.longest_ms = 0;
    const Clock::time_point cleared = Clock::now();
    field->clear();
    back_longest = std::max(back_longest, ms_since(cleared));
    run_for(50);
    back_longest = std::max(back_longest, app.longest_ms);
    app.longest_ms = 0;
    app.longest_cpu_ms = 0;
    for (const char* c = word; *c; ++c) {
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(*c)));
      QApplication::sendEvent(field, &press);
    }
    const std::uint64_t before = window->answers_shown();
    const Clock::time_point start = Clock::now();
    field->flush();
    app.longest_ms = std::max(app.longest_ms, ms_since(start));
    run_until([&] { return window->answers_shown() > before; });
    const double first = ms_since(start);
    SearchHitList* rows = list->hit_list();
    run_until([&] {
      return !rows->isVisible() ||
             (rows->rows_shown() == rows->hits().size() && rows->height() == rows->heightForWidth(rows->width()));
    });
    const double all = ms_since(start);
    run_for(30);
    state.SetIterationTime(first / 1000);
    first_total += first;
    first_worst = std::max(first_worst, first);
    all_total += all;
    longest_cpu = std::max(longest_cpu, app.longest_cpu_ms);
    if (app.longest_ms > longest) {
      longest = app.longest_ms;
      state.SetLabel("longest: " + app.longest_what);
    }
    found = list->hit_list()->hits().size();
  }
  if ((found > 0) != hits) state.SkipWithError("unexpected number of hits");
  const double n = static_cast<double>(state.iterations());
  state.counters["first_results_ms"] = first_total / n;
  state.counters["first_results_worst_ms"] = first_worst;
  state.counters["all_rows_ms"] = all_total / n;
  state.counters["longest_block_ms"] = longest;
  state.counters["longest_block_cpu_ms"] = longest_cpu;
  state.counters["back_to_list_block_ms"] = back_longest;
  state.counters["hits"] = static_cast<double>(found);
  window->on_close();
}

BENCHMARK_CAPTURE(BM_window_search, rare_word, bench::RARE_WORD, true)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_window_search, common_word, bench::COMMON_WORD, true)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_window_search, no_hit, bench::ABSENT_WORD, false)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The meeting list scrolled from the newest meeting to the oldest of 5,000, one iteration a whole pass: the list
// emptied, its first page read and shown (the time a window opening or a refresh takes to show it), then the view
// scrolled to its end again and again, as dragging the scroll bar down does, each time reading and showing one more
// page, until the oldest is on screen. Each page's time runs from the scroll to the page painted.
void BM_window_library_scroll(benchmark::State& state) {
  TimedApplication& app = application();
  home5000();
  std::unique_ptr<WindowDriver> window = open_window();
  run_for(300);
  QListView* view = window->list_view();
  MeetingListModel* model = window->list_model();
  double first_total = 0, first_worst = 0, page_total = 0, page_worst = 0, longest = 0, longest_cpu = 0;
  double refresh_all = 0, refresh_all_cpu = 0;
  std::size_t pages = 0;
  int listed = 0;
  for (auto _ : state) {
    window->forget_list_rows();
    QApplication::processEvents();
    app.longest_ms = 0;
    app.longest_cpu_ms = 0;
    Clock::time_point start = Clock::now();
    window->refresh_list();
    QApplication::processEvents();  // laid out and painted
    const double first = ms_since(start);
    first_total += first;
    first_worst = std::max(first_worst, first);
    longest = std::max(longest, first);
    double pass = first;
    QScrollBar* bar = view->verticalScrollBar();
    while (model->canFetchMore({})) {
      const int end = bar->maximum();
      start = Clock::now();
      const std::size_t read = model->pages_read();
      view->scrollToBottom();  // the view reads the next page here, on the window's thread
      while (model->pages_read() == read) {  // the list not laid out yet: its end is not where it will be
        QApplication::processEvents();
        view->scrollToBottom();
      }
      // Until the page is laid out (the list reaches further down), then its paint.
      while (bar->maximum() == end && model->canFetchMore({})) QApplication::processEvents();
      QApplication::processEvents();
      const double page = ms_since(start);
      pass += page;
      page_total += page;
      page_worst = std::max(page_worst, page);
      longest = std::max(longest, page);
      ++pages;
    }
    longest = std::max(longest, app.longest_ms);
    longest_cpu = std::max(longest_cpu, app.longest_cpu_ms);
    listed = model->rowCount();
    state.SetIterationTime(pass / 1000);
    // A refresh (a rename, a stop) with every meeting listed reads them all again.
    start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    window->refresh_list();
    QApplication::processEvents();
    refresh_all = std::max(refresh_all, ms_since(start));
    refresh_all_cpu = std::max(refresh_all_cpu, thread_cpu_ms() - cpu_start);
  }
  if (listed != bench::MEETINGS) state.SkipWithError("the list did not reach the oldest meeting");
  const double n = static_cast<double>(state.iterations());
  state.counters["first_page_ms"] = first_total / n;
  state.counters["first_page_worst_ms"] = first_worst;
  state.counters["page_ms"] = pages ? page_total / static_cast<double>(pages) : 0;
  state.counters["page_worst_ms"] = page_worst;
  state.counters["longest_block_ms"] = longest;
  state.counters["longest_block_cpu_ms"] = longest_cpu;
  state.counters["pages"] = static_cast<double>(pages) / n + 1;
  state.counters["refresh_all_listed_worst_ms"] = refresh_all;
  state.counters["refresh_all_listed_worst_cpu_ms"] = refresh_all_cpu;
  window->on_close();
}
BENCHMARK(BM_window_library_scroll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qvlf

BENCHMARK_MAIN();
