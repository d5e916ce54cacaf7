#pragma once
// The brand profile: the names and texts by which the product presents itself, read once at start-up from
// brand/<slug>.json (slug from QVLF_BRAND, default "quiverleaf") merged over the defaults.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qvlf {

inline constexpr const char* VERSION = "0.1.0";

// The defaults, nine keys in their fixed order.
Json _DEFAULT();

// The folder brand files are looked for in: <resources>/brand for a packaged app, then <program>/../brand,
// then <program>/brand (also when none exists).
std::filesystem::path _brand_dir();

// Defaults with the selected brand file's members merged over them. Never fails: any problem gives the defaults.
// A QVLF_BRAND that is not a slug is not used (the default brand is), and `refused` gets a line saying so.
Json load_brand(std::vector<std::string>* refused = nullptr);
Json load_brand(const std::filesystem::path& brand_dir, const std::string& slug);

// Both become parts of paths, so only these forms are taken.
bool _is_slug(std::string_view text);         // ASCII letters, digits, "_" and "-"; not empty
bool _is_folder_name(std::string_view text);  // one path component: not empty, ".", "..", nor holding "/" or NUL

// The eight exported constants, read once from a profile. A member whose value is not a string keeps the default,
// and so does a support_dir_name that is not one folder name (with a line in `refused`).
struct Brand {
  Json profile;
  std::string app_name, short_name, bundle_id, support_dir_name, tagline, empty_state, ready_state, website;

  static Brand from(const Json& profile, std::vector<std::string>* refused = nullptr);
};

}  // namespace qvlf
