// The window's playback strip, the recovery of interrupted recordings at start, and importing a file.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTest>
#include <cmath>

#include "core/audio/audio_import.h"
#include "ui/app.h"
#include "ui/theme.h"
#include "ui/transcript_view.h"
#include "ui/window_rig.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using namespace qvlf::testing;

// The initialiser runs before main, so the environment is registered before googletest starts the
// tests. Googletest owns the object from then on, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// The lookup is dereferenced unchecked, so the id must name a meeting that is still in the
// library. Take the path before deleting a meeting, not after.
fs::path audio_of(const WindowDriver& w, std::int64_t id) { return w.engine().meeting(id)->audio_path; }

// The note-card footers that play, in the order shown.
std::vector<QLabel*> time_labels(const WindowDriver& w) {
  std::vector<QLabel*> out;
  // A footer counts as playable when the qvlfPlayAt property is set on it; isValid() is false on a
  // label without it. The order is that of the widget tree, so with the notes built in Played
  // index 0 is the decision and index 1 the action item.
  for (QLabel* label : w.pane_body()->findChildren<QLabel*>())
    if (label->property("qvlfPlayAt").isValid()) out.push_back(label);
  return out;
}

// Three pixels in from the left edge and halfway down lands on the time text, which starts the
// footer, and not on what follows it.
QPoint on_time(QLabel* label) { return {3, label->height() / 2}; }

// A meeting with a real recording, notes with one decision at 0:05 and one action item at 1:15, and a transcript.
struct Played {
  // Declared before the window, so it is destroyed after it: the window uses the rig's fakes and
  // folders until it is gone.
  WindowRig rig;
  std::int64_t id = 0, other = 0;
  std::unique_ptr<WindowDriver> w;

  Played() {
    // The notes below repeat the first and last lines word for word, and their cards are expected
    // to show those lines' starts: 5 as 0:05 and 75 as 1:15. The middle line, at 40, is on no card
    // and gives the transcript test a time of its own.
    const std::vector<Segment> transcript = {{5, 9, "We decided to move the launch.", 0},
                                             {40, 44, "Some talk in between.", 1},
                                             {75, 79, "I will send the budget by Friday.", 2}};
    // Ten minutes older than the meeting under test, so the newer one is selected when the window
    // opens.
    other = rig.meeting("Other", TUESDAY_1405 - 600, MeetingState::transcribed, transcript);
    rig.notes(other, "Other.", {"We decided to move the launch."}, {});
    id = rig.meeting("Launch", TUESDAY_1405, MeetingState::transcribed, transcript);
    rig.notes(id, "Launch moved.", {"We decided to move the launch."}, {"I will send the budget by Friday."});
    w = rig.window();
    // Written after the window exists because audio_of asks its engine for the path. Ninety
    // seconds leave room to play on from 1:15 and show as a duration of 1:30.
    write_wav(audio_of(*w, id), 90);
    write_wav(audio_of(*w, other), 90);
  }

  // Playing, from the action item's time.
  void play() {
    const std::vector<QLabel*> times = time_labels(*w);
    // A failed ASSERT leaves this function, not the test that called it, so the caller carries on
    // after a failed play().
    ASSERT_EQ(times.size(), 2u);
    QTest::mouseClick(times[1], Qt::LeftButton, {}, on_time(times[1]));
    ASSERT_TRUE(w->player());
    ASSERT_EQ(w->player()->state(), PlayerState::playing);
  }
};

// Follows the strip from hidden, through two starts and an advance, to hidden again at the end.
// The labels found at the top are clicked after playback has begun, so starting to play must leave
// the pane's widgets in place.
TEST(Playback, ACardsTimePlaysTheMeetingFromThatMomentInTheStrip) {
  Played p;
  WindowDriver& w = *p.w;
  EXPECT_TRUE(w.player_strip()->isHidden());
  const std::vector<QLabel*> times = time_labels(w);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0]->text().toStdString(), "at 0:05");
  // Just the beginning is compared, because this footer also carries the due date taken from "by
  // Friday".
  EXPECT_TRUE(times[1]->text().startsWith("at 1:15"));

  // Only the time itself answers: the pointing hand over it, not over the rest of the footer.
  QTest::mouseMove(times[1], on_time(times[1]));
  EXPECT_EQ(times[1]->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(times[1], QPoint(times[1]->width() - 2, times[1]->height() / 2));
  EXPECT_NE(times[1]->cursor().shape(), Qt::PointingHandCursor);
  // The same label is clicked two pixels from its right edge. No player may come of it, which
  // shows that the click is tested against the time's own area and not the whole label.
  QTest::mouseClick(times[1], Qt::LeftButton, {}, QPoint(times[1]->width() - 2, times[1]->height() / 2));
  EXPECT_FALSE(w.player());

  struct Case {
    std::size_t card;
    double at;
  };
  // There is no stop between the two clicks, so the second one has to move a playback that is
  // already running from 5 to 75 seconds.
  for (const Case c : {Case{0, 5}, Case{1, 75}}) {
    SCOPED_TRACE(c.card);
    QTest::mouseClick(times[c.card], Qt::LeftButton, {}, on_time(times[c.card]));
    ASSERT_TRUE(w.player());
    EXPECT_EQ(w.player()->state(), PlayerState::playing);
    EXPECT_EQ(w.player()->path(), audio_of(w, p.id));
    // Exact equality works because no samples have been pulled yet, so the position is still the
    // start of the line.
    EXPECT_DOUBLE_EQ(w.player()->position(), c.at);
    EXPECT_FALSE(w.player_strip()->isHidden());
    EXPECT_EQ(w.player_strip()->window(), &w.window());  // in the window, not a window of its own
    EXPECT_EQ(w.play_position()->text().toStdString(), format_clock(c.at));
    EXPECT_EQ(w.play_duration()->text().toStdString(), "1:30");
  }
  // Two starts leave one open stream, so the second start must have closed or reused the first
  // one's.
  EXPECT_EQ(p.rig.speaker->open_streams, 1);  // one stream at a time
  EXPECT_EQ(label_color(w.play_position()), "MUTED");

  // The tick follows the position as the output takes samples.
  std::vector<std::int16_t> block(16000 * 2);
  w.player()->_pull(block.data(), block.size());
  w.tick();
  EXPECT_EQ(w.play_position()->text().toStdString(), "1:17");

  // Played to the end: the strip goes by itself at the next tick.
  while (w.player()->_pull(block.data(), block.size())) {
  }
  // The loop above pulls the remaining 13 seconds and ends at the first pull that returns zero.
  // The player may turn idle a little later, so its state is waited for instead of read once.
  ASSERT_TRUE(wait_until(&w, [&] { return w.player()->state() == PlayerState::idle; }, 5000));
  w.tick();
  EXPECT_TRUE(w.player_strip()->isHidden());
}

TEST(Playback, ATranscriptTimePlaysFromThatLine) {
  Played p;
  WindowDriver& w = *p.w;
  QTest::mouseClick(w.view_seg()->segment("Transcript"), Qt::LeftButton);
  // The block has to be laid out before its clock rectangles can be used as click targets.
  QApplication::processEvents();
  const QList<TranscriptBlock*> blocks = w.pane_body()->findChildren<TranscriptBlock*>();
  // Three lines fit in a single block, so the line index passed to clock_rect below is also the
  // index in the transcript: 1 is the line at 40 seconds.
  ASSERT_EQ(blocks.size(), 1);
  TranscriptBlock* block = blocks.front();
  QTest::mouseMove(block, block->clock_rect(1).center());
  EXPECT_EQ(block->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(block, Qt::LeftButton, {}, block->clock_rect(1).center());
  ASSERT_TRUE(w.player());
  EXPECT_EQ(w.player()->path(), audio_of(w, p.id));
  EXPECT_DOUBLE_EQ(w.player()->position(), 40);
  EXPECT_EQ(w.play_position()->text().toStdString(), "0:40");
  EXPECT_FALSE(w.player_strip()->isHidden());
}

TEST(Playback, PauseAndResumeByTheButtonAndTheSpaceBarButNotWhileTyping) {
  Played p;
  WindowDriver& w = *p.w;
  // Key events and focus depend on an active window, so the test stops here if the window does not
  // become active.
  w.window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window()));
  p.play();
  EXPECT_EQ(w.play_btn()->text().toStdString(), "\u275A\u275A");

  QTest::mouseClick(w.play_btn(), Qt::LeftButton);
  EXPECT_EQ(w.player()->state(), PlayerState::paused);
  EXPECT_EQ(w.play_btn()->text().toStdString(), "\u25B6");
  EXPECT_EQ(p.rig.speaker->pauses, 1);
  QTest::mouseClick(w.play_btn(), Qt::LeftButton);
  EXPECT_EQ(w.player()->state(), PlayerState::playing);

  // With the focus on what has no use for the key (the pane), the space bar pauses and resumes.
  w.pane_scroll()->setFocus();
  QTest::keyClick(w.pane_scroll(), Qt::Key_Space);
  EXPECT_EQ(w.player()->state(), PlayerState::paused);
  QTest::keyClick(w.pane_scroll(), Qt::Key_Space);
  EXPECT_EQ(w.player()->state(), PlayerState::playing);
  // One resume came from the button and one from the space bar.
  EXPECT_EQ(p.rig.speaker->resumes, 2);

  // On a focused button the space bar presses that button, once: the strip's own pauses, and only once.
  w.play_btn()->setFocus();
  QTest::keyClick(w.play_btn(), Qt::Key_Space);
  EXPECT_EQ(w.player()->state(), PlayerState::paused);
  // Pauses so far: the button, the space bar on the pane, and the space bar on the button. If the
  // button and the window both handled the same key press, the state would flip back and the
  // counts would run ahead.
  EXPECT_EQ(p.rig.speaker->pauses, 3);
  QTest::keyClick(w.play_btn(), Qt::Key_Space);
  EXPECT_EQ(w.player()->state(), PlayerState::playing);
  EXPECT_EQ(p.rig.speaker->resumes, 3);

  // In the title field a space is a space.
  w.title_entry()->setFocus();
  // With the cursor at the end and no text selected, the typed space is appended, which gives
  // "Launch " below.
  w.title_entry()->setCursorPosition(w.title_entry()->text().size());
  QTest::keyClick(w.title_entry(), Qt::Key_Space);
  EXPECT_EQ(w.player()->state(), PlayerState::playing);
  EXPECT_EQ(w.title_entry()->text(), "Launch ");
  // The count is unchanged, so the key did not pause and resume on its way to the field.
  EXPECT_EQ(p.rig.speaker->pauses, 3);

  // With nothing playing the space bar does nothing.
  QTest::mouseClick(w.play_stop_btn(), Qt::LeftButton);
  EXPECT_TRUE(w.player_strip()->isHidden());
  w.pane_scroll()->setFocus();
  QTest::keyClick(w.pane_scroll(), Qt::Key_Space);
  // Stopping keeps the player object and leaves it idle, so it can still be asked for its state.
  EXPECT_EQ(w.player()->state(), PlayerState::idle);
}

TEST(Playback, TheSpaceBarPressesAFocusedButtonWhetherSomethingPlaysOrNot) {
  struct Case {
    const char* name;
    bool playing;
    // A pointer to the getter and not to a button, because each case builds its own window and the
    // button exists only after that.
    ThemedButton* (WindowDriver::*button)() const;
    std::function<bool(Played&)> pressed;
  };
  const Case cases[] = {
      {"Record, nothing playing", false, &WindowDriver::record_btn,
       [](Played& p) { return p.w->engine().recording(); }},
      {"Record, while playing", true, &WindowDriver::record_btn,
       [](Played& p) { return p.w->engine().recording() && p.w->player()->state() == PlayerState::idle; }},
      {"Export, while playing", true, &WindowDriver::export_btn,
       [](Played& p) { return p.rig.dialogs->save_requests.size() == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played p;
    WindowDriver& w = *p.w;
    w.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window()));
    if (c.playing) p.play();
    ThemedButton* button = (w.*c.button)();
    button->setFocus();
    // A disabled or hidden button would not take the focus, and the key press would then prove
    // nothing.
    ASSERT_EQ(QApplication::focusWidget(), button);
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_TRUE(c.pressed(p));
    // In the Record cases a recording is still running here. The rig's dialogs answer yes unless
    // told otherwise, so the question about quitting lets the window close.
    EXPECT_TRUE(w.close());
  }
}

// Runs five ways of ending playback on a fresh window each and expects the same end state from
// them: an idle player, a closed stream and a hidden strip.
TEST(Playback, StopsWhenAnotherMeetingIsSelectedDeletedRecordingOrClosing) {
  struct Case {
    const char* name;
    std::function<void(Played&)> act;
  };
  const Case cases[] = {
      {"the stop button", [](Played& p) { QTest::mouseClick(p.w->play_stop_btn(), Qt::LeftButton); }},
      {"another meeting selected", [](Played& p) { click_row(*p.w, p.other); }},
      {"the meeting deleted", [](Played& p) { QTest::mouseClick(p.w->delete_btn(), Qt::LeftButton); }},
      {"a recording starts",
       [](Played& p) {
         // Before the recorder opens, or the speakers would be in the recording.
         std::optional<bool> recording_at_stop;
         // The hook runs when the speaker's stream closes and notes whether the engine was already
         // recording at that moment. It holds references to locals of this lambda, so it is
         // cleared before they go out of scope.
         p.rig.speaker->on_close = [&] { recording_at_stop = p.w->engine().recording(); };
         QTest::mouseClick(p.w->record_btn(), Qt::LeftButton);
         EXPECT_TRUE(p.w->engine().recording());
         // An empty optional does not equal false, so this also fails when the stream was not
         // closed at all.
         EXPECT_EQ(recording_at_stop, false);
         p.rig.speaker->on_close = nullptr;
       }},
      {"the window closes", [](Played& p) { EXPECT_TRUE(p.w->close()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played p;
    p.play();
    c.act(p);
    EXPECT_EQ(p.w->player()->state(), PlayerState::idle);
    // The state alone could read idle with the output still open, so the stream is counted too.
    EXPECT_EQ(p.rig.speaker->open_streams, 0);
    EXPECT_TRUE(p.w->player_strip()->isHidden());
    EXPECT_FALSE(p.w->playing());
  }

  // Selecting the meeting that plays again (a re-render) keeps it playing.
  Played p;
  p.play();
  // A render that stopped the player without comparing meetings would fail here.
  p.w->select(p.id);
  EXPECT_EQ(p.w->player()->state(), PlayerState::playing);
}

// The file is spoiled after the window has opened, so the failure is met at the click and not at
// start.
TEST(Playback, AMissingOrUnreadableRecordingIsAStatusNotACrash) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string want_start;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& path) { fs::remove(path); }, "The recording is missing: "},
      {"not a WAV", [](const fs::path& path) { write_file(path, "this is not audio"); },
       "The recording cannot be played: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played p;
    c.spoil(audio_of(*p.w, p.id));
    const std::vector<QLabel*> times = time_labels(*p.w);
    QTest::mouseClick(times[0], Qt::LeftButton, {}, on_time(times[0]));
    // rfind with position 0 matches at the start alone, so a result of 0 means that the status
    // begins with the wanted text.
    EXPECT_EQ(status_of(*p.w).rfind(c.want_start, 0), 0u) << status_of(*p.w);
    EXPECT_NE(status_of(*p.w).find(audio_of(*p.w, p.id).string()), std::string::npos);
    EXPECT_TRUE(p.w->player_strip()->isHidden());
    EXPECT_EQ(p.w->player()->state(), PlayerState::idle);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Recovery at start

TEST(Recovery, InterruptedRecordingsAreFinishedAndCountedOnTheStatusLine) {
  // Recordings with audio count towards the sentence and lost ones do not: two kept and one lost
  // read as "Recovered 2", and one lost alone leaves the line empty.
  struct Case {
    int with_audio;
    int without_audio;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, ""},
      {0, 1, ""},
      {1, 0, "Recovered an interrupted recording."},
      {2, 1, "Recovered 2 interrupted recordings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " / " + std::to_string(c.without_audio) + " lost");
    WindowRig rig;
    std::vector<std::int64_t> kept, lost;
    {
      // This store stands for the run that was cut off. The block closes it before the window
      // opens the same library.
      Store store(rig.home.locations.meetings_db);
      for (int i = 0; i < c.with_audio + c.without_audio; ++i) {
        const fs::path path = rig.home.locations.recordings_dir / ("cut-" + std::to_string(i) + ".wav");
        const std::int64_t id = store.create_meeting("Cut " + std::to_string(i), TUESDAY_1405 - 60 * i, path);
        ASSERT_EQ(store.meeting(id)->state, MeetingState::recording);
        if (i < c.with_audio) {
          // Lengths differ, 3 seconds for the first and 4 for the second, so a duration credited
          // to the wrong meeting is noticed.
          write_wav(path, 3 + i, 16000, /*finish=*/false);  // the header never got its sizes
          kept.push_back(id);
        } else {
          lost.push_back(id);
        }
      }
    }
    // Recovery happens while the window opens, so the rows and files must be in place before this
    // line.
    auto w = rig.window();
    EXPECT_EQ(status_of(*w), c.want);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const Meeting m = *w->engine().meeting(kept[i]);
      EXPECT_EQ(m.state, MeetingState::recorded);
      EXPECT_NEAR(m.duration, 3.0 + static_cast<double>(i), 0.01);
      EXPECT_NE(w->row_subtitle(kept[i]).find("not transcribed"), std::string::npos);
    }
    for (const std::int64_t id : lost) {
      // With no audio to keep, the row stays in the library and is marked failed.
      EXPECT_EQ(w->engine().meeting(id)->state, MeetingState::failed);
      EXPECT_NE(w->row_subtitle(id).find("failed"), std::string::npos);
    }
    EXPECT_FALSE(w->engine().recording());
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Import

TEST(Import, AFileBecomesTheSelectedMeetingAndIsProcessedAsAfterARecording) {
  WindowRig rig;
  rig.model_on_disk();
  rig.model->script = {{{0.0, 2.0, "We decided to import the standup."}}, 2.5};
  const auto existing = rig.meeting("Existing", TUESDAY_1405);
  const fs::path source = rig.dir / "outside" / "Weekly standup.wav";
  // A rate other than the 16000 used for recordings, so the import has to convert it and still
  // arrive at 2.5 seconds.
  write_wav(source, 2.5, 44100);
  auto w = rig.window();
  EXPECT_EQ(w->import_btn()->text().toStdString(), "Import\u2026");
  EXPECT_EQ(w->import_btn()->fill().name, std::string("SURFACE"));  // a quiet button

  // Cancelled dialog: nothing.
  QTest::mouseClick(w->import_btn(), Qt::LeftButton);
  ASSERT_EQ(rig.dialogs->open_requests.size(), 1u);
  EXPECT_EQ(rig.dialogs->open_requests[0].text.toStdString(), std::string(IMPORT_FILTER) + ";All files (*)");
  EXPECT_FALSE(w->busy());
  EXPECT_EQ(w->engine().meetings().size(), 1u);

  rig.dialogs->open_answer = QString::fromStdString(source.string());
  QTest::mouseClick(w->import_btn(), Qt::LeftButton);
  // The click returns while the job is under way. These checks come before the wait, so they see
  // the window in the middle of the import.
  EXPECT_TRUE(w->busy());
  EXPECT_FALSE(w->record_btn()->isEnabled());
  EXPECT_FALSE(w->progress()->isHidden());
  EXPECT_EQ(status_of(*w), "Importing Weekly standup.wav\u2026");
  EXPECT_EQ(w->import_btn()->text().toStdString(), "Cancel import");
  // Importing is followed by transcribing, so the wait covers both and not just the copying of the
  // file.
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy() && !w->importing(); }));
  const std::optional<std::int64_t> imported = w->selected();
  ASSERT_TRUE(imported);
  EXPECT_NE(*imported, existing);
  const Meeting m = *w->engine().meeting(*imported);
  EXPECT_EQ(m.title, "Weekly standup");
  EXPECT_NEAR(m.duration, 2.5, 0.05);
  EXPECT_EQ(m.state, MeetingState::transcribed);  // automatic transcription is on by default
  EXPECT_EQ(w->engine().segments(m.id).front().text, "We decided to import the standup.");
  EXPECT_EQ(status_of(*w).rfind("Done. ", 0), 0u);
  EXPECT_EQ(w->import_btn()->text().toStdString(), "Import\u2026");
  EXPECT_TRUE(w->record_btn()->isEnabled());
  EXPECT_TRUE(w->progress()->isHidden());
}

TEST(Import, WithoutAutomaticTranscriptionItIsSavedOnly) {
  WindowRig rig;
  // The settings are on disk before the window opens, so it starts with them.
  write_file(rig.home.locations.settings_path, R"({"auto_transcribe": false})");
  const fs::path source = rig.dir / "Interview.wav";
  write_wav(source, 65);
  rig.dialogs->open_answer = QString::fromStdString(source.string());
  auto w = rig.window();
  QTest::mouseClick(w->import_btn(), Qt::LeftButton);
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));
  // 65 seconds read as 1:05.
  EXPECT_EQ(status_of(*w), "Imported. 1:05 of audio, not transcribed yet.");
  EXPECT_EQ(w->title_entry()->text(), "Interview");
  EXPECT_EQ(w->engine().meeting(*w->selected())->state, MeetingState::recorded);
}

TEST(Import, WaitsWhileARecordingRunsSoStopStaysAvailable) {
  WindowRig rig;
  const fs::path source = rig.dir / "Interview.wav";
  write_wav(source, 5);
  rig.dialogs->open_answer = QString::fromStdString(source.string());
  auto w = rig.window();
  QTest::mouseClick(w->record_btn(), Qt::LeftButton);
  ASSERT_TRUE(w->engine().recording());
  // This count includes the recording that is running, so the refused import must leave it
  // unchanged.
  const std::size_t before = w->engine().meetings().size();
  QTest::mouseClick(w->import_btn(), Qt::LeftButton);
  EXPECT_EQ(status_of(*w), "Import waits until the recording stops.");
  EXPECT_FALSE(w->importing());
  EXPECT_TRUE(w->record_btn()->isEnabled());
  EXPECT_EQ(w->engine().meetings().size(), before);
  QTest::mouseClick(w->record_btn(), Qt::LeftButton);
  EXPECT_FALSE(w->engine().recording());
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));  // the stopped recording's own job
}

TEST(Import, ANonAudioFileOrACancelLeavesNoMeeting) {
  WindowRig rig;
  const fs::path text = rig.dir / "notes.txt";
  write_file(text, "Plain text, no audio at all.\n");
  const fs::path long_file = rig.dir / "Long.wav";
  write_wav(long_file, 1200, 44100);  // long enough that the cancel lands before the end
  auto w = rig.window();

  // What the engine says about the file is what the status line says.
  std::string refusal;
  try {
    // The importer is run directly first, so the wording to compare with comes from the engine and
    // is not repeated here.
    import_audio(text, rig.dir / "probe.wav");
  } catch (const ImportError& e) {
    refusal = e.what();
  }
  // Without this, an import that raised no error would leave an empty text, and an empty status
  // line would match it.
  ASSERT_FALSE(refusal.empty());
  rig.dialogs->open_answer = QString::fromStdString(text.string());
  QTest::mouseClick(w->import_btn(), Qt::LeftButton);
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));
  EXPECT_EQ(status_of(*w), refusal);
  EXPECT_TRUE(w->engine().meetings().empty());
  EXPECT_TRUE(w->row_order().empty());
  EXPECT_TRUE(rig.dialogs->errors.empty());

  rig.dialogs->open_answer = QString::fromStdString(long_file.string());
  QTest::mouseClick(w->import_btn(), Qt::LeftButton);
  // The same button starts and cancels, so the import must be running before the second click;
  // otherwise that click would open the file dialog.
  ASSERT_TRUE(w->importing());
  // No meeting has this id. The call must return at the busy check, before it looks the meeting
  // up.
  w->process(12345);  // busy: ignored
  QTest::mouseClick(w->import_btn(), Qt::LeftButton);  // "Cancel import"
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));
  EXPECT_EQ(status_of(*w), "Import cancelled.");
  EXPECT_TRUE(w->engine().meetings().empty());
  EXPECT_EQ(w->import_btn()->text().toStdString(), "Import\u2026");
  EXPECT_TRUE(w->progress()->isHidden());
  // One request was for the text file and one for the long file.
  EXPECT_EQ(rig.dialogs->open_requests.size(), 2u);  // the cancel asked for no file
}

}  // namespace
}  // namespace qvlf
