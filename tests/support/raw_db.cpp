/*
 * Runs plain SQL over its own SQLite connection and returns results as text. Queries share
 * each_row, which prepares one statement, passes each row to a callback and finalizes it; value
 * builds on column, and rows joins the columns itself.
 */
#include "support/raw_db.h"

#include <sqlite3.h>

#include <stdexcept>

namespace qvlf::testing {
namespace {

template <typename Row>
void each_row(sqlite3* db, const std::string& sql, Row&& row) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  while (sqlite3_step(stmt) == SQLITE_ROW) row(stmt);
  sqlite3_finalize(stmt);
}

std::string text_of(sqlite3_stmt* stmt, int i) {
  // SQLite returns a null pointer for SQL NULL. Other text belongs to the statement and lasts only
  // until the next step, so it is copied into a string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return text ? text : "NULL";
}

}  // namespace

RawDb::RawDb(const std::filesystem::path& path) {
  if (sqlite3_open(path.c_str(), &_db) != SQLITE_OK) {
    // A failed open can still leave a handle, and the message belongs to it, so the text is copied
    // before the handle is closed.
    const std::string message = sqlite3_errmsg(_db);
    sqlite3_close_v2(_db);
    throw std::runtime_error(message);
  }
  // Waits up to 5 seconds for another connection's lock before reporting the database as busy.
  sqlite3_busy_timeout(_db, 5000);
}

RawDb::~RawDb() { sqlite3_close_v2(_db); }

void RawDb::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

std::vector<std::string> RawDb::rows(const std::string& sql) {
  std::vector<std::string> out;
  each_row(_db, sql, [&](sqlite3_stmt* stmt) {
    std::string row;
    // A row of 1, NULL and 'a' becomes "1|NULL|a".
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) row += (i ? "|" : "") + text_of(stmt, i);
    out.push_back(row);
  });
  return out;
}

std::vector<std::string> RawDb::column(const std::string& sql) {
  std::vector<std::string> out;
  each_row(_db, sql, [&](sqlite3_stmt* stmt) { out.push_back(text_of(stmt, 0)); });
  return out;
}

std::string RawDb::value(const std::string& sql) {
  const std::vector<std::string> all = column(sql);
  return all.empty() ? "<none>" : all.front();
}

}  // namespace qvlf::testing
