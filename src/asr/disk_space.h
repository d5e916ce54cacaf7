#pragma once
// How much a folder's file system can still take.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qvlf::asr {

// Bytes an unprivileged program may still write on the file system holding `dir` (statvfs's f_bavail), or
// nullopt when the system cannot tell (then nothing should be refused for want of room).
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& dir);

}  // namespace qvlf::asr
