// The first transcription on a fresh install: the speech model comes from the hub (a loopback stand-in that
// answers as the public one does), and the window says what is happening until the notes are there.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QTest>
#include <atomic>
#include <cmath>

#include "support/fake_hub.h"
#include "support/scoped_env.h"
#include "support/whisper_model_generator.h"
#include "ui/theme.h"
#include "ui/window_rig.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using namespace qvlf::testing;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

constexpr const char* FETCH_FAILED =
    "Something went wrong: The speech model could not be downloaded. Check your connection and try Transcribe again.";

// A hub serving a small but real model under the default size's repository.
struct TestHub {
  TempDir source{"qvlf-hub-model"};
  HttpServer server;
  FakeHub hub{server, std::string("Systran/faster-whisper-") + DEFAULT_MODEL};
  ScopedEnv endpoint{"HF_ENDPOINT", server.url().c_str()};
  std::string model;

  TestHub() {
    write_whisper_model(source.path());
    model = read_file(source / "model.bin");
    hub.publish_folder(source.path());
  }
};

// The hub sends model.bin up to `bytes`, then holds the rest until the returned flag is set.
std::shared_ptr<std::atomic<bool>> hold_model_after(TestHub& hub, std::size_t bytes) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  HttpResponse held{200, {}, hub.model};
  held.ranges = true;
  held.hold_after = bytes;
  held.release = [release] { return release->load(); };
  hub.hub.serve_storage("model.bin", held);
  return release;
}

std::int64_t recorded_meeting(WindowRig& rig) {
  rig.model->script = {{{0.0, 2.0, "We decided to ship the beta on Monday."}}, 2.0};
  return rig.meeting("Standup", TUESDAY_1405, MeetingState::recorded);
}

bool model_on_disk(const WindowRig& rig) {
  return ModelManager::is_downloaded(DEFAULT_MODEL, rig.home.locations.models_dir);
}

TEST(FirstDownload, SaysSoShowsWhichModelAndHowFarThenTranscribes) {
  WindowRig rig;
  TestHub hub;
  // model.bin stops halfway until the test has seen that on the status line.
  const std::size_t half = hub.model.size() / 2;
  const auto release = hold_model_after(hub, half);
  const std::int64_t id = recorded_meeting(rig);
  auto w = rig.window();

  w->process(id);
  EXPECT_EQ(status_of(*w), "Downloading the speech model. This happens once.");
  EXPECT_TRUE(w->busy());
  EXPECT_FALSE(w->progress()->isHidden());
  EXPECT_FALSE(w->record_btn()->isEnabled());

  // Which model and how far, in bytes of the whole model: the small files are in, model.bin is halfway.
  std::uint64_t total = 0, small_files = 0;
  for (const auto& entry : fs::directory_iterator(hub.source.path())) {
    total += fs::file_size(entry.path());
    if (entry.path().filename() != "model.bin") small_files += fs::file_size(entry.path());
  }
  // Megabytes rounded down, in tenths below 10 MB. Progress comes at least every thousandth of the total, and the
  // wait below allows the bar a little more, so the figure shown is within three thousandths of the pause.
  const bool tenths = total < 10'000'000;
  auto shown_mb = [&](std::uint64_t bytes) {
    char text[32];
    if (tenths) std::snprintf(text, sizeof text, "%llu.%llu", bytes / 1'000'000ull, bytes / 100'000ull % 10);
    else std::snprintf(text, sizeof text, "%llu", bytes / 1'000'000ull);
    return std::string(text);
  };
  const std::uint64_t stopped = small_files + half;
  const std::string latest = "Downloading the base model: " + shown_mb(stopped) + " of " + shown_mb(total) + " MB";
  const std::string nearly =
      "Downloading the base model: " + shown_mb(stopped - 3 * total / 1000) + " of " + shown_mb(total) + " MB";
  // The bar measures the same, determinate; status and bar change together, so wait for the bar to reach the
  // pause (the status's whole megabytes may get there first). Generous time-out: a loaded machine is slow, and the
  // wait ends on an event.
  const QProgressBar* bar = w->progress();
  auto near_the_pause = [&] {
    if (bar->maximum() <= 0) return false;
    const double expected = static_cast<double>(stopped) / static_cast<double>(total) * bar->maximum();
    return std::abs(bar->value() - expected) <= bar->maximum() / 1000.0 + 1;
  };
  ASSERT_TRUE(wait_until(w.get(), near_the_pause, 120000)) << bar->value() << " of " << bar->maximum();
  const std::string status = status_of(*w);
  EXPECT_TRUE(status == latest || status == nearly) << status << " (expected " << latest << ")";
  EXPECT_TRUE(w->busy());
  EXPECT_FALSE(model_on_disk(rig));

  release->store(true);
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }, 120000));
  EXPECT_EQ(w->engine().meeting(id)->state, MeetingState::transcribed);
  const Notes notes = w->engine().notes_for(id);
  EXPECT_EQ(status_of(*w), "Done. " + std::to_string(notes.decisions.size()) + " decisions, " +
                               std::to_string(notes.actions.size()) + " action items.");
  EXPECT_TRUE(model_on_disk(rig));
  EXPECT_TRUE(w->progress()->isHidden());
  EXPECT_TRUE(w->record_btn()->isEnabled());
  EXPECT_EQ(hub.hub.storage_requests("model.bin").size(), 1u);
}

TEST(FirstDownload, StartsAsARecordingStartsAndStopStaysPressableWhileItRuns) {
  WindowRig rig;
  TestHub hub;
  const auto release = hold_model_after(hub, hub.model.size() / 2);
  rig.model->script = {{{0.0, 2.0, "We decided to ship the beta on Monday."}}, 2.0};
  auto w = rig.window();

  QTest::mouseClick(w->record_btn(), Qt::LeftButton);
  ASSERT_TRUE(w->engine().recording());
  // The model comes while the meeting is recorded; the recording stays stoppable all the while.
  ASSERT_TRUE(wait_until(w.get(), [&] { return status_of(*w).starts_with("Downloading the base model: "); }, 120000))
      << status_of(*w);
  EXPECT_FALSE(w->busy());
  EXPECT_TRUE(w->record_btn()->isEnabled());
  EXPECT_FALSE(w->progress()->isHidden());
  const std::vector<float> second(16000, 0.25f);
  for (int i = 0; i < 2; ++i) w->engine().recorder._on_audio(second.data(), second.size(), 1);

  // Stop while the download is held: the transcription waits for it rather than starting another.
  QTest::mouseClick(w->record_btn(), Qt::LeftButton);
  EXPECT_FALSE(w->engine().recording());
  EXPECT_TRUE(w->busy());
  release->store(true);
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }, 120000));
  const std::int64_t id = *w->selected();
  EXPECT_EQ(w->engine().meeting(id)->state, MeetingState::transcribed);
  EXPECT_TRUE(model_on_disk(rig));
  EXPECT_EQ(hub.hub.storage_requests("model.bin").size(), 1u);
  EXPECT_TRUE(w->progress()->isHidden());
  EXPECT_TRUE(status_of(*w).starts_with("Done. ")) << status_of(*w);
}

TEST(FirstDownload, AFailingHubEndsTheBusyStateWithTheFailureSentence) {
  struct Case {
    const char* name;
    std::function<void(TestHub&)> break_hub;
  };
  const Case cases[] = {
      {"hub in trouble",
       [](TestHub& h) { h.server.route("GET", h.hub.listing_path(), HttpResponse{503, {}, "busy"}); }},
      {"connection dropped halfway through model.bin",
       [](TestHub& h) {
         HttpResponse dropping{200, {}, h.model};
         dropping.ranges = true;
         dropping.drop_after = h.model.size() / 2;
         h.hub.serve_storage("model.bin", dropping);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRig rig;
    TestHub hub;
    c.break_hub(hub);
    const std::int64_t id = recorded_meeting(rig);
    auto w = rig.window();

    w->process(id);
    EXPECT_TRUE(w->busy());
    ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }, 120000));
    EXPECT_EQ(status_of(*w), FETCH_FAILED);
    EXPECT_TRUE(w->progress()->isHidden());
    EXPECT_TRUE(w->record_btn()->isEnabled());
    EXPECT_TRUE(w->delete_btn()->isEnabled());
    EXPECT_EQ(w->engine().meeting(id)->state, MeetingState::recorded);
    EXPECT_FALSE(model_on_disk(rig));
    EXPECT_NE(log_text().find("[Model] download base failed: "), std::string::npos);
  }
}

}  // namespace
}  // namespace qvlf
