/*
 * Derives the paths from one support folder and creates the three that are folders; the database,
 * settings, log and lock files are only named here.
 */
#include "base/locations.h"

#include <system_error>

namespace qvlf {

Locations Locations::under(const std::filesystem::path& support_dir) {
  // The values fill the struct by position, so their order must match the member order in
  // Locations.
  return Locations{support_dir,
                   support_dir / "meetings.sqlite3",
                   support_dir / "Recordings",
                   support_dir / "models",
                   support_dir / "settings.json",
                   support_dir / "debug.log",
                   support_dir / "app.lock"};
}

void ensure_dirs(const Locations& locations) {
  for (const auto* dir : {&locations.support_dir, &locations.recordings_dir, &locations.models_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) throw std::filesystem::filesystem_error("cannot create folder", *dir, ec);
    // Success is checked on the path itself, so a plain file standing there is reported too.
    if (!std::filesystem::is_directory(*dir, ec))
      throw std::filesystem::filesystem_error("cannot create folder", *dir,
                                              std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace qvlf
