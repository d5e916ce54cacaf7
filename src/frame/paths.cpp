/*
 * Settles where this process keeps its files and builds the Home value a front end starts from.
 * start_home() loads the brand, derives the support folder from its name through _support_dir(),
 * and aims the log and the credential store at the results. The locations are also kept in a
 * file-wide variable, because the log's hook takes no argument.
 */
#include "frame/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>

#include "frame/credential_store.h"
#include "base/log.h"
#include "base/unicode.h"

namespace qvlf {
namespace {

// An empty HOME counts as unset; the password database is asked next, and "/" is the last resort.
std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The locations are fixed once per process; the log's before-write hook needs them without an argument.
Locations g_locations;

void ensure_home_dirs() { ensure_dirs(g_locations); }

}  // namespace

OperatingSystem current_os() {
#if defined(__APPLE__)
  return OperatingSystem::mac;
#elif defined(_WIN32)
  return OperatingSystem::windows;
#else
  return OperatingSystem::other;
#endif
}

std::filesystem::path _support_dir(const std::string& support_dir_name, OperatingSystem os) {
  switch (os) {
    case OperatingSystem::mac:
      return home_directory() / "Library" / "Application Support" / support_dir_name;
    case OperatingSystem::windows: {
      const char* appdata = std::getenv("APPDATA");
      // Without APPDATA the folder sits directly in the home directory.
      return (appdata ? std::filesystem::path(appdata) : home_directory()) / support_dir_name;
    }
    case OperatingSystem::other:
      break;
  }
  // Only this fallback rewrites the name: "My App" becomes ~/.config/my-app.
  std::string name = unicode::lower(support_dir_name);
  for (char& c : name)
    if (c == ' ') c = '-';
  return home_directory() / ".config" / name;
}

Home start_home(std::ostream& diagnostics) {
  Home home;
  // Complaints about the brand are collected first, because the log has no file until the
  // locations, which depend on the brand, are known.
  std::vector<std::string> refused;
  home.brand = Brand::from(load_brand(&refused), &refused);
  home.locations = Locations::under(_support_dir(home.brand.support_dir_name));
  // Only the address is kept, so the stream must outlive the returned Home.
  home.diagnostics = &diagnostics;
  // Must come before set_log_file(): the hook reads this variable, and would otherwise create
  // folders for empty locations.
  g_locations = home.locations;
  set_log_file(home.locations.log_path, &ensure_home_dirs);
  for (const std::string& line : refused) log(line);
  home.credentials = platform_credential_store(home.brand.app_name, diagnostics);
  return home;
}

}  // namespace qvlf
