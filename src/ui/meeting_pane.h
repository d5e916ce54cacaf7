#pragma once
// One meeting in the detail area: its title (edited in place), the line under it, Export and Delete, the switch
// between its notes and its transcript, the job's progress bar, and the notes or the transcript themselves,
// whose times play the recording from that moment when clicked.
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notes/notes.h"
#include "core/library/store.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;

namespace qvlf {

class PillSegment;
class ThemedButton;
class TranscriptBlock;
class WindowDriver;

inline constexpr std::array<std::string_view, 2> VIEWS = {"Notes", "Transcript"};
inline constexpr std::size_t TRANSCRIPT_BATCH = 200;  // transcript lines added at a time while scrolling

// What the pane asks of its owner. Each runs on the main thread, from a widget's event.
struct PaneActions {
  std::function<void(const std::string&)> rename;  // the title as typed, on Return or when the field loses focus
  std::function<void()> export_meeting;
  std::function<void()> delete_meeting;
  std::function<void()> view_changed;               // the switch moved: render again
  std::function<void(std::int64_t)> transcribe;     // "Transcribe it"
  std::function<void(std::int64_t, double)> play;   // a time clicked: meeting and second
  // What a meeting shows, read when it is rendered.
  std::function<Notes(std::int64_t)> notes;
  std::function<std::vector<Segment>(std::int64_t)> segments;
};

class MeetingPane : public QWidget {  // Thread: main thread only.
  Q_OBJECT
 public:
  // `ready_state` shows while no meeting is selected. `beside_views` (the player strip), made without a parent,
  // becomes the pane's child and shares the view switch's row at its right end.
  MeetingPane(QWidget* parent, std::string ready_state, QWidget* beside_views, PaneActions actions);
  ~MeetingPane() override;

  // No meeting: the ready state, Export and Delete off.
  void show_none();
  // `meeting` by the view switch; Export and Delete follow `busy`. `notes`, when given, are shown instead of
  // asking for them.
  void show_meeting(const Meeting& meeting, bool busy, const Notes* notes = nullptr);
  // `meeting` on its Transcript with the line of ordinal `line` made, scrolled into view and marked (a search
  // hit). A line the transcript no longer has leaves the transcript at its top, unmarked.
  void show_line(const Meeting& meeting, bool busy, std::int64_t line);
  // A job runs: Delete is off until it ends.
  void set_busy(bool busy);
  // A line decoded while `meeting_id` records, added under the transcript's last line when that transcript is on
  // screen (another meeting or the notes read their lines when rendered). False when the pane must be rendered
  // again to show it: the transcript said there was none yet.
  bool append_live_line(std::int64_t meeting_id, const Segment& line);

  // The job's progress bar under the view switch.
  void progress_start();          // shown, empty
  void progress_to(double fraction);
  void progress_unknown();        // shown, moving without a measure
  void progress_end();            // hidden

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class WindowDriver;
  struct TranscriptFeed;

  QGridLayout* _fresh_pane();
  void _render_notes(const Meeting& meeting, const Notes* notes);
  void _render_transcript(const Meeting& meeting);
  // Appends up to `count` more transcript lines to the pane.
  void _more_transcript(std::size_t count);
  // The pane scrolled or changed height: near the end of a transcript, its next lines.
  void _on_scroll();
  // Scrolls the marked line into the middle of the pane once the pane is laid out.
  void _reveal_marked();
  int _section(int row, const std::string& title);
  int _message(int row, const std::string& text);
  // With `at`, the card's time plays the shown meeting's recording from that second when clicked.
  int _note_card(int row, const std::string& text, const std::string& timestamp, const std::string& due = "",
                 std::optional<double> at = std::nullopt);
  std::size_t _transcript_lines() const;
  std::size_t _transcript_total() const;
  // The marked line's block and its place in it; null when no line is marked.
  TranscriptBlock* _marked_block() const;

  const std::string _ready_state;
  const PaneActions _actions;
  std::optional<std::int64_t> _shown;  // the meeting rendered last
  std::optional<std::int64_t> _mark_line;  // while show_line renders: the ordinal of the line to mark

  QLineEdit* _title = nullptr;
  QLabel* _meta = nullptr;
  ThemedButton* _export_btn = nullptr;
  ThemedButton* _delete_btn = nullptr;
  PillSegment* _views = nullptr;
  QProgressBar* _progress = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _body = nullptr;       // the content the pane is rebuilt into
  QGridLayout* _grid = nullptr;
  std::unique_ptr<TranscriptFeed> _transcript;  // the transcript shown and how far its lines are made
};

}  // namespace qvlf
