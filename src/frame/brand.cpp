/*
 * Builds the brand profile and turns it into the typed fields of Brand. The environment picks a
 * slug, the slug picks a JSON file in the brand folder, and that file's members are laid over the
 * built-in defaults. Brand::from then checks each text it takes from the merged object and falls
 * back to the same defaults. Problems with the file end in defaults rather than an error, while a
 * rejected slug or folder name is also reported through the optional `refused` list.
 */
#include "frame/brand.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/unicode.h"

namespace qvlf {
namespace {

// Where /proc/self/exe cannot be read, the working directory stands in, and the path is empty if
// that fails too.
std::filesystem::path program_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

// The error_code overload makes a path that cannot be examined count as no folder instead of
// throwing.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

std::string text_or(const Json& profile, const char* key, const std::string& fallback) {
  const auto it = profile.find(key);
  if (it != profile.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

constexpr const char* DEFAULT_SLUG = "quiverleaf";

}  // namespace

bool _is_slug(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Explicit ranges keep the test independent of the locale. Dots and slashes fail it, so slug +
    // ".json" stays a single file name.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Looser than _is_slug: spaces and dots inside a name are fine, so "Quiverleaf Meeting Notes"
// passes.
bool _is_folder_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

// Returns a fresh object on each call, so load_brand can merge into its copy without changing the
// defaults others get.
Json _DEFAULT() {
  Json d = Json::object();
  d["slug"] = DEFAULT_SLUG;
  d["app_name"] = "Quiverleaf Meeting Notes";
  d["short_name"] = "Meeting Notes";
  d["bundle_id"] = "app.quiverleaf.meetingnotes";
  d["support_dir_name"] = "Quiverleaf Meeting Notes";
#ifdef __APPLE__
  d["tagline"] = "Record the meeting. Keep the notes. Nothing leaves your Mac.";
#else
  d["tagline"] = "Record the meeting. Keep the notes. Nothing leaves this computer.";
#endif
  d["empty_state"] =
      "Press Record when the meeting starts. When you stop, you get the transcript, what was decided, and who "
      "agreed to do what.";
  d["ready_state"] = "Pick a meeting on the left to read its transcript, its decisions, and its action items.";
  d["website"] = "https://quiverleaf.app";
  return d;
}

std::filesystem::path _brand_dir() {
  const auto program = program_dir();
  // Order is priority, and the last entry doubles as the answer when no folder exists. For a
  // program in /opt/app/bin, the two shared entries are /opt/app/brand and then
  // /opt/app/bin/brand.
  const std::filesystem::path candidates[] = {
#ifdef __APPLE__
      program.parent_path() / "Resources" / "brand",  // inside a macOS bundle: Contents/MacOS -> Contents/Resources
#else
      program.parent_path() / "share" / "quiverleaf-meeting-notes" / "brand",  // an installed package: bin -> share
#endif
      program.parent_path() / "brand",
      program / "brand",
  };
  for (const auto& c : candidates)
    if (is_dir(c)) return c;
  return candidates[std::size(candidates) - 1];
}

Json load_brand(const std::filesystem::path& brand_dir, const std::string& slug) {
  Json profile = _DEFAULT();
  try {
    const auto file = brand_dir / (slug + ".json");
    std::ifstream in(file, std::ios::binary);
    if (!in) return profile;
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    if (!unicode::is_valid(text)) return profile;
    const Json parsed = parse_json(text);
    if (!parsed.is_object()) return profile;
    // The merge is shallow: a member from the file replaces the default whole, whatever its type,
    // and unknown members are added.
    for (auto it = parsed.begin(); it != parsed.end(); ++it) profile[it.key()] = it.value();
  } catch (...) {
    // Built anew because the exception may have come midway through the merge, leaving `profile`
    // partly changed.
    return _DEFAULT();
  }
  return profile;
}

Json load_brand(std::vector<std::string>* refused) {
  const char* env = std::getenv("QVLF_BRAND");
  std::string slug = env ? std::string(env) : std::string(DEFAULT_SLUG);
  // An unset variable has already become the default slug, but one that is set and empty fails
  // here and is reported.
  if (!_is_slug(slug)) {
    if (refused)
      refused->push_back("[Brand] QVLF_BRAND is not a brand name (letters, digits, _ and -); the default brand is used");
    slug = DEFAULT_SLUG;
  }
  // A well-formed slug without a matching file gives the defaults and adds no line to `refused`.
  return load_brand(_brand_dir(), slug);
}

Brand Brand::from(const Json& profile, std::vector<std::string>* refused) {
  // A member of the wrong type keeps the default: every reader expects text.
  const Json d = _DEFAULT();
  Brand b;
  // The profile is kept as given, so it can still hold a value that the checked fields below
  // replaced.
  b.profile = profile;
  b.app_name = text_or(profile, "app_name", d["app_name"]);
  b.short_name = text_or(profile, "short_name", d["short_name"]);
  b.bundle_id = text_or(profile, "bundle_id", d["bundle_id"]);
  b.support_dir_name = text_or(profile, "support_dir_name", d["support_dir_name"]);
  // The home folder is this name inside the user's folder: a path here would move the library anywhere.
  if (!_is_folder_name(b.support_dir_name)) {
    if (refused)
      refused->push_back("[Brand] support_dir_name is not a single folder name; the default home folder is used");
    b.support_dir_name = d["support_dir_name"];
  }
  b.tagline = text_or(profile, "tagline", d["tagline"]);
  b.empty_state = text_or(profile, "empty_state", d["empty_state"]);
  b.ready_state = text_or(profile, "ready_state", d["ready_state"]);
  b.website = text_or(profile, "website", d["website"]);
  return b;
}

}  // namespace qvlf
