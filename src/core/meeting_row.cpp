/*
 * Reads a SQLite result row into a Meeting by position, so a query must select its twelve columns
 * in the order meeting_row takes them.
 */
#include "core/meeting_row.h"

#include "core/store.h"

namespace qvlf {

std::string column_text(sqlite3_stmt* row, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  // The length is asked for after the text, so it counts the UTF-8 bytes just produced; NULL gives
  // an empty string.
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(row, column))) : std::string();
}

MeetingState stored_state(std::string_view word) {
  for (MeetingState state : {MeetingState::recording, MeetingState::recorded, MeetingState::transcribing,
                             MeetingState::transcribed, MeetingState::failed})
    if (state_name(state) == word) return state;
  // An unknown word, or the empty text of a NULL column, reads as recorded instead of failing the
  // row.
  return MeetingState::recorded;
}

Meeting meeting_row(sqlite3_stmt* row) {
  Meeting m;
  m.id = sqlite3_column_int64(row, 0);
  m.title = column_text(row, 1);
  m.started_at = sqlite3_column_double(row, 2);
  m.duration = sqlite3_column_double(row, 3);
  m.audio_path = column_text(row, 4);
  m.device_name = column_text(row, 5);
  m.both_sides = sqlite3_column_int64(row, 6) != 0;
  m.state = stored_state(column_text(row, 7));
  m.summary = column_text(row, 8);
  m.decisions = _json_list(column_text(row, 9));
  m.actions = _json_list(column_text(row, 10));
  m.notes_backend = column_text(row, 11);
  return m;
}

}  // namespace qvlf
