#pragma once
// The meeting library's SQLite file through one connection: opened with the settings every reader and writer of
// it shares, each statement prepared once and kept, values passed only as bound parameters, and the engine's
// result codes turned into typed errors. The store writes through one (behind its lock); the search reads through
// its own, read-only, on its own thread. Internal to the engine.
//
// Errors, from every operation below that reaches the engine:
// - FormatError "The meeting library is damaged or is not a meeting library: {file} ({engine's words})" when the
//   file is damaged or is not a SQLite database at all;
// - Interrupted when a statement was stopped through Connection::stop_on;
// - StoreError(SQLite's extended result code, the engine's own words) for everything else, and
//   StoreError(SQLITE_MISUSE, "The meeting library is closed.") after close().
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/errors.h"
#include "core/library/store_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qvlf::sqlite {

// SQL text fixed when the program is built: a string literal, or a constexpr pointer to one. Nothing made at run
// time converts to it, so what comes from outside reaches a statement only as a bound parameter, never as SQL.
class Sql {
 public:
  consteval Sql(const char* text) : _text(text) {}  // implicit, so a literal reads as SQL where SQL is asked for
  std::string_view text() const { return _text; }

 private:
  std::string_view _text;
};

// A statement stopped because the token given to Connection::stop_on was requested.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("The read of the meeting library was stopped.") {}
};

enum class Access {
  read_write,  // the file is created when missing
  read_only,   // the file must exist; nothing is written through this connection
};

// Thread: one thread at a time. The connection is opened without SQLite's own mutex, so its owner serialises every
// use: the store with its lock, the search by keeping it on the search's thread. Neither copied nor moved: the
// engine holds its address while stop_on is in effect.
class Connection {
 public:
  // Opens `file` with extended result codes, a 5-second wait for another connection's write lock, and the file
  // mapped into memory (searching reads every text; mapped pages skip a copy into SQLite's cache), then runs
  // `setup` on it. A StoreError from either reads "Cannot open the meeting library {file}: {engine's words}";
  // a FormatError passes as it is.
  Connection(std::filesystem::path file, Access access, const std::function<void(Connection&)>& setup = {});
  ~Connection();  // finalises every statement, then closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::filesystem::path& file() const { return _file; }

  // Runs `sql`, one statement or several, discarding any rows.
  void exec(Sql sql);

  // The row id of the last row inserted through this connection; 0 before any.
  std::int64_t last_insert_rowid() const;

  // From now on a running statement stops, with Interrupted, soon after `stop` is requested (the engine
  // looks every few thousand steps). Replaces the token given before.
  void stop_on(std::stop_token stop);

  // Finalises every statement and closes the file; later operations raise StoreError "The meeting library is
  // closed.". Closing twice is harmless.
  void close() noexcept;

  // Raises the error listed above for SQLite's result code `rc`.
  [[noreturn]] void fail(int rc) const;

 private:
  friend class Statement;
  friend class Transaction;

  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };

  sqlite3* db() const;                // the open connection, or the "closed" StoreError
  sqlite3_stmt* prepared(Sql sql);    // prepared on first use, then kept until close

  const std::filesystem::path _file;
  std::stop_token _stop;  // read by the engine's progress callback, on the owner's thread
  std::unique_ptr<sqlite3, Close> _db;
  // Declared after the connection so that they are finalised before it closes.
  std::unordered_map<std::string_view, std::unique_ptr<sqlite3_stmt, Finalize>> _statements;
};

// One use of one of the connection's kept statements: bind, step, read the row. Leaving it resets the statement
// and clears its parameters, so no read transaction lingers and no bound text is held. Parameters count from 1,
// columns from 0, as SQLite counts them. At most one Statement for a given SQL text at a time on a connection:
// they share the prepared statement. Every call may throw as listed at the top.
class Statement {
 public:
  Statement(Connection& connection, Sql sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);  // copied; UTF-8

  bool step();  // true while a row is ready to read
  void run();   // steps to the end, then resets: ready to be bound and run again

  // The current row's columns. NULL reads as 0 and "".
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;

 private:
  Statement& check(int rc);

  Connection& _connection;
  sqlite3_stmt* _stmt;  // owned by the connection's cache
};

// A write transaction taken up front (BEGIN IMMEDIATE): in WAL mode a deferred one that reads first can fail with
// SQLITE_BUSY at its first write without ever waiting on the busy timeout. Rolled back when left uncommitted,
// quietly: the error that left it is the one that matters.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& _connection;
  bool _done = false;
};

}  // namespace qvlf::sqlite
