#include "core/library/sqlite_connection.h"

#include <sqlite3.h>

#include <utility>

namespace qvlf::sqlite {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr Sql SQL_MMAP = "PRAGMA mmap_size = 1073741824";  // 1 GiB: only address space, the OS shares the pages
constexpr int PROGRESS_STEPS = 2000;  // engine steps between looks at the stop token

int stop_requested(void* stop) { return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0; }

}  // namespace

void Connection::Close::operator()(sqlite3* db) const noexcept {
  sqlite3_close_v2(db);  // its result is of no use to anyone at this point
}

void Connection::Finalize::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

Connection::Connection(std::filesystem::path file, Access access, const std::function<void(Connection&)>& setup)
    : _file(std::move(file)) {
  // The owner serialises every use (see the header), so SQLite's per-connection mutex would only add cost.
  const int flags = SQLITE_OPEN_NOMUTEX |
                    (access == Access::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(_file.c_str(), &raw, flags, nullptr);
  _db.reset(raw);  // a failed open still hands back a handle to close
  try {
    if (rc != SQLITE_OK) fail(rc);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    exec(SQL_MMAP);
    if (setup) setup(*this);
  } catch (const StoreError& e) {
    // The engine's own words ("unable to open database file") do not say which file.
    throw StoreError(e.code(), "Cannot open the meeting library " + _file.string() + ": " + e.what());
  }
}

Connection::~Connection() = default;

void Connection::fail(int rc) const {
  const int primary = rc & 0xff;
  if (primary == SQLITE_INTERRUPT && _stop.stop_requested()) throw Interrupted();
  const std::string message = _db ? sqlite3_errmsg(_db.get()) : sqlite3_errstr(rc);
  // The engine's "file is not a database" does not say which file.
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
    throw FormatError("The meeting library is damaged or is not a meeting library: " + _file.string() + " (" +
                      message + ")");
  throw StoreError(rc, message);
}

sqlite3* Connection::db() const {
  if (!_db) throw StoreError(SQLITE_MISUSE, "The meeting library is closed.");
  return _db.get();
}

void Connection::exec(Sql sql) {
  // The text is a constant ending in NUL (Sql takes only those), so the engine may read it as a C string.
  const int rc = sqlite3_exec(db(), sql.text().data(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db()); }

void Connection::stop_on(std::stop_token stop) {
  _stop = std::move(stop);
  sqlite3_progress_handler(db(), PROGRESS_STEPS, stop_requested, &_stop);
}

void Connection::close() noexcept {
  _statements.clear();
  _db.reset();
}

sqlite3_stmt* Connection::prepared(Sql sql) {
  const std::string_view text = sql.text();
  auto it = _statements.find(text);
  if (it != _statements.end()) return it->second.get();
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v3(db(), text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, Finalize> stmt(raw);
  if (rc != SQLITE_OK) fail(rc);
  return _statements.emplace(text, std::move(stmt)).first->second.get();
}

// --- Statement -------------------------------------------------------------------------------------------------

Statement::Statement(Connection& connection, Sql sql) : _connection(connection), _stmt(connection.prepared(sql)) {}

Statement::~Statement() {
  sqlite3_reset(_stmt);
  sqlite3_clear_bindings(_stmt);
}

Statement& Statement::check(int rc) {
  if (rc != SQLITE_OK) _connection.fail(rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) { return check(sqlite3_bind_int64(_stmt, index, value)); }

Statement& Statement::bind(int index, double value) { return check(sqlite3_bind_double(_stmt, index, value)); }

Statement& Statement::bind(int index, std::string_view text) {
  return check(sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

bool Statement::step() {
  const int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  _connection.fail(rc);
}

void Statement::run() {
  while (step()) {
  }
  sqlite3_reset(_stmt);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(_stmt, column); }

double Statement::real(int column) const { return sqlite3_column_double(_stmt, column); }

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column))) : std::string();
}

// --- Transaction -----------------------------------------------------------------------------------------------

Transaction::Transaction(Connection& connection) : _connection(connection) { _connection.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!_done && _connection._db) sqlite3_exec(_connection._db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  _connection.exec("COMMIT");
  _done = true;
}

}  // namespace qvlf::sqlite
