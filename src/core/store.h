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

namespace qvlf {

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr const char* STATES[] = {"recording", "recorded", "transcribing", "transcribed", "failed"};

// The search index's row id for a segment: meeting_id * SEGMENT_ROWID_SPAN + ordinal (core/search.h reads it).
inline constexpr std::int64_t SEGMENT_ROWID_SPAN = std::int64_t{1} << 24;

// Whole seconds as "m:ss" under an hour and "h:mm:ss" from one hour up; negatives (and non-finite values) as 0:00.
std::string format_clock(double seconds);

struct Segment {
  double start = 0;
  double end = 0;
  std::string text;
  std::int64_t ordinal = 0;

  std::string timestamp() const { return format_clock(start); }
};

struct Meeting {
  std::int64_t id = 0;
  std::string title;
  double started_at = 0;
  double duration = 0;
  std::string audio_path;
  std::string device_name;
  bool both_sides = false;
  std::string state = "recorded";
  std::string summary;
  std::vector<std::string> decisions;
  std::vector<std::string> actions;
  std::string notes_backend;

  bool has_notes() const { return !summary.empty() || !decisions.empty() || !actions.empty(); }
  std::string clock() const { return format_clock(duration); }
};

// A failure of the database engine; what() is the engine's own message (sqlite3_errmsg), with the file's path
// when the library cannot be opened. code() is SQLite's extended result code (SQLITE_BUSY = 5 and so on).
// A library file that is damaged or not a database at all raises FormatError naming the file instead.
struct StoreError : std::runtime_error {
  StoreError(int code, const std::string& message) : std::runtime_error(message), _code(code) {}
  int code() const noexcept { return _code; }

 private:
  int _code;
};

// A stored note column as a list: anything that is not a JSON array (or is empty) reads as an empty list.
std::vector<std::string> _json_list(std::string_view stored);

// A search hit, keys in this order: "meeting_id", "title", "at", "text", "started_at".
using SearchHit = Json;
// The library's totals: "meetings" (integer), "seconds" (double).
using StoreStatus = Json;

class Store {  // Thread: any; operations are serialised by an internal mutex, each in its own transaction.
 public:
  explicit Store(const std::filesystem::path& database);  // opens or creates; throws on failure
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void close();  // later operations raise StoreError "The meeting library is closed."

  std::int64_t create_meeting(const std::string& title, double started_at, const std::filesystem::path& audio_path,
                              const std::string& device_name = "", bool both_sides = false);
  void finish_recording(std::int64_t meeting_id, double duration);
  void set_state(std::int64_t meeting_id, const std::string& state);  // InvalidArgumentError "unknown state: {state}"
  void rename(std::int64_t meeting_id, const std::string& title);
  void delete_meeting(std::int64_t meeting_id, bool remove_audio = true);

  std::vector<Meeting> meetings(std::int64_t limit = 200);
  std::optional<Meeting> meeting(std::int64_t meeting_id);

  void replace_segments(std::int64_t meeting_id, const std::vector<Segment>& segments);
  std::vector<Segment> segments(std::int64_t meeting_id);
  std::string transcript_text(std::int64_t meeting_id);

  void save_notes(std::int64_t meeting_id, const std::string& summary, const std::vector<std::string>& decisions,
                  const std::vector<std::string>& actions, const std::string& backend);

  std::vector<SearchHit> search(const std::string& query, std::int64_t limit = 50);
  StoreStatus status();

 private:
  struct Impl;  // sqlite3* and prepared statements stay in store.cpp
  std::unique_ptr<Impl> _impl;
};

}  // namespace qvlf
