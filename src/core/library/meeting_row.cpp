/*
 * Turns stored words and columns back into the engine's types, with meeting_row passing a row's
 * state word through stored_state and its two list columns through _json_list.
 */
#include "core/library/meeting_row.h"

#include "core/library/store.h"

namespace qvlf {

std::string_view stored_side_word(const std::optional<Side>& side) {
  if (!side) return "";
  return *side == Side::you ? "you" : "others";
}

std::optional<Side> stored_side(std::string_view word) {
  if (word == "you") return Side::you;
  if (word == "others") return Side::others;
  return std::nullopt;  // none, or a word this version does not know
}

MeetingState stored_state(std::string_view word) {
  // Compared with state_name's own words, so a state left out of this list would read back as
  // recorded.
  for (MeetingState state : {MeetingState::recording, MeetingState::recorded, MeetingState::transcribing,
                             MeetingState::transcribed, MeetingState::failed})
    if (state_name(state) == word) return state;
  return MeetingState::recorded;
}

// Columns are read by position, so these numbers and QVLF_MEETING_COLUMNS must change together:
// both_sides is 6 as the seventh name there.
Meeting meeting_row(const sqlite::Statement& row) {
  Meeting m;
  m.id = row.integer(0);
  m.title = row.text(1);
  m.started_at = row.real(2);
  m.duration = row.real(3);
  m.audio_path = row.text(4);
  m.device_name = row.text(5);
  m.both_sides = row.integer(6) != 0;
  m.state = stored_state(row.text(7));
  m.summary = row.text(8);
  m.decisions = _json_list(row.text(9));
  m.actions = _json_list(row.text(10));
  m.notes_backend = row.text(11);
  return m;
}

}  // namespace qvlf
