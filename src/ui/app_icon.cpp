/*
 * Looks an icon up by name in the desktop theme, with a fallback put together from PNG files found
 * relative to the executable. The executable's directory leads to the install prefix, the prefix
 * to the theme folders, and the files present there fill one QIcon.
 */
#include "ui/app_icon.h"

#include <system_error>

namespace qvlf {
namespace {

// The sizes cmake/desktop_install.cmake renders into the hicolor theme.
constexpr int INSTALLED_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

std::filesystem::path running_program_dir() {
  // With the error_code overload a failed read gives an empty path instead of throwing, and an
  // empty directory yields no files below.
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : program.parent_path();
}

}  // namespace

std::vector<std::filesystem::path> _installed_icon_files(const std::string& icon_name,
                                                         const std::filesystem::path& program_dir) {
  std::vector<std::filesystem::path> files;
  if (program_dir.empty()) return files;
  // For /opt/x/bin this is /opt/x/share/icons/hicolor. A trailing slash would break it, as
  // parent_path() would then drop only the slash.
  const std::filesystem::path theme = program_dir.parent_path() / "share" / "icons" / "hicolor";
  for (const int size : INSTALLED_SIZES) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path file = theme / folder / "apps" / (icon_name + ".png");
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) files.push_back(file);
  }
  return files;
}

QIcon app_icon(const std::string& icon_name, std::filesystem::path program_dir) {
  if (program_dir.empty()) program_dir = running_program_dir();
  QIcon installed;
  for (const std::filesystem::path& file : _installed_icon_files(icon_name, program_dir))
    installed.addFile(QString::fromStdString(file.string()));
  return QIcon::fromTheme(QString::fromStdString(icon_name), installed);
}

}  // namespace qvlf
