#pragma once
// A meetings-table row read into a Meeting, the one way the store and the search both read it. Internal to the
// engine: the callers hold their own connection and statement.
#include <optional>
#include <string_view>

#include "core/meeting.h"
#include "core/library/sqlite_connection.h"

// The columns meeting_row reads, in its order, as the first ones a statement selects.
#define QVLF_MEETING_COLUMNS \
  "id, title, started_at, duration, audio_path, device_name, both_sides, state, summary, decisions, actions, " \
  "notes_backend"

namespace qvlf {

// The stored word back to the state (the store writes state_name's word); a word this version does not know (a
// newer version's, or an edited file) reads as the column's default, recorded.
MeetingState stored_state(std::string_view word);

// A line's side of a call as the segments table stores it: 'you', 'others', or NULL (bound and read as "") for none.
std::string_view stored_side_word(const std::optional<Side>& side);
std::optional<Side> stored_side(std::string_view word);

// The statement's current row, which selected QVLF_MEETING_COLUMNS first.
Meeting meeting_row(const sqlite::Statement& row);

}  // namespace qvlf
