#pragma once
// The meeting library's engine failure, apart from the store so that the SQLite wrappers below it can raise it.
#include <stdexcept>
#include <string>

namespace qvlf {

// A failure of the database engine; what() is the engine's own message (sqlite3_errmsg), with the file's path
// when the library cannot be opened. code() is SQLite's extended result code (SQLITE_BUSY = 5 and so on).
// A library file that is damaged or not a database at all raises FormatError naming the file instead.
struct StoreError : std::runtime_error {
  StoreError(int code, const std::string& message) : std::runtime_error(message), _code(code) {}
  int code() const noexcept { return _code; }

 private:
  int _code;
};

}  // namespace qvlf
