#pragma once
// Replacing a whole file so that a reader, or a crash, sees either the old file or the complete new one.
#include <filesystem>
#include <string_view>

namespace qvlf {

// Writes `content` to a fresh file beside the target, flushes it to the disk and renames it over the target.
// Through a symbolic link, the file the link points at is replaced and the link stays. An existing file keeps
// its permissions; a new one gets 0666 less the umask. Throws std::filesystem::filesystem_error
// ("Cannot write the file") naming the target, and then leaves no temporary file behind.
void replace_file(const std::filesystem::path& target, std::string_view content);

}  // namespace qvlf
