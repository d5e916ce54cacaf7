#pragma once
// The window's icon, found as the installed program finds its other data.
#include <QIcon>
#include <filesystem>
#include <string>
#include <vector>

namespace qvlf {

// The desktop theme's icon named `icon_name` (the installed name, the bundle id); when the theme has none (an
// install under a prefix the desktop does not search), the icon's PNG sizes installed beside the program
// (bin -> share/icons/hicolor); a null icon when neither is there. `program_dir` defaults to the running program's.
QIcon app_icon(const std::string& icon_name, std::filesystem::path program_dir = {});

// The installed PNG files of `icon_name` for a program in `program_dir`, in the order of the sizes installed.
std::vector<std::filesystem::path> _installed_icon_files(const std::string& icon_name,
                                                         const std::filesystem::path& program_dir);

}  // namespace qvlf
