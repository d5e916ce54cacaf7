#pragma once
// Notes of a meeting: a summary, the decisions and the action items, each line tied to the moment it was said.
// The extractive path quotes transcript lines found by fixed cue tables; it needs no model and never fails.
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"

namespace qvlf {

class Pattern;  // core/pattern.h

struct Note {
  std::string text;
  double at = 0;                    // seconds from the start of the recording
  std::string confidence = "quoted";  // "quoted" (a transcript line) or "written" (a model's line)

  std::string timestamp() const { return format_clock(at); }
};

struct Notes {
  std::string summary;
  std::vector<Note> decisions;
  std::vector<Note> actions;
  std::string backend = "extractive";  // "extractive", or the label of the model backend that wrote them

  bool is_written() const { return !backend.empty() && backend != "extractive"; }
  // The line shown under the notes and at the end of an export, saying who wrote them.
  std::string provenance() const;
};

// One action item with its spoken deadline; `at` is the item's timestamp text, `due` is empty when none was said.
struct DueNote {
  std::string text;
  std::string at;
  std::string due;

  bool operator==(const DueNote&) const = default;
};

// Thread: both are pure over patterns compiled once; call from any thread.
Notes extract_notes(const std::vector<Segment>& segments);
std::vector<DueNote> mark_due_dates(const std::vector<Note>& actions);

// Module internals, exposed for tests.
std::string _clean(std::string_view text);
std::vector<std::string> _keywords(const std::vector<Segment>& segments, std::size_t limit = 12);
double _score(std::string_view line, const std::vector<std::string>& keywords);
std::vector<Note> _matches(const std::vector<Segment>& segments, const Pattern& pattern, const Pattern* noise = nullptr,
                           std::size_t limit = 12);

// The compiled pattern tables.
const Pattern& _decision_re();
const Pattern& _action_re();
const Pattern& _action_noise();
const Pattern& _due_re();
const Pattern& _filler_re();
const Pattern& _word_re();

}  // namespace qvlf
