// The window hears of changes instead of asking for them: the queue wakes it, the tick runs only while there is
// something to follow, and the note under Record follows the engine's input events.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/sound_server_connections.h"
#include "ui/app.h"
#include "ui/window_rig.h"

namespace qvlf {
namespace {

using namespace qvlf::testing;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

const char* const ROOM_WARNING =
    "This records the room. On a video call with headphones on, only your side is captured.";

// The rig's window with the hooks changed by `adjust`.
template <class Adjust>
std::unique_ptr<WindowDriver> window_with(WindowRig& rig, const Settings& settings, Adjust adjust) {
  WindowOptions options;
  options.dialogs = rig.dialogs;
  options.audio_out = rig.speaker;
  MeetingsHooks hooks;
  hooks.audio = rig.audio;
  hooks.list_inputs = [list = rig.inputs] { return *list; };
  hooks.load_speech = [m = rig.model](const std::string&, const std::filesystem::path&) {
    return std::static_pointer_cast<SpeechModel>(m);
  };
  adjust(hooks);
  auto window = std::make_unique<WindowDriver>(rig.home, settings, hooks, options);
  window->show();
  return window;
}

// Runs Qt's events, and nothing else, until `done` holds; false after a generous time-out. The window's queue runs
// only if posting woke it.
template <class Done>
bool events_until(Done done, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---------------------------------------------------------------------------------------------------------------

// Delivering posted events runs no timer: what a post from another thread wakes runs without one.
TEST(UiQueueWake, APostFromAnotherThreadRunsWithoutAnyTimer) {
  WindowRig rig;
  auto w = rig.window();
  QCoreApplication::sendPostedEvents();
  std::vector<int> order;
  std::thread([&] {
    for (int i = 1; i <= 3; ++i) w->post([&order, i] { order.push_back(i); });
  }).join();
  EXPECT_TRUE(order.empty()) << "nothing runs on the posting thread";
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // Emptied, the queue wakes the window again for the next post.
  std::thread([&] { w->post([&order] { order.push_back(4); }); }).join();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// An idle window has nothing to tick for; a recording ticks, and its tick reads the recorder, never the inputs.
TEST(Tick, RunsOnlyWhileRecordingAndNeverListsTheInputs) {
  WindowRig rig;
  write_file(rig.home.locations.settings_path, R"({"auto_transcribe": false})");
  *rig.inputs = {input(0, "Desk Mic")};
  auto listed = std::make_shared<std::atomic<int>>(0);
  auto w = window_with(rig, load_config(rig.home), [&](MeetingsHooks& hooks) {
    hooks.list_inputs = [list = rig.inputs, listed] {
      ++*listed;
      return *list;
    };
  });
  EXPECT_EQ(w->capture_note()->text().toStdString(), ROOM_WARNING);
  EXPECT_FALSE(w->ticking());
  const int at_start = listed->load();
  w->tick();
  EXPECT_EQ(listed->load(), at_start) << "an idle tick asked for the inputs";

  w->toggle_record();
  ASSERT_TRUE(w->engine().recording());
  EXPECT_TRUE(w->ticking());
  const int recording = listed->load();
  const std::vector<float> block(16000, 0.25f);
  w->engine().recorder._on_audio(block.data(), block.size(), 1);
  for (int i = 0; i < 3; ++i) w->tick();
  EXPECT_EQ(w->timer_label()->text(), "0:01");
  EXPECT_EQ(listed->load(), recording) << "a recording's tick asked for the inputs";

  w->toggle_record();
  ASSERT_FALSE(w->engine().recording());
  w->tick();
  EXPECT_FALSE(w->ticking()) << "the tick goes on after the recording stopped";
}

// The idle window connects to the sound server once, for the engine's watch, and a headset plugged in reaches the
// note under Record through it: no connection per tick, no queue polled.
TEST(CaptureNote, FollowsAPluggedInHeadsetThroughTheOneConnectionOfAnIdleWindow) {
  if (!std::getenv("QVLF_PULSE_MIC")) GTEST_SKIP() << "no test sound server (run under scripts/with_services.sh)";
  WindowRig rig;
  const std::string headset = "QvlfEventsHeadset" + std::to_string(getpid());
  Settings settings = load_config(rig.home);
  settings.input_device = headset;  // not there yet: the best input, which hears both sides, stands in
  const int before = sound_server_connections.load();
  auto w = window_with(rig, settings, [](MeetingsHooks& hooks) { hooks.list_inputs = nullptr; });
  EXPECT_EQ(w->capture_note()->text().toStdString(), "");
  EXPECT_EQ(sound_server_connections.load() - before, 1);
  for (int i = 0; i < 5; ++i) w->tick();
  QApplication::processEvents();
  EXPECT_EQ(sound_server_connections.load() - before, 1) << "the idle window connected again";

  const std::string module = output_of(
      "pactl load-module module-remap-source source_name=qvlf_events_headset_" + std::to_string(getpid()) +
      " master=" + std::getenv("QVLF_PULSE_SINK") + ".monitor source_properties=device.description=" + headset);
  ASSERT_FALSE(module.empty()) << "pactl could not add the source";
  const bool shown = events_until([&] { return w->capture_note()->text().toStdString() == ROOM_WARNING; });
  std::system(("pactl unload-module " + module).c_str());
  ASSERT_TRUE(shown) << "the plugged-in headset never reached the note";
  EXPECT_TRUE(events_until([&] { return w->capture_note()->text().toStdString().empty(); }))
      << "the unplugged headset never left the note";
  EXPECT_EQ(sound_server_connections.load() - before, 1);
}

}  // namespace
}  // namespace qvlf
