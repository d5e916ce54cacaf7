#pragma once
// The debug log: one append-only UTF-8 file, "[HH:MM:SS.mmm] message\n" per line, emptied once it has grown past
// LOG_MAX_BYTES. The file is fixed once at start-up by the application frame; until then (and in tests that set
// none) lines are dropped. Never reports a failure: a line that cannot be written is lost.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qvlf {

inline constexpr std::uintmax_t LOG_MAX_BYTES = 2'000'000;

// Called once at start-up, before any other thread exists. `before_write` runs before each line (the frame
// passes ensure_dirs there) and may throw; the line is then lost.
void set_log_file(const std::filesystem::path& path, void (*before_write)() = nullptr);
std::filesystem::path log_file();

void log(std::string_view message);

// The line as written, for a given local time of day; exposed for tests.
std::string format_log_line(int hour, int minute, int second, int microsecond, std::string_view message);

}  // namespace qvlf
