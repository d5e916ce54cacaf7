#include "core/library/search_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/library/sqlite_connection.h"
#include "core/library/store.h"

namespace qvlf {

namespace {

using sqlite::Connection;
using sqlite::Sql;
using sqlite::Statement;
using sqlite::Transaction;

// Contentless (content='') and without positions (detail=none), the index costs about as much again as the texts
// themselves. It only narrows down where to look: the window's search reads the texts it points at before calling
// anything a hit, so case folding in the tokenizer can only add candidates, never lose one. The row id says where
// the text is: meeting id times SEGMENT_ROWID_SPAN plus the segment's ordinal.
#define QVLF_TRIGRAM_TABLE(name) \
  "CREATE VIRTUAL TABLE " name " USING fts5(text, content='', tokenize='trigram', detail=none, columnsize=0);"
static_assert(SEGMENT_ROWID_SPAN == 16777216, "the triggers below spell the span out");

// The complete index is kept in step by triggers, so that any writer of the file keeps it true.
#define QVLF_INDEX_TRIGGERS                                                                                  \
  "DROP TRIGGER IF EXISTS segment_trigrams_insert;"                                                          \
  "DROP TRIGGER IF EXISTS segment_trigrams_delete;"                                                          \
  "DROP TRIGGER IF EXISTS segment_trigrams_update;"                                                          \
  "CREATE TRIGGER segment_trigrams_insert AFTER INSERT ON segments BEGIN"                                    \
  "  INSERT INTO segment_trigrams (rowid, text) VALUES (new.meeting_id * 16777216 + new.ordinal, new.text);" \
  "END;"                                                                                                     \
  "CREATE TRIGGER segment_trigrams_delete AFTER DELETE ON segments BEGIN"                                    \
  "  INSERT INTO segment_trigrams (segment_trigrams, rowid, text)"                                           \
  "  VALUES ('delete', old.meeting_id * 16777216 + old.ordinal, old.text);"                                  \
  "END;"                                                                                                     \
  "CREATE TRIGGER segment_trigrams_update AFTER UPDATE OF meeting_id, ordinal, text ON segments BEGIN"       \
  "  INSERT INTO segment_trigrams (segment_trigrams, rowid, text)"                                           \
  "  VALUES ('delete', old.meeting_id * 16777216 + old.ordinal, old.text);"                                  \
  "  INSERT INTO segment_trigrams (rowid, text) VALUES (new.meeting_id * 16777216 + new.ordinal, new.text);" \
  "END;"

constexpr Sql SQL_CREATE_INDEX = QVLF_TRIGRAM_TABLE("segment_trigrams") QVLF_INDEX_TRIGGERS;

// While it is built the index has a name of its own, which searches (of this version and of older ones) do not
// look for, and meta's "search_index_built_to" says which segments are in it: those with an id up to that
// one. Its triggers touch only those, since a delete for a text the index never held would damage it; every
// other segment is read, as it stands then, by a later step.
#define QVLF_BUILT_TO "(SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'search_index_built_to')"
#define QVLF_DROP_BUILD_TRIGGERS                             \
  "DROP TRIGGER IF EXISTS segment_trigrams_building_insert;" \
  "DROP TRIGGER IF EXISTS segment_trigrams_building_delete;" \
  "DROP TRIGGER IF EXISTS segment_trigrams_building_update;"

constexpr Sql SQL_START_BUILD =
    QVLF_DROP_BUILD_TRIGGERS
    "DROP TABLE IF EXISTS segment_trigrams_building;"
    QVLF_TRIGRAM_TABLE("segment_trigrams_building")
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('search_index_built_to', '0');"
    "CREATE TRIGGER segment_trigrams_building_insert AFTER INSERT ON segments WHEN new.id <= " QVLF_BUILT_TO " BEGIN"
    "  INSERT INTO segment_trigrams_building (rowid, text)"
    "  VALUES (new.meeting_id * 16777216 + new.ordinal, new.text);"
    "END;"
    "CREATE TRIGGER segment_trigrams_building_delete AFTER DELETE ON segments WHEN old.id <= " QVLF_BUILT_TO " BEGIN"
    "  INSERT INTO segment_trigrams_building (segment_trigrams_building, rowid, text)"
    "  VALUES ('delete', old.meeting_id * 16777216 + old.ordinal, old.text);"
    "END;"
    "CREATE TRIGGER segment_trigrams_building_update AFTER UPDATE OF meeting_id, ordinal, text ON segments"
    "  WHEN old.id <= " QVLF_BUILT_TO " BEGIN"
    "  INSERT INTO segment_trigrams_building (segment_trigrams_building, rowid, text)"
    "  VALUES ('delete', old.meeting_id * 16777216 + old.ordinal, old.text);"
    "  INSERT INTO segment_trigrams_building (rowid, text)"
    "  VALUES (new.meeting_id * 16777216 + new.ordinal, new.text);"
    "END;";

// The last step: the build's triggers go, the index takes its name and the triggers that keep it true.
// clang-format off
constexpr Sql SQL_FINISH_BUILD =
    QVLF_DROP_BUILD_TRIGGERS
    "ALTER TABLE segment_trigrams_building RENAME TO segment_trigrams;"
    "DELETE FROM meta WHERE key = 'search_index_built_to';"
    QVLF_INDEX_TRIGGERS;
// clang-format on

// What a build leaves when the index got complete another way (an older version of the program builds it whole).
// clang-format off
constexpr Sql SQL_DROP_BUILD =
    QVLF_DROP_BUILD_TRIGGERS
    "DROP TABLE IF EXISTS segment_trigrams_building;"
    "DELETE FROM meta WHERE key = 'search_index_built_to';";
// clang-format on

constexpr Sql SQL_HAS_TABLE = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr Sql SQL_ANY_SEGMENT = "SELECT 1 FROM segments LIMIT 1";
constexpr Sql SQL_LAST_SEGMENT = "SELECT IFNULL(MAX(id), 0) FROM segments";
constexpr Sql SQL_BUILT_TO = "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'search_index_built_to'";
constexpr Sql SQL_BATCH_END =
    "SELECT IFNULL(MAX(id), 0) FROM (SELECT id FROM segments WHERE id > ?1 ORDER BY id LIMIT ?2)";
constexpr Sql SQL_FILL =
    "INSERT INTO segment_trigrams_building (rowid, text) "
    "SELECT meeting_id * 16777216 + ordinal, text FROM segments WHERE id > ?1 AND id <= ?2";
constexpr Sql SQL_SET_BUILT_TO = "UPDATE meta SET value = ?1 WHERE key = 'search_index_built_to'";

constexpr auto PAUSE = std::chrono::milliseconds(150);  // longer than a waiting writer's longest sleep (100 ms)

bool has_table(Connection& conn, std::string_view name) { return Statement(conn, SQL_HAS_TABLE).bind(1, name).step(); }

std::int64_t last_segment(Connection& conn) {
  Statement q(conn, SQL_LAST_SEGMENT);
  return q.step() ? q.integer(0) : 0;
}

}  // namespace

bool search_index_starts_complete(Connection& conn) {
  return !has_table(conn, "segment_trigrams") && !has_table(conn, "segment_trigrams_building") &&
         !Statement(conn, SQL_ANY_SEGMENT).step();
}

void create_search_index(Connection& conn) { conn.exec(SQL_CREATE_INDEX); }

double IndexProgress::fraction() const {
  if (complete) return 1;
  if (last_segment <= 0) return 0;
  return std::clamp(static_cast<double>(indexed_up_to) / static_cast<double>(last_segment), 0.0, 1.0);
}

// --- SearchIndexBuilder ----------------------------------------------------------------------------------------

struct SearchIndexBuilder::Impl {
  Impl(const std::filesystem::path& database, std::int64_t batch)
      : conn(database, sqlite::Access::read_write), batch_rows(std::max<std::int64_t>(batch, 1)) {}
  Connection conn;
  std::int64_t batch_rows;
};

SearchIndexBuilder::SearchIndexBuilder(const std::filesystem::path& database, std::int64_t batch_rows)
    : _impl(std::make_unique<Impl>(database, batch_rows)) {}

SearchIndexBuilder::~SearchIndexBuilder() = default;

IndexProgress SearchIndexBuilder::step() {
  Connection& conn = _impl->conn;
  IndexProgress progress;
  // A complete index, the usual case, is seen without taking the file's write lock.
  if (has_table(conn, "segment_trigrams") && !has_table(conn, "segment_trigrams_building")) {
    progress.last_segment = progress.indexed_up_to = last_segment(conn);
    progress.complete = true;
    return progress;
  }
  // Everything read again inside the transaction: another process may have moved the build on meanwhile.
  Transaction tx(conn);
  progress.last_segment = last_segment(conn);
  if (has_table(conn, "segment_trigrams")) {
    conn.exec(SQL_DROP_BUILD);
    tx.commit();
    progress.indexed_up_to = progress.last_segment;
    progress.complete = true;
    return progress;
  }
  std::optional<std::int64_t> built_to;
  if (has_table(conn, "segment_trigrams_building")) {
    Statement q(conn, SQL_BUILT_TO);
    if (q.step()) built_to = q.integer(0);
  }
  if (!built_to) {  // not started, or its mark is gone: start again from the first segment
    conn.exec(SQL_START_BUILD);
    tx.commit();
    return progress;
  }
  std::int64_t batch_end = 0;
  {
    Statement q(conn, SQL_BATCH_END);
    q.bind(1, *built_to).bind(2, _impl->batch_rows);
    if (q.step()) batch_end = q.integer(0);
  }
  if (batch_end == 0) {
    conn.exec(SQL_FINISH_BUILD);
    tx.commit();
    progress.indexed_up_to = progress.last_segment;
    progress.complete = true;
    return progress;
  }
  Statement(conn, SQL_FILL).bind(1, *built_to).bind(2, batch_end).run();
  Statement(conn, SQL_SET_BUILT_TO).bind(1, batch_end).run();
  tx.commit();
  progress.indexed_up_to = batch_end;
  return progress;
}

// --- SearchIndexBuild ------------------------------------------------------------------------------------------

struct SearchIndexBuild::Impl {
  std::filesystem::path database;
  std::function<void(const IndexReport&)> report;
  std::mutex lock;
  std::condition_variable_any wake;  // only ever woken by the stop request
  std::jthread thread;               // last: starts once everything above exists, stopped and joined first

  void run(const std::stop_token& stop);
  // False when the build is to stop.
  bool pause(const std::stop_token& stop) {
    std::unique_lock guard(lock);
    return !wake.wait_for(guard, stop, PAUSE, [] { return false; }) && !stop.stop_requested();
  }
};

SearchIndexBuild::SearchIndexBuild(std::filesystem::path database, std::function<void(const IndexReport&)> report)
    : _impl(std::make_unique<Impl>()) {
  _impl->database = std::move(database);
  _impl->report = std::move(report);
  _impl->thread = std::jthread([impl = _impl.get()](std::stop_token stop) { impl->run(stop); });
}

SearchIndexBuild::~SearchIndexBuild() {
  _impl->thread.request_stop();
  _impl->thread.join();
}

void SearchIndexBuild::Impl::run(const std::stop_token& stop) {
  try {
    SearchIndexBuilder builder(database);
    while (!stop.stop_requested()) {
      IndexProgress progress;
      try {
        progress = builder.step();
      } catch (const StoreError& e) {
        // Another connection held the lock for five seconds: the step left nothing behind, so try again.
        if ((e.code() & 0xff) != SQLITE_BUSY) throw;
        if (!pause(stop)) return;
        continue;
      }
      report(IndexReport{progress, std::nullopt});
      if (progress.complete || !pause(stop)) return;
    }
  } catch (const std::exception& e) {
    report(IndexReport{{}, std::string(e.what())});
  }
}

}  // namespace qvlf
