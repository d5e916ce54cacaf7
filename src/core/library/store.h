#pragma once
// The meeting library: one SQLite file with a row per meeting and a row per transcript segment.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "core/meeting.h"
#include "core/library/store_error.h"

namespace qvlf {

// The library format this version writes. A library marked with a lower version is brought up to it when opened
// (store.cpp lists the steps); one marked higher, or with a mark this version cannot read, was saved by a newer
// version and is opened read-only, untouched.
inline constexpr int SCHEMA_VERSION = 2;

// What every write to a library opened read-only raises, as a StoreError with SQLite's SQLITE_READONLY (8).
inline constexpr const char* LIBRARY_READ_ONLY =
    "This meeting library was saved by a newer version of the program, so it is open read-only: nothing can be "
    "recorded, renamed, transcribed or deleted until that version is used again.";

// The search index's row id for a segment: meeting_id * SEGMENT_ROWID_SPAN + ordinal (core/search.h reads it).
inline constexpr std::int64_t SEGMENT_ROWID_SPAN = std::int64_t{1} << 24;

// A stored note column as a list: anything that is not a JSON array (or is empty) reads as an empty list.
std::vector<std::string> _json_list(std::string_view stored);

// A transcript line that holds the searched text, and the meeting it belongs to.
struct SearchHit {
  std::int64_t meeting_id = 0;
  std::string title;
  double at = 0;  // the line's start, seconds from the start of the recording
  std::string text;
  double started_at = 0;  // the meeting's, seconds since the epoch
  std::optional<Side> side = std::nullopt;  // the line's side of a call, where the meeting has sides

  std::string timestamp() const { return format_clock(at); }
};

// Where a meeting stands in the library's order, newest first: by start, then by id among equal starts.
struct MeetingKey {
  double started_at = 0;
  std::int64_t id = 0;

  static MeetingKey of(const Meeting& meeting) { return {meeting.started_at, meeting.id}; }
  bool operator==(const MeetingKey&) const = default;
};

// The library's totals.
struct StoreStatus {
  std::int64_t meetings = 0;
  double seconds = 0;  // every recording's length added up
};

class Store {  // Thread: any; operations are serialised by an internal mutex, each in its own transaction.
 public:
  // Opens or creates the library, bringing an older one up to SCHEMA_VERSION in one transaction; throws on
  // failure. Writes nothing when the library is already current, so opening never waits long on another
  // process. The search index is not built here (SearchIndexBuilder does it, a bounded step at a time); a
  // library without it is searched by reading every line.
  explicit Store(const std::filesystem::path& database);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void close();  // later operations raise StoreError "The meeting library is closed."

  // True when the library was saved by a newer version: reads work, every write raises StoreError
  // LIBRARY_READ_ONLY and changes nothing.
  bool read_only() const;

  std::int64_t create_meeting(const std::string& title, double started_at, const std::filesystem::path& audio_path,
                              const std::string& device_name = "", bool both_sides = false);
  void finish_recording(std::int64_t meeting_id, double duration);
  void set_state(std::int64_t meeting_id, MeetingState state);
  void rename(std::int64_t meeting_id, const std::string& title);
  void delete_meeting(std::int64_t meeting_id, bool remove_audio = true);

  std::vector<Meeting> meetings(std::int64_t limit = 200);
  // Up to `limit` meetings newest first by MeetingKey, from the one just older than `after` (from the newest when
  // absent). A page continues the one whose last meeting is `after`, however many meetings came or went meanwhile.
  std::vector<Meeting> meetings_page(std::optional<MeetingKey> after, std::int64_t limit);
  std::optional<Meeting> meeting(std::int64_t meeting_id);
  // Every meeting in `state`, newest first; the others are not read.
  std::vector<Meeting> meetings_in_state(MeetingState state);
  // How many meeting rows this store has read so far: what a query costs, for the tests that check it.
  std::uint64_t meeting_rows_read();

  void replace_segments(std::int64_t meeting_id, const std::vector<Segment>& segments);
  std::vector<Segment> segments(std::int64_t meeting_id);
  std::string transcript_text(std::int64_t meeting_id);

  void save_notes(std::int64_t meeting_id, const std::string& summary, const std::vector<std::string>& decisions,
                  const std::vector<std::string>& actions, const std::string& backend);

  // The lines holding `query` (trimmed) as a literal substring, ASCII letters in any case. A blank query, and one
  // holding a control character, find nothing; InvalidArgumentError as check_search_text says (core/library/
  // search_text.h) for invalid UTF-8 and an overlong query.
  std::vector<SearchHit> search(const std::string& query, std::int64_t limit = 50);
  StoreStatus status();

 private:
  struct Impl;  // sqlite3* and prepared statements stay in store.cpp
  std::unique_ptr<Impl> _impl;
};

}  // namespace qvlf
