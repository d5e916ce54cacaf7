#include "core/library/store.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <iterator>
#include <mutex>
#include <system_error>

#include "base/unicode.h"
#include "core/library/meeting_row.h"
#include "core/library/search_index.h"
#include "core/library/search_text.h"
#include "core/library/sqlite_connection.h"

namespace qvlf {

std::vector<std::string> _json_list(std::string_view stored) {
  std::vector<std::string> out;
  if (stored.empty()) return out;
  try {
    const Json value = parse_json(stored);
    if (!value.is_array()) return out;
    out.reserve(value.size());
    // Only strings are ever written; anything else keeps its JSON text so nothing silently vanishes.
    for (const Json& element : value) out.push_back(element.is_string() ? element.get<std::string>() : dumps(element));
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

namespace {

using sqlite::Connection;
using sqlite::Sql;
using sqlite::Statement;
using sqlite::Transaction;

constexpr const char* UNTITLED = "Untitled meeting";

constexpr Sql SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meetings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  started_at REAL NOT NULL,
  duration REAL NOT NULL DEFAULT 0,
  audio_path TEXT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  both_sides INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'recorded',
  summary TEXT NOT NULL DEFAULT '',
  decisions TEXT NOT NULL DEFAULT '[]',
  actions TEXT NOT NULL DEFAULT '[]',
  notes_backend TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  meeting_id INTEGER NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  start REAL NOT NULL,
  "end" REAL NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS segments_by_meeting ON segments(meeting_id, ordinal);
CREATE INDEX IF NOT EXISTS meetings_by_time ON meetings(started_at DESC);
)sql";

// The steps that bring a library up to SCHEMA_VERSION, oldest first: a library marked n gets every step above n,
// all in one transaction with the new mark. A change of the format adds a step here (an ALTER TABLE that a file
// of the older format takes) and raises SCHEMA_VERSION with it; steps already here never change, since libraries
// out there have taken them. Version 1 creates only what is missing, so it also completes a file from before the
// mark.
// A step may name a query that finds it taken already: an older copy of the program marks the library with its
// own version again, so a later open repeats the steps after that mark.
struct Upgrade {
  int version;
  Sql sql;
  Sql taken_if = "";
};
constexpr Upgrade UPGRADES[] = {
    {1, SCHEMA_SQL},
    // Each line's side of a call ('you' or 'others'); NULL for a meeting without sides, and for every line an
    // older copy of the program writes.
    {2, "ALTER TABLE segments ADD COLUMN side TEXT",
     "SELECT 1 FROM pragma_table_info('segments') WHERE name = 'side'"},
};
static_assert(UPGRADES[std::size(UPGRADES) - 1].version == SCHEMA_VERSION, "every version has its upgrade step");

constexpr Sql SQL_HAS_META = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'";
constexpr Sql SQL_READ_VERSION = "SELECT value FROM meta WHERE key = 'schema_version'";
constexpr Sql SQL_SCHEMA_VERSION = "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?1)";
constexpr Sql SQL_CREATE =
    "INSERT INTO meetings (title, started_at, audio_path, device_name, both_sides, duration, state, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 0, 'recording', ?6)";
constexpr Sql SQL_FINISH = "UPDATE meetings SET duration = ?2, state = 'recorded' WHERE id = ?1";
constexpr Sql SQL_SET_STATE = "UPDATE meetings SET state = ?2 WHERE id = ?1";
constexpr Sql SQL_RENAME = "UPDATE meetings SET title = ?2 WHERE id = ?1";
constexpr Sql SQL_AUDIO_PATH = "SELECT audio_path FROM meetings WHERE id = ?1";
constexpr Sql SQL_DELETE_SEGMENTS = "DELETE FROM segments WHERE meeting_id = ?1";
constexpr Sql SQL_DELETE_MEETING = "DELETE FROM meetings WHERE id = ?1";
constexpr Sql SQL_INSERT_SEGMENT =
    "INSERT INTO segments (meeting_id, ordinal, start, \"end\", text, side) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULLIF(?6, ''))";
constexpr Sql SQL_SEGMENTS =
    "SELECT ordinal, start, \"end\", text, COALESCE(side, '') FROM segments WHERE meeting_id = ?1 ORDER BY ordinal";
constexpr Sql SQL_SAVE_NOTES =
    "UPDATE meetings SET summary = ?2, decisions = ?3, actions = ?4, notes_backend = ?5 WHERE id = ?1";
constexpr Sql SQL_STATUS = "SELECT COUNT(*), TOTAL(duration) FROM meetings";
// CROSS JOIN pins the loop order: meetings newest first (meetings_by_time), then each meeting's segments in
// transcript order (segments_by_meeting). The rows then arrive already ordered, so a common word stops after
// `limit` hits instead of matching and sorting the whole library; a rare word still reads each segment once.
constexpr Sql SQL_SEARCH =
    "SELECT m.id, m.title, s.start, s.text, m.started_at, COALESCE(s.side, '') FROM meetings AS m "
    "CROSS JOIN segments AS s "
    "ON s.meeting_id = m.id WHERE s.text LIKE ?1 ESCAPE '\\' ORDER BY m.started_at DESC, s.ordinal ASC LIMIT ?2";

constexpr Sql SQL_MEETINGS = "SELECT " QVLF_MEETING_COLUMNS " FROM meetings ORDER BY started_at DESC LIMIT ?1";
constexpr Sql SQL_MEETING = "SELECT " QVLF_MEETING_COLUMNS " FROM meetings WHERE id = ?1";
constexpr Sql SQL_MEETINGS_IN_STATE =
    "SELECT " QVLF_MEETING_COLUMNS " FROM meetings WHERE state = ?1 ORDER BY started_at DESC";
// A keyset page: meetings_by_time narrows to the start times at or before the last one shown, so a page deep in a
// large library costs what the first one does; only meetings sharing a start time are sorted by id.
constexpr Sql SQL_MEETINGS_FIRST_PAGE =
    "SELECT " QVLF_MEETING_COLUMNS " FROM meetings ORDER BY started_at DESC, id DESC LIMIT ?1";
constexpr Sql SQL_MEETINGS_PAGE = "SELECT " QVLF_MEETING_COLUMNS
                                  " FROM meetings WHERE (started_at, id) < (?2, ?3) "
                                  "ORDER BY started_at DESC, id DESC LIMIT ?1";

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string json_array(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const std::string& item : items) array.push_back(item);
  return dumps(array);
}

// LIKE pattern for a literal substring: the escape character and both wildcards lose their meaning.
std::string like_pattern(std::string_view needle) {
  std::string pattern = "%";
  for (char c : needle) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// The library's folder, made when missing, so that opening can create the file in it.
const std::filesystem::path& with_folder(const std::filesystem::path& database) {
  const std::filesystem::path folder = database.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      throw StoreError(SQLITE_CANTOPEN,
                       "Cannot create the folder for the meeting library: " + folder.string() + " (" + ec.message() + ")");
  }
  return database;
}

// The library's format mark: 0 when it has none yet (a new file, or one from before the mark), nothing when the
// mark is not a version number this program can read.
std::optional<int> stored_version(Connection& conn) {
  if (!Statement(conn, SQL_HAS_META).step()) return 0;
  Statement q(conn, SQL_READ_VERSION);
  if (!q.step()) return 0;
  const std::string text = q.text(0);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Saved by a newer version (or marked in a way only one could have): this version must not write to it.
bool from_newer_version(const std::optional<int>& version) { return !version || *version > SCHEMA_VERSION; }

// The connection settings, then the upgrade when the library needs one. Writes nothing to a current library, so
// that opening takes no write lock; the mark is read again inside the transaction, since another process may
// have upgraded the file meanwhile. Returns true when the library must be opened read-only.
bool prepare_library(Connection& conn) {
  conn.exec("PRAGMA foreign_keys = ON");
  conn.exec("PRAGMA journal_mode = WAL");
  std::optional<int> version = stored_version(conn);
  if (!from_newer_version(version) && (*version < SCHEMA_VERSION || search_index_starts_complete(conn))) {
    Transaction tx(conn);
    version = stored_version(conn);
    if (!from_newer_version(version)) {
      for (const Upgrade& step : UPGRADES)
        if (step.version > *version && (step.taken_if.text().empty() || !Statement(conn, step.taken_if).step()))
          conn.exec(step.sql);
      if (*version < SCHEMA_VERSION)
        Statement(conn, SQL_SCHEMA_VERSION).bind(1, std::to_string(SCHEMA_VERSION)).run();
      // A library with no lines yet gets the whole index now, empty: there is nothing to build.
      if (search_index_starts_complete(conn)) create_search_index(conn);
    }
    tx.commit();
  }
  if (!from_newer_version(version)) return false;
  conn.exec("PRAGMA query_only = ON");  // beside the store's own check, so no statement can write by mistake
  return true;
}

}  // namespace

struct Store::Impl {
  explicit Impl(const std::filesystem::path& database)
      : conn(with_folder(database), sqlite::Access::read_write,
             [this](Connection& opened) { read_only = prepare_library(opened); }) {}

  // Raises the read-only sentence before any write to a library from a newer version.
  void check_writable() const {
    if (read_only) throw StoreError(SQLITE_READONLY, LIBRARY_READ_ONLY);
  }

  bool read_only = false;  // fixed while conn opens, so declared before it
  std::mutex lock;
  Connection conn;  // Guarded by lock
  std::uint64_t rows_read = 0;  // Guarded by lock
};

Store::Store(const std::filesystem::path& database) : _impl(std::make_unique<Impl>(database)) {}

Store::~Store() { close(); }

void Store::close() {
  std::lock_guard guard(_impl->lock);
  _impl->conn.close();
}

bool Store::read_only() const { return _impl->read_only; }

std::int64_t Store::create_meeting(const std::string& title, double started_at, const std::filesystem::path& audio_path,
                                   const std::string& device_name, bool both_sides) {
  _impl->check_writable();
  std::lock_guard guard(_impl->lock);
  Statement(_impl->conn, SQL_CREATE)
      .bind(1, title)
      .bind(2, started_at)
      .bind(3, audio_path.string())
      .bind(4, device_name)
      .bind(5, std::int64_t{both_sides ? 1 : 0})
      .bind(6, now_seconds())
      .run();
  return _impl->conn.last_insert_rowid();
}

void Store::finish_recording(std::int64_t meeting_id, double duration) {
  _impl->check_writable();
  std::lock_guard guard(_impl->lock);
  Statement(_impl->conn, SQL_FINISH).bind(1, meeting_id).bind(2, duration).run();
}

void Store::set_state(std::int64_t meeting_id, MeetingState state) {
  _impl->check_writable();
  std::lock_guard guard(_impl->lock);
  Statement(_impl->conn, SQL_SET_STATE).bind(1, meeting_id).bind(2, state_name(state)).run();
}

void Store::rename(std::int64_t meeting_id, const std::string& title) {
  _impl->check_writable();
  std::string clean = unicode::strip(title);
  if (clean.empty()) clean = UNTITLED;
  std::lock_guard guard(_impl->lock);
  Statement(_impl->conn, SQL_RENAME).bind(1, meeting_id).bind(2, clean).run();
}

void Store::delete_meeting(std::int64_t meeting_id, bool remove_audio) {
  _impl->check_writable();
  std::optional<std::string> audio_path;
  {
    std::lock_guard guard(_impl->lock);
    Transaction tx(_impl->conn);
    {
      Statement q(_impl->conn, SQL_AUDIO_PATH);
      if (q.bind(1, meeting_id).step()) audio_path = q.text(0);
    }
    Statement(_impl->conn, SQL_DELETE_SEGMENTS).bind(1, meeting_id).run();
    Statement(_impl->conn, SQL_DELETE_MEETING).bind(1, meeting_id).run();
    tx.commit();
  }
  // The row is gone for good; a recording that is already missing or will not go must not undo that.
  if (remove_audio && audio_path && !audio_path->empty()) {
    std::error_code ignored;
    std::filesystem::remove(*audio_path, ignored);
  }
}

std::vector<Meeting> Store::meetings(std::int64_t limit) {
  std::lock_guard guard(_impl->lock);
  std::vector<Meeting> out;
  Statement q(_impl->conn, SQL_MEETINGS);
  q.bind(1, limit);
  while (q.step()) out.push_back(meeting_row(q));
  _impl->rows_read += out.size();
  return out;
}

std::vector<Meeting> Store::meetings_page(std::optional<MeetingKey> after, std::int64_t limit) {
  std::lock_guard guard(_impl->lock);
  std::vector<Meeting> out;
  Statement q(_impl->conn, after ? SQL_MEETINGS_PAGE : SQL_MEETINGS_FIRST_PAGE);
  q.bind(1, limit);
  if (after) q.bind(2, after->started_at).bind(3, after->id);
  while (q.step()) out.push_back(meeting_row(q));
  return out;
}

std::optional<Meeting> Store::meeting(std::int64_t meeting_id) {
  std::lock_guard guard(_impl->lock);
  Statement q(_impl->conn, SQL_MEETING);
  if (!q.bind(1, meeting_id).step()) return std::nullopt;
  ++_impl->rows_read;
  return meeting_row(q);
}

std::vector<Meeting> Store::meetings_in_state(MeetingState state) {
  std::lock_guard guard(_impl->lock);
  std::vector<Meeting> out;
  Statement q(_impl->conn, SQL_MEETINGS_IN_STATE);
  q.bind(1, state_name(state));
  while (q.step()) out.push_back(meeting_row(q));
  _impl->rows_read += out.size();
  return out;
}

std::uint64_t Store::meeting_rows_read() {
  std::lock_guard guard(_impl->lock);
  return _impl->rows_read;
}

void Store::replace_segments(std::int64_t meeting_id, const std::vector<Segment>& segments) {
  _impl->check_writable();
  std::lock_guard guard(_impl->lock);
  Transaction tx(_impl->conn);
  Statement(_impl->conn, SQL_DELETE_SEGMENTS).bind(1, meeting_id).run();
  Statement insert(_impl->conn, SQL_INSERT_SEGMENT);
  std::int64_t ordinal = 0;
  for (const Segment& segment : segments) {
    insert.bind(1, meeting_id).bind(2, ordinal++).bind(3, segment.start).bind(4, segment.end).bind(5, segment.text);
    insert.bind(6, stored_side_word(segment.side));
    insert.run();
  }
  tx.commit();
}

std::vector<Segment> Store::segments(std::int64_t meeting_id) {
  std::lock_guard guard(_impl->lock);
  std::vector<Segment> out;
  Statement q(_impl->conn, SQL_SEGMENTS);
  q.bind(1, meeting_id);
  while (q.step()) out.push_back(Segment{q.real(1), q.real(2), q.text(3), q.integer(0), stored_side(q.text(4))});
  return out;
}

std::string Store::transcript_text(std::int64_t meeting_id) {
  std::string out;
  bool first = true;
  for (const Segment& segment : segments(meeting_id)) {
    if (!first) out += '\n';
    out += segment.text;
    first = false;
  }
  return out;
}

void Store::save_notes(std::int64_t meeting_id, const std::string& summary, const std::vector<std::string>& decisions,
                       const std::vector<std::string>& actions, const std::string& backend) {
  _impl->check_writable();
  const std::string decisions_json = json_array(decisions), actions_json = json_array(actions);
  std::lock_guard guard(_impl->lock);
  Statement(_impl->conn, SQL_SAVE_NOTES)
      .bind(1, meeting_id)
      .bind(2, summary)
      .bind(3, decisions_json)
      .bind(4, actions_json)
      .bind(5, backend)
      .run();
}

std::vector<SearchHit> Store::search(const std::string& query, std::int64_t limit) {
  check_search_text(query);
  const std::string needle = unicode::strip(query);
  if (needle.empty() || has_control_character(needle)) return {};
  const std::string pattern = like_pattern(needle);
  std::lock_guard guard(_impl->lock);
  std::vector<SearchHit> out;
  Statement q(_impl->conn, SQL_SEARCH);
  q.bind(1, pattern).bind(2, limit);
  while (q.step()) {
    out.push_back(SearchHit{q.integer(0), q.text(1), q.real(2), q.text(3), q.real(4), stored_side(q.text(5))});
  }
  return out;
}

StoreStatus Store::status() {
  std::lock_guard guard(_impl->lock);
  Statement q(_impl->conn, SQL_STATUS);
  if (!q.step()) return {};
  return StoreStatus{q.integer(0), q.real(1)};
}

}  // namespace qvlf
