/*
 * Checks the themed widgets by what they paint, measure and report. Colours are read from rendered
 * pixels or palettes before and after a switch of appearance, wrapped labels are compared with a
 * plain QLabel, and buttons and segments are clicked to see when their commands run. The
 * appearance and the application palette are shared by the whole process, so tests that change
 * them restore the palette and end on the light appearance.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include "ui/window_rig.h"

namespace qvlf {
namespace {

using namespace qvlf::testing;

// Lives in an unnamed namespace, so the same name in another test source does not clash;
// googletest owns the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// The colour at the middle of a widget as it paints now.
QColor centre(QWidget* widget) {
  QImage image(widget->size(), QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, so it is cleared first; a spot the widget leaves
  // unpainted then reads as transparent.
  image.fill(Qt::transparent);
  widget->render(&image);
  // Samples halfway across but only a quarter of the way down plus two rows: a 120 by 40 button is
  // read at (60, 12), above its middle row.
  return image.pixelColor(widget->width() / 2, 2 + widget->height() / 4);
}

TEST(Theme, IconButtonIsACircle) {
  QWidget parent;
  ThemedButton* standard = icon_button(&parent, "\u2600", {});
  EXPECT_EQ(standard->size(), QSize(44, 44));
  EXPECT_EQ(standard->radius(), 22);
  EXPECT_EQ(standard->font().pixelSize(), 17);
  // An odd size rounds the radius down: 45 / 2 gives 22, the same as for 44.
  ThemedButton* odd = icon_button(&parent, "x", {}, 45);
  EXPECT_EQ(odd->radius(), 22);
}

TEST(Theme, LabelsTakeTheirTokens) {
  QWidget parent;
  QLabel* plain = body(&parent, "b");
  QLabel* inked = body(&parent, "b", 11, INK, {.wrap = 200});
  QLabel* title = heading(&parent, "h", 19);
  // Compares the token's name and not a colour, so the result does not depend on the current
  // appearance.
  EXPECT_EQ(label_color(plain), "MUTED");
  EXPECT_EQ(plain->font().pixelSize(), 13);
  EXPECT_FALSE(plain->font().bold());
  EXPECT_EQ(label_color(inked), "INK");
  EXPECT_TRUE(inked->wordWrap());
  EXPECT_EQ(inked->maximumWidth(), 200);
  EXPECT_EQ(label_color(title), "INK");
  EXPECT_TRUE(title->font().bold());
  EXPECT_EQ(title->font().pixelSize(), 19);
}

TEST(Theme, WrappedLabelsMeasureAsQLabelDoes) {
  QWidget parent;
  // Covers one line, no text, wrapping, an explicit line break and a single word with no place to
  // break.
  const QString texts[] = {"Short", "Meeting number 12", "",
                           "A title long enough to wrap onto two lines within the wrap length of the list",
                           "Two\nlines", "Supercalifragilisticexpialidociousandthensomemore"};
  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    for (const int size : {11, 13}) {
      QLabel* fast = body(&parent, text, size, MUTED, {.wrap = 210});
      // The reference: an ordinary QLabel given the same font, wrapping, width limit and
      // alignment, so that only the measuring can differ.
      auto* plain = new QLabel(text, &parent);
      plain->setFont(fast->font());
      plain->setWordWrap(true);
      plain->setMaximumWidth(210);
      plain->setAlignment(fast->alignment());
      // Without this check, body() could return an ordinary QLabel and the comparison would pass
      // while proving nothing.
      ASSERT_NE(dynamic_cast<WrapLabel*>(fast), nullptr);
      // Includes zero, both sides of the 210 limit's edge (209 and 210) and a width well beyond
      // it.
      for (const int width : {0, 40, 120, 209, 210, 400})
        EXPECT_EQ(fast->heightForWidth(width), plain->heightForWidth(width)) << width;
      EXPECT_EQ(fast->minimumSizeHint().height(), plain->minimumSizeHint().height());
      EXPECT_EQ(fast->minimumSizeHint().width(), plain->minimumSizeHint().width());
    }
  }

  // A new text or font is measured again.
  QLabel* label = body(&parent, "One", 13, MUTED, {.wrap = 120});
  const int one_line = label->heightForWidth(120);
  label->setText("Now a text that surely needs three or more lines at this narrow width of the label");
  EXPECT_GT(label->heightForWidth(120), 2 * one_line);
  label->setText("One");
  EXPECT_EQ(label->heightForWidth(120), one_line);
  QFont bigger = label->font();
  bigger.setPixelSize(26);
  label->setFont(bigger);
  EXPECT_GT(label->heightForWidth(120), one_line);
}

TEST(Theme, SwitchingTheAppearanceRecoloursExistingWidgets) {
  set_appearance("light");
  QWidget parent;
  parent.resize(300, 200);
  ThemedFrame* frame = card(&parent);
  frame->setGeometry(0, 0, 100, 60);
  QLabel* label = body(&parent, "text");
  ThemedButton* button = primary_button(&parent, "Go", {});
  button->setGeometry(0, 100, 120, 40);
  // These widgets are never shown, and Qt normally polishes a widget just before showing it, so
  // styling is forced before colours are read.
  parent.ensurePolished();
  label->ensurePolished();

  EXPECT_EQ(centre(frame), QColor(SURFACE.light));
  EXPECT_EQ(centre(button), QColor(INK.light));
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(MUTED.light));

  set_appearance("dark");
  EXPECT_TRUE(is_dark());
  EXPECT_EQ(appearance(), "dark");
  EXPECT_EQ(centre(frame), QColor(SURFACE.dark));
  EXPECT_EQ(centre(button), QColor(INK.dark));
  label->ensurePolished();
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(MUTED.dark));

  // These tokens have one colour for both appearances. Each round starts dark, compares under
  // light and returns to dark for the next round.
  for (const Token& single : {ERROR, SUCCESS, WARN}) {
    SCOPED_TRACE(single.name);
    const QColor dark = color(single);
    set_appearance("light");
    EXPECT_EQ(color(single), dark);
    set_appearance("dark");
  }
  set_appearance("light");
  EXPECT_EQ(centre(frame), QColor(SURFACE.light));
}

TEST(Theme, SystemFollowsTheDesktopPalette) {
  const QPalette original = QApplication::palette();
  set_appearance("system");
  EXPECT_FALSE(is_dark());  // the offscreen desktop is light
  QPalette night = original;
  night.setColor(QPalette::Window, QColor("#111111"));
  night.setColor(QPalette::WindowText, QColor("#EEEEEE"));
  // Only the desktop palette changes here; the answer must follow without another call to
  // set_appearance.
  QApplication::setPalette(night);
  EXPECT_TRUE(is_dark());
  QApplication::setPalette(original);
  EXPECT_FALSE(is_dark());
  set_appearance("bogus");  // anything unknown follows the desktop
  EXPECT_EQ(appearance(), "system");
  set_appearance("dark");
  QApplication::setPalette(night);
  QApplication::setPalette(original);
  EXPECT_TRUE(is_dark());  // a fixed appearance ignores the desktop
  set_appearance("light");
}

TEST(Theme, SegmentsSetByTheProgramDoNotRunTheirCommand) {
  std::vector<std::string> picked;
  QWidget parent;
  PillSegment* seg = pill_segment(&parent, {"one", "two"}, [&](const std::string& v) { picked.push_back(v); });
  seg->set("two");
  EXPECT_EQ(seg->get(), "two");
  EXPECT_TRUE(picked.empty());
  QTest::mouseClick(seg->segment("one"), Qt::LeftButton);
  EXPECT_EQ(seg->get(), "one");
  EXPECT_EQ(picked, std::vector<std::string>{"one"});
  // A value with no matching segment clears the choice, so get() returns an empty string and not
  // the earlier "one".
  seg->set("three");
  EXPECT_EQ(seg->get(), "");
}

TEST(Theme, DisabledButtonsRunNoCommand) {
  int runs = 0;
  QWidget parent;
  ThemedButton* button = quiet_button(&parent, "Delete", [&] { ++runs; }, {.width = 78, .height = 30});
  EXPECT_EQ(button->size(), QSize(78, 30));
  button->setEnabled(false);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(runs, 0);
  // Clicking the same button once enabled shows that the count stayed at zero because it was
  // disabled, not because the command was never connected.
  button->setEnabled(true);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qvlf
