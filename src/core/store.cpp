#include "core/store.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/c_handle.h"
#include "base/unicode.h"
#include "core/meeting_row.h"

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

using SqliteDb = Handle<sqlite3, sqlite3_close_v2>;
using SqliteStmt = Handle<sqlite3_stmt, sqlite3_finalize>;

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr std::int64_t MMAP_SIZE_BYTES = std::int64_t{1} << 30;
constexpr const char* UNTITLED = "Untitled meeting";

constexpr const char* SCHEMA_SQL = R"sql(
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

// The search index: every segment's text as trigrams, kept in step by triggers so that any writer of the file keeps
// it true. It only narrows down where to look; the window's search reads the texts it points at before calling
// anything a hit, so case folding in the tokenizer can only add candidates, never lose one. Contentless
// (content='') and without positions (detail=none), it costs about as much again as the texts themselves. The
// row id says where the text is: meeting id times SEGMENT_ROWID_SPAN plus the segment's ordinal.
constexpr const char* SEARCH_INDEX_SQL = R"sql(
DROP TRIGGER IF EXISTS segment_trigrams_insert;
DROP TRIGGER IF EXISTS segment_trigrams_delete;
DROP TRIGGER IF EXISTS segment_trigrams_update;
CREATE VIRTUAL TABLE segment_trigrams USING fts5(
  text, content='', tokenize='trigram', detail=none, columnsize=0
);
CREATE TRIGGER segment_trigrams_insert AFTER INSERT ON segments BEGIN
  INSERT INTO segment_trigrams (rowid, text) VALUES (new.meeting_id * 16777216 + new.ordinal, new.text);
END;
CREATE TRIGGER segment_trigrams_delete AFTER DELETE ON segments BEGIN
  INSERT INTO segment_trigrams (segment_trigrams, rowid, text)
  VALUES ('delete', old.meeting_id * 16777216 + old.ordinal, old.text);
END;
CREATE TRIGGER segment_trigrams_update AFTER UPDATE OF meeting_id, ordinal, text ON segments BEGIN
  INSERT INTO segment_trigrams (segment_trigrams, rowid, text)
  VALUES ('delete', old.meeting_id * 16777216 + old.ordinal, old.text);
  INSERT INTO segment_trigrams (rowid, text) VALUES (new.meeting_id * 16777216 + new.ordinal, new.text);
END;
INSERT INTO segment_trigrams (rowid, text) SELECT meeting_id * 16777216 + ordinal, text FROM segments;
)sql";
static_assert(SEGMENT_ROWID_SPAN == 16777216, "the triggers above spell the span out");

constexpr const char* SQL_SCHEMA_VERSION = "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?1)";
constexpr const char* SQL_CREATE =
    "INSERT INTO meetings (title, started_at, audio_path, device_name, both_sides, duration, state, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 0, 'recording', ?6)";
constexpr const char* SQL_FINISH = "UPDATE meetings SET duration = ?2, state = 'recorded' WHERE id = ?1";
constexpr const char* SQL_SET_STATE = "UPDATE meetings SET state = ?2 WHERE id = ?1";
constexpr const char* SQL_RENAME = "UPDATE meetings SET title = ?2 WHERE id = ?1";
constexpr const char* SQL_AUDIO_PATH = "SELECT audio_path FROM meetings WHERE id = ?1";
constexpr const char* SQL_DELETE_SEGMENTS = "DELETE FROM segments WHERE meeting_id = ?1";
constexpr const char* SQL_DELETE_MEETING = "DELETE FROM meetings WHERE id = ?1";
constexpr const char* SQL_INSERT_SEGMENT =
    "INSERT INTO segments (meeting_id, ordinal, start, \"end\", text) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* SQL_SEGMENTS =
    "SELECT ordinal, start, \"end\", text FROM segments WHERE meeting_id = ?1 ORDER BY ordinal";
constexpr const char* SQL_SAVE_NOTES =
    "UPDATE meetings SET summary = ?2, decisions = ?3, actions = ?4, notes_backend = ?5 WHERE id = ?1";
constexpr const char* SQL_STATUS = "SELECT COUNT(*), TOTAL(duration) FROM meetings";
// CROSS JOIN pins the loop order: meetings newest first (meetings_by_time), then each meeting's segments in
// transcript order (segments_by_meeting). The rows then arrive already ordered, so a common word stops after
// `limit` hits instead of matching and sorting the whole library; a rare word still reads each segment once.
constexpr const char* SQL_SEARCH =
    "SELECT m.id, m.title, s.start, s.text, m.started_at FROM meetings AS m CROSS JOIN segments AS s "
    "ON s.meeting_id = m.id WHERE s.text LIKE ?1 ESCAPE '\\' ORDER BY m.started_at DESC, s.ordinal ASC LIMIT ?2";

constexpr const char* SQL_MEETINGS = "SELECT " QVLF_MEETING_COLUMNS " FROM meetings ORDER BY started_at DESC LIMIT ?1";
constexpr const char* SQL_MEETING = "SELECT " QVLF_MEETING_COLUMNS " FROM meetings WHERE id = ?1";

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

// The connection and its statement cache; callers hold Store::Impl::lock around every use.
struct Connection {
  std::filesystem::path path;
  // Statements are declared after the connection so they are finalised before it closes.
  SqliteDb db;
  std::unordered_map<std::string_view, SqliteStmt> statements;

  // The one place SQLite's codes become exceptions; the engine's own text is kept. A damaged or foreign file
  // names itself, because the engine's "file is not a database" does not say which file.
  [[noreturn]] void fail_locked(int rc) const {
    const std::string message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    const int primary = rc & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
      throw FormatError("The meeting library is damaged or is not a meeting library: " + path.string() + " (" +
                        message + ")");
    throw StoreError(rc, message);
  }

  sqlite3* db_locked() const {
    if (!db) throw StoreError(SQLITE_MISUSE, "The meeting library is closed.");
    return db.get();
  }

  void exec_locked(const std::string& sql) {
    const int rc = sqlite3_exec(db_locked(), sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail_locked(rc);
  }

  sqlite3_stmt* statement_locked(std::string_view sql) {
    auto it = statements.find(sql);
    if (it != statements.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_locked(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &raw, nullptr);
    SqliteStmt stmt(raw);
    if (rc != SQLITE_OK) fail_locked(rc);
    return statements.emplace(sql, std::move(stmt)).first->second.get();
  }

  void close_locked() noexcept {
    statements.clear();
    db.reset();  // sqlite3_close_v2: its result is of no use to anyone at this point
  }
};

// One use of a cached statement: bind, step, read; reset on the way out so no read transaction lingers.
class Query {
 public:
  Query(Connection& store, std::string_view sql) : _store(store), _stmt(store.statement_locked(sql)) {}
  ~Query() { sqlite3_reset(_stmt); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(_stmt, index, value)); }
  Query& bind(int index, double value) { return check(sqlite3_bind_double(_stmt, index, value)); }
  Query& bind(int index, std::string_view text) {
    return check(sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }

  bool step() {  // true while a row is ready
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    _store.fail_locked(rc);
  }
  void run() {
    while (step()) {
    }
    sqlite3_reset(_stmt);
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(_stmt, column); }
  double real(int column) const { return sqlite3_column_double(_stmt, column); }
  std::string text(int column) const { return column_text(_stmt, column); }
  Meeting meeting() const { return meeting_row(_stmt); }

 private:
  Query& check(int rc) {
    if (rc != SQLITE_OK) _store.fail_locked(rc);
    return *this;
  }

  Connection& _store;
  sqlite3_stmt* _stmt;
};

// A write transaction taken up front (BEGIN IMMEDIATE): in WAL mode a deferred one that reads first can fail
// with SQLITE_BUSY at its first write without ever waiting on the busy timeout.
class Transaction {
 public:
  explicit Transaction(Connection& store) : _store(store) { _store.exec_locked("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!_done && _store.db) sqlite3_exec(_store.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    _store.exec_locked("COMMIT");
    _done = true;
  }

 private:
  Connection& _store;
  bool _done = false;
};

}  // namespace

// A library made before the search index gets it here, once, from the segments it already holds; a new library
// gets it empty. Runs inside the opening transaction, so two processes opening at once build it once.
void ensure_search_index_locked(Connection& conn) {
  bool present = false;
  {
    Query q(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'segment_trigrams'");
    present = q.step();
  }
  if (!present) conn.exec_locked(SEARCH_INDEX_SQL);
}

struct Store::Impl {
  std::mutex lock;
  Connection conn;  // Guarded by lock
};

Store::Store(const std::filesystem::path& database) : _impl(std::make_unique<Impl>()) {
  Connection& s = _impl->conn;
  s.path = database;
  const std::filesystem::path folder = database.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
      throw StoreError(SQLITE_CANTOPEN,
                       "Cannot create the folder for the meeting library: " + folder.string() + " (" + ec.message() + ")");
  }

  std::lock_guard guard(_impl->lock);
  sqlite3* raw = nullptr;
  // Our own mutex serialises every use of the connection, so SQLite's per-connection mutex would only add cost.
  const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  s.db.reset(raw);
  try {
    if (rc != SQLITE_OK) s.fail_locked(rc);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    s.exec_locked("PRAGMA foreign_keys = ON");
    s.exec_locked("PRAGMA journal_mode = WAL");
    // Searching scans every segment text; reading pages straight from the OS cache instead of copying them into
    // SQLite's own cache takes about half the time. Only address space is reserved; the OS shares the pages.
    s.exec_locked("PRAGMA mmap_size = " + std::to_string(MMAP_SIZE_BYTES));
    Transaction tx(s);
    s.exec_locked(SCHEMA_SQL);
    ensure_search_index_locked(s);
    Query(s, SQL_SCHEMA_VERSION).bind(1, std::to_string(SCHEMA_VERSION)).run();
    tx.commit();
  } catch (const StoreError& e) {
    // The engine's own words ("unable to open database file") do not say which file.
    throw StoreError(e.code(), "Cannot open the meeting library " + database.string() + ": " + e.what());
  }
}

Store::~Store() { close(); }

void Store::close() {
  std::lock_guard guard(_impl->lock);
  _impl->conn.close_locked();
}

std::int64_t Store::create_meeting(const std::string& title, double started_at, const std::filesystem::path& audio_path,
                                   const std::string& device_name, bool both_sides) {
  std::lock_guard guard(_impl->lock);
  Query(_impl->conn, SQL_CREATE)
      .bind(1, title)
      .bind(2, started_at)
      .bind(3, audio_path.string())
      .bind(4, device_name)
      .bind(5, std::int64_t{both_sides ? 1 : 0})
      .bind(6, now_seconds())
      .run();
  return sqlite3_last_insert_rowid(_impl->conn.db.get());
}

void Store::finish_recording(std::int64_t meeting_id, double duration) {
  std::lock_guard guard(_impl->lock);
  Query(_impl->conn, SQL_FINISH).bind(1, meeting_id).bind(2, duration).run();
}

void Store::set_state(std::int64_t meeting_id, MeetingState state) {
  std::lock_guard guard(_impl->lock);
  Query(_impl->conn, SQL_SET_STATE).bind(1, meeting_id).bind(2, state_name(state)).run();
}

void Store::rename(std::int64_t meeting_id, const std::string& title) {
  std::string clean = unicode::strip(title);
  if (clean.empty()) clean = UNTITLED;
  std::lock_guard guard(_impl->lock);
  Query(_impl->conn, SQL_RENAME).bind(1, meeting_id).bind(2, clean).run();
}

void Store::delete_meeting(std::int64_t meeting_id, bool remove_audio) {
  std::optional<std::string> audio_path;
  {
    std::lock_guard guard(_impl->lock);
    Transaction tx(_impl->conn);
    {
      Query q(_impl->conn, SQL_AUDIO_PATH);
      if (q.bind(1, meeting_id).step()) audio_path = q.text(0);
    }
    Query(_impl->conn, SQL_DELETE_SEGMENTS).bind(1, meeting_id).run();
    Query(_impl->conn, SQL_DELETE_MEETING).bind(1, meeting_id).run();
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
  Query q(_impl->conn, SQL_MEETINGS);
  q.bind(1, limit);
  while (q.step()) out.push_back(q.meeting());
  return out;
}

std::optional<Meeting> Store::meeting(std::int64_t meeting_id) {
  std::lock_guard guard(_impl->lock);
  Query q(_impl->conn, SQL_MEETING);
  if (!q.bind(1, meeting_id).step()) return std::nullopt;
  return q.meeting();
}

void Store::replace_segments(std::int64_t meeting_id, const std::vector<Segment>& segments) {
  std::lock_guard guard(_impl->lock);
  Transaction tx(_impl->conn);
  Query(_impl->conn, SQL_DELETE_SEGMENTS).bind(1, meeting_id).run();
  Query insert(_impl->conn, SQL_INSERT_SEGMENT);
  std::int64_t ordinal = 0;
  for (const Segment& segment : segments) {
    insert.bind(1, meeting_id).bind(2, ordinal++).bind(3, segment.start).bind(4, segment.end).bind(5, segment.text);
    insert.run();
  }
  tx.commit();
}

std::vector<Segment> Store::segments(std::int64_t meeting_id) {
  std::lock_guard guard(_impl->lock);
  std::vector<Segment> out;
  Query q(_impl->conn, SQL_SEGMENTS);
  q.bind(1, meeting_id);
  while (q.step()) out.push_back(Segment{q.real(1), q.real(2), q.text(3), q.integer(0)});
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
  const std::string decisions_json = json_array(decisions), actions_json = json_array(actions);
  std::lock_guard guard(_impl->lock);
  Query(_impl->conn, SQL_SAVE_NOTES)
      .bind(1, meeting_id)
      .bind(2, summary)
      .bind(3, decisions_json)
      .bind(4, actions_json)
      .bind(5, backend)
      .run();
}

std::vector<SearchHit> Store::search(const std::string& query, std::int64_t limit) {
  const std::string needle = unicode::strip(query);
  if (needle.empty()) return {};
  const std::string pattern = like_pattern(needle);
  std::lock_guard guard(_impl->lock);
  std::vector<SearchHit> out;
  Query q(_impl->conn, SQL_SEARCH);
  q.bind(1, pattern).bind(2, limit);
  while (q.step()) {
    out.push_back(SearchHit{q.integer(0), q.text(1), q.real(2), q.text(3), q.real(4)});
  }
  return out;
}

StoreStatus Store::status() {
  std::lock_guard guard(_impl->lock);
  Query q(_impl->conn, SQL_STATUS);
  if (!q.step()) return {};
  return StoreStatus{q.integer(0), q.real(1)};
}

}  // namespace qvlf
