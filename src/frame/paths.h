#pragma once
// The home folder and the start-up values every front end shares, fixed once when a run mode begins.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>

#include "frame/brand.h"
#include "base/locations.h"

namespace qvlf {

class CredentialStore;

enum class OperatingSystem { mac, windows, other };
OperatingSystem current_os();

// The home folder for a support folder name: ~/Library/Application Support/<name> on macOS, %APPDATA%/<name> on
// Windows, ~/.config/<name lower-cased, spaces as "-"> elsewhere.
std::filesystem::path _support_dir(const std::string& support_dir_name, OperatingSystem os = current_os());

// What a front end is started with: the brand, the locations, the credential store and the stream that carries
// "[Config]" lines (standard output in window mode, standard error in agent mode).
struct Home {
  Brand brand;
  Locations locations;
  std::shared_ptr<CredentialStore> credentials;
  std::ostream* diagnostics = nullptr;
};

// Builds the Home for this process (brand, locations, the platform credential store) and points the debug log
// at LOG_PATH. Called once, when agent or window mode begins.
Home start_home(std::ostream& diagnostics);

}  // namespace qvlf
