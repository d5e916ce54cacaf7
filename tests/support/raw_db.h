#pragma once
// A second, raw connection to a library file, as another process would open it: to look at what the store wrote,
// to plant bad data, or to write beside the store.
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace qvlf::testing {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);  // throws std::runtime_error
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql);  // throws std::runtime_error with SQLite's message
  // Each row's columns joined by '|' ("NULL" for null).
  std::vector<std::string> rows(const std::string& sql);
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql);
  // The first row's first column; "<none>" without rows.
  std::string value(const std::string& sql);

 private:
  sqlite3* _db = nullptr;
};

}  // namespace qvlf::testing
