/*
 * Creates and removes temporary folders, reads and writes whole files, and locates the shared data
 * and build folders. A TempDir owns its folder from the constructor to the destructor, which first
 * restores the owner's permissions and then deletes the tree.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qvlf::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place with a unique ending and creates the folder, so it needs the
  // string's writable buffer and pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  _path = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads report failures here instead of throwing out of the destructor.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so the removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The walk above visits only what is inside the folder, so the folder itself is handled
  // separately.
  std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(_path, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::filesystem::path shared_dir() { return std::filesystem::path(QVLF_SHARED_DIR); }

std::filesystem::path binary_dir() {
  // The environment variable takes precedence over the path compiled in.
  if (const char* dir = std::getenv("QVLF_TEST_BINARY_DIR")) return dir;
  return std::filesystem::path(QVLF_BINARY_DIR);
}

}  // namespace qvlf::testing
