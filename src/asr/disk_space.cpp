/*
 * Multiplies statvfs's available blocks by f_frsize, the unit they are counted in, both widened to
 * 64 bits.
 */
#include "asr/disk_space.h"

#include <sys/statvfs.h>

namespace qvlf::asr {

std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

}  // namespace qvlf::asr
