#pragma once
// The fixed places inside the home folder. The application frame computes the home folder once at start-up and
// hands these to the engine; the engine never works out a location of its own.
#include <filesystem>

namespace qvlf {

struct Locations {
  std::filesystem::path support_dir;     // the home folder
  std::filesystem::path meetings_db;     // support_dir / "meetings.sqlite3"
  std::filesystem::path recordings_dir;  // support_dir / "Recordings"
  std::filesystem::path models_dir;      // support_dir / "models"
  std::filesystem::path settings_path;   // support_dir / "settings.json"
  std::filesystem::path log_path;        // support_dir / "debug.log"
  std::filesystem::path lock_path;       // support_dir / "app.lock"

  static Locations under(const std::filesystem::path& support_dir);
};

// Creates the home folder, then Recordings, then models, with missing parents; existing folders are fine.
// Throws std::filesystem::filesystem_error when a folder cannot be created.
void ensure_dirs(const Locations& locations);

}  // namespace qvlf
