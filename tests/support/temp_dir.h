#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the test ends.
#include <filesystem>
#include <string>

namespace qvlf::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qvlf-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return _path / child; }

 private:
  std::filesystem::path _path;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The shared reference data folder (whisper assets, the tiny model), beside the repository.
std::filesystem::path shared_dir();
// The build folder, where the program and the installed brand folder live.
std::filesystem::path binary_dir();

}  // namespace qvlf::testing
