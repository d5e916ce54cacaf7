// The window's icon and the name desktops match the window by.
#include "ui/app_icon.h"

#include <gtest/gtest.h>

#include <QImage>

#include "frame/brand.h"
#include "ui/window_rig.h"

namespace qvlf {
namespace {

using namespace qvlf::testing;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

constexpr const char* NAME = "app.quiverleaf.icon-test";  // in no theme on any machine

TEST(AppIcon, TakesTheSizesInstalledBesideTheProgram) {
  TempDir prefix("qvlf-icon-prefix");
  for (const int size : {256, 32}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path file =
        prefix / "share" / "icons" / "hicolor" / folder / "apps" / (std::string(NAME) + ".png");
    std::filesystem::create_directories(file.parent_path());
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(QString::fromStdString(file.string())));
  }
  const std::filesystem::path bin = prefix / "bin";
  EXPECT_EQ(_installed_icon_files(NAME, bin).size(), 2u);
  const QIcon icon = app_icon(NAME, bin);
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.availableSizes(), (QList<QSize>{{32, 32}, {256, 256}}));

  // A program with nothing installed beside it and a name no theme has: no icon, and no failure.
  EXPECT_TRUE(app_icon(NAME, prefix / "elsewhere" / "bin").isNull());
  EXPECT_TRUE(_installed_icon_files(NAME, {}).empty());
}

// The window names itself by the bundle id: the desktop entry and the icon installed must carry that same name.
TEST(AppIcon, TheDesktopEntryAndTheIconAreInstalledUnderTheBundleId) {
  const std::string id = Brand::from(_DEFAULT()).bundle_id;
  const std::filesystem::path linux_dir = std::filesystem::path(QVLF_SOURCE_DIR) / "brand" / "linux";
  const std::string entry = read_file(linux_dir / (id + ".desktop"));
  EXPECT_NE(entry.find("\nIcon=" + id + "\n"), std::string::npos) << entry;
  EXPECT_TRUE(std::filesystem::is_regular_file(linux_dir / (id + ".svg")));
}

}  // namespace
}  // namespace qvlf
