#pragma once
// Notes made without a model: transcript lines found by fixed cue tables, quoted with the moment they were said.
// Needs no model and never fails; action items also get the deadline spoken with them.
#include <string>
#include <string_view>
#include <vector>

#include "core/meeting.h"

namespace qvlf {

class Pattern;  // core/pattern.h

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
