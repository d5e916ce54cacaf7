#pragma once
// A meeting as every part of the program sees it: the row, the transcript's segments and the notes, plain values
// with no storage behind them, and the clock text that times are shown in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvlf {

// Whole seconds as "m:ss" under an hour and "h:mm:ss" from one hour up; negatives (and non-finite values) as 0:00.
std::string format_clock(double seconds);

// Where a meeting stands. The library stores the word state_name gives; the agent server shows it.
enum class MeetingState {
  recording,     // the recorder is writing its file (or a crash left it so until recovery)
  recorded,      // the file is complete; nothing transcribed yet
  transcribing,  // a transcription is running
  transcribed,   // the transcript is saved
  failed,        // the last transcription (or a recovery) failed
};

// "recording", "recorded", "transcribing", "transcribed" or "failed".
std::string_view state_name(MeetingState state);

// The side of a call a line was said on, where the recording kept the two apart: the microphone is "You", the
// computer's sound "Others". Lines of a recording without sides have none, and show no label anywhere.
enum class Side { you, others };

// "You" or "Others".
std::string_view side_label(Side side);
// The line as shown beside its time: "You: text" where it has a side, the text alone where it has none.
std::string labelled(const std::optional<Side>& side, std::string_view text);

// One transcript line: seconds from the start of the recording, and its place in the transcript.
struct Segment {
  double start = 0;
  double end = 0;
  std::string text;
  std::int64_t ordinal = 0;
  std::optional<Side> side = std::nullopt;

  std::string timestamp() const { return format_clock(start); }
};

struct Meeting {
  std::int64_t id = 0;
  std::string title;
  double started_at = 0;  // seconds since the epoch
  double duration = 0;    // seconds
  std::string audio_path;
  std::string device_name;
  bool both_sides = false;
  MeetingState state = MeetingState::recorded;
  std::string summary;
  std::vector<std::string> decisions;
  std::vector<std::string> actions;
  std::string notes_backend;  // who wrote the notes; empty before any

  bool has_notes() const { return !summary.empty() || !decisions.empty() || !actions.empty(); }
  std::string clock() const { return format_clock(duration); }
};

struct Note {
  std::string text;
  double at = 0;                      // seconds from the start of the recording
  std::string confidence = "quoted";  // "quoted" (a transcript line) or "written" (a model's line)
  std::optional<Side> side = std::nullopt;  // who said it, where the meeting has sides and the line was said

  std::string timestamp() const { return format_clock(at); }
};

// Notes of a meeting: a summary, the decisions and the action items, each line tied to the moment it was said.
struct Notes {
  std::string summary;
  std::vector<Note> decisions;
  std::vector<Note> actions;
  std::string backend = "extractive";  // "extractive", or the label of the model backend that wrote them

  bool is_written() const { return !backend.empty() && backend != "extractive"; }
  // The line shown under the notes and at the end of an export, saying who wrote them.
  std::string provenance() const;
};

}  // namespace qvlf
