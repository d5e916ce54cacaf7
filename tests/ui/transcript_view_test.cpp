/*
 * Lays transcript blocks out offscreen and checks their size, their pixels and their answers to
 * the mouse. Painting is judged by rendering a widget into an image and comparing it with a
 * reference: a tree of labels, a second block given plain text, or the same block in an earlier
 * state. A block's clock, text and line rectangles depend on its width, so the tests set a
 * geometry before asking for them. The appearance is shared by the whole process, which is why the
 * test that switches to dark ends by going back to light.
 */
#include "ui/transcript_view.h"

#include <gtest/gtest.h>

#include <QGridLayout>
#include <QImage>
#include <QTest>

#include "ui/placement.h"
#include "ui/theme.h"
#include "ui/window_rig.h"

namespace qvlf {
namespace {

using namespace qvlf::testing;

// Runs during static initialisation, so the environment is registered before any test starts and
// its QApplication exists before the first widget. GoogleTest takes ownership of the object; the
// variable only gives the call a place at namespace scope.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// The order and the start times matter to the tests: index 1 is the line long enough to wrap,
// index 0 stays short for comparison, and the starts 0, 4, 65 and 3599 are the values the click
// test expects back.
std::vector<TranscriptLine> sample_lines() {
  return {
      {0, "0:00", "Short."},
      {4, "0:04", "A longer line that needs more than one row of text once the pane is narrow enough to wrap it "
                  "onto a second and even a third row."},
      {65, "1:05", "Tabs\tand   spaces stay as they are."},
      {3599, "59:59", "Last."},
  };
}

QImage picture(QWidget* widget) {
  QImage image(widget->size(), QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, so without the fill anything the widget leaves unpainted
  // could differ between two pictures.
  image.fill(Qt::white);
  widget->render(&image);
  return image;
}

// The same lines as one frame per line holding two body labels, as the pane placed them before.
QWidget* label_lines(QWidget* parent, const std::vector<TranscriptLine>& lines, int clock_width) {
  auto* column = new QWidget(parent);
  QGridLayout* rows = grid_layout(column);
  rows->setColumnStretch(0, 1);
  int row = 0;
  for (const TranscriptLine& line : lines) {
    auto* frame = new QWidget(column);
    QGridLayout* cells = grid_layout(frame);
    cells->setColumnStretch(1, 1);
    QLabel* clock = body(frame, line.clock, TranscriptBlock::CLOCK_SIZE);
    // Each line has a grid of its own, so nothing aligns the columns across lines; the shared
    // minimum width is what makes the texts start level.
    clock->setMinimumWidth(clock_width);
    grid(cells, clock, 0, 0, {12, 10, 0, 0}, Qt::AlignLeft | Qt::AlignTop);
    grid(cells, body(frame, line.text, TranscriptBlock::TEXT_SIZE, INK, {.wrap = TranscriptBlock::TEXT_WRAP}), 0, 1);
    grid(rows, frame, row++, 0, {0, 0, 1, 1});
  }
  return column;
}

TEST(TranscriptBlock, DrawsExactlyAsALabelPairPerLineWould) {
  for (const char* appearance : {"light", "dark"}) {
    set_appearance(appearance);
    for (const int width : {360, 560, 900}) {
      SCOPED_TRACE(std::string(appearance) + " at " + std::to_string(width));
      const std::vector<TranscriptLine> lines = sample_lines();
      QWidget window;
      // Measured at the clock's pixel size, not the window's default, on the longest clock among
      // the samples. Both widgets get the same number.
      const int clock_width = QFontMetrics([&] {
                                QFont f = window.font();
                                f.setPixelSize(TranscriptBlock::CLOCK_SIZE);
                                return f;
                              }())
                                  .horizontalAdvance("59:59");
      QWidget* labels = label_lines(&window, lines, clock_width);
      auto* block = new TranscriptBlock(&window, lines, clock_width);
      window.show();
      const int label_height = labels->layout()->totalHeightForWidth(width);
      // Stops here on a mismatch, because comparing pixels means little once the two sides have
      // wrapped to different heights.
      ASSERT_EQ(block->heightForWidth(width), label_height);
      labels->setGeometry(0, 0, width, label_height);
      block->setGeometry(0, 0, width, label_height);
      // Lets pending layout work settle, so the labels are in their final places when rendered.
      QApplication::processEvents();
      const QImage drawn = picture(block), wanted = picture(labels);
      // Grows into the bounding box of the differing pixels, and stays null when there are none.
      // Differences at (10,4) and (12,9) would be reported as 10,4 3x6.
      QRect differs;
      for (int y = 0; y < wanted.height(); ++y)
        for (int x = 0; x < wanted.width(); ++x)
          if (drawn.pixel(x, y) != wanted.pixel(x, y)) differs |= QRect(x, y, 1, 1);
      EXPECT_TRUE(differs.isNull()) << "pixels differ within " << differs.x() << "," << differs.y() << " "
                                    << differs.width() << "x" << differs.height();
    }
  }
  set_appearance("light");
}

// A side's label comes before the text in the accent colour: the line is laid out and measured exactly as the
// plain "You: text" would be, and only the label's own pixels differ from it.
TEST(TranscriptBlock, ASidesLabelIsDrawnBeforeTheTextInItsOwnColour) {
  std::vector<TranscriptLine> labelled = sample_lines();
  for (std::size_t i = 0; i < labelled.size(); ++i) labelled[i].speaker = i % 2 ? "Others" : "You";
  std::vector<TranscriptLine> plain = labelled;
  for (TranscriptLine& line : plain) {
    // Has to come before the speaker is cleared, since the label must be carried into the text.
    line.text = line.shown();
    line.speaker.clear();
  }
  for (const int width : {360, 900}) {
    SCOPED_TRACE(width);
    QWidget window;
    auto* with_labels = new TranscriptBlock(&window, labelled, 40);
    auto* as_text = new TranscriptBlock(&window, plain, 40);
    window.show();
    ASSERT_EQ(with_labels->heightForWidth(width), as_text->heightForWidth(width));
    const int height = as_text->heightForWidth(width);
    with_labels->setGeometry(0, 0, width, height);
    as_text->setGeometry(0, 0, width, height);
    QApplication::processEvents();
    const QImage drawn = picture(with_labels), wanted = picture(as_text);
    QFont font = window.font();
    font.setPixelSize(TranscriptBlock::TEXT_SIZE);
    for (std::size_t i = 0; i < labelled.size(); ++i) {
      SCOPED_TRACE(i);
      const QRect text = as_text->text_rect(i);
      // The extra pixel counts the edge of the colon as part of the label. With the text at 50 and
      // an advance of 30, label_end is 81, so columns 50 to 80 are the label's.
      const int label_end = text.left() + QFontMetrics(font).horizontalAdvance(labelled[i].speaker + ":") + 1;
      int in_label = 0, elsewhere = 0;
      // QRect's bottom() and right() are the last row and column inside it, hence <= in both
      // loops.
      for (int y = text.top(); y <= text.bottom(); ++y)
        for (int x = text.left(); x <= text.right(); ++x)
          if (drawn.pixel(x, y) != wanted.pixel(x, y)) ++(x < label_end ? in_label : elsewhere);
      EXPECT_GT(in_label, 0) << "the label is drawn in the ink colour";
      EXPECT_EQ(elsewhere, 0) << "the text after the label is not where drawText puts it";
    }
  }
}

TEST(TranscriptBlock, AClickOnATimeReportsItsLineAndNothingElseDoes) {
  QWidget window;
  std::vector<double> heard;
  // The callback receives the line's start in seconds, not its index, and the vector keeps the
  // order of the clicks.
  auto* block = new TranscriptBlock(&window, sample_lines(), 40, [&](double at) { heard.push_back(at); });
  block->setGeometry(0, 0, 520, block->heightForWidth(520));
  window.resize(520, block->height());
  window.show();
  for (std::size_t i = 0; i < block->lines().size(); ++i)
    QTest::mouseClick(block, Qt::LeftButton, {}, block->clock_rect(i).center());
  EXPECT_EQ(heard, (std::vector<double>{0, 4, 65, 3599}));

  // The text, the gap left of a time, and another button: no playback.
  QTest::mouseClick(block, Qt::LeftButton, {}, block->text_rect(1).center());
  // Level with the first clock but at x = 2, so only the horizontal position keeps it from
  // counting as a click on the time.
  QTest::mouseClick(block, Qt::LeftButton, {}, QPoint(2, block->clock_rect(0).center().y()));
  QTest::mouseClick(block, Qt::RightButton, {}, block->clock_rect(2).center());
  // Still the four from the loop above; any of these three clicks getting through would make it
  // more.
  EXPECT_EQ(heard.size(), 4u);

  // The pointing hand over a time only.
  QTest::mouseMove(block, block->clock_rect(3).center());
  EXPECT_EQ(block->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(block, block->text_rect(3).center());
  EXPECT_EQ(block->cursor().shape(), Qt::ArrowCursor);
}

TEST(TranscriptBlock, LinesStackInOrderAndWrapWhenNarrow) {
  QWidget window;
  auto* block = new TranscriptBlock(&window, sample_lines(), 40);
  const int wide = block->heightForWidth(1200), narrow = block->heightForWidth(300);
  EXPECT_GT(narrow, wide);  // the long line wraps
  // Applies the narrow width, so the rectangles read below are those of the wrapped layout.
  block->setGeometry(0, 0, 300, narrow);
  for (std::size_t i = 1; i < block->lines().size(); ++i) {
    EXPECT_EQ(block->text_rect(i).left(), block->text_rect(0).left());  // text starts level
    EXPECT_GE(block->clock_rect(i).top(), block->text_rect(i - 1).bottom());
  }
  EXPECT_LE(block->text_rect(1).width(), TranscriptBlock::TEXT_WRAP);
  EXPECT_GT(block->text_rect(1).height(), block->text_rect(0).height());
}

// A search hit's line is drawn on a band: only that line's pixels change, and unmarking restores them.
TEST(TranscriptBlock, AMarkedLineIsTintedAloneAndAMarkPastTheEndIsNone) {
  set_appearance("light");
  QWidget window;
  auto* block = new TranscriptBlock(&window, sample_lines(), 40);
  window.show();
  block->setGeometry(0, 0, 560, block->heightForWidth(560));
  const QImage plain = picture(block);
  block->set_marked(1);
  EXPECT_EQ(block->marked(), std::optional<std::size_t>(1));
  const QImage marked = picture(block);
  const QRect band = block->line_rect(1);
  int changed = 0;
  for (int y = 0; y < plain.height(); ++y)
    for (int x = 0; x < plain.width(); ++x) {
      if (plain.pixel(x, y) == marked.pixel(x, y)) continue;
      ++changed;
      // Ends the test at the first changed pixel outside the band instead of reporting each one.
      ASSERT_TRUE(band.contains(x, y)) << x << "," << y;
    }
  // Asks for a filled background, since recoloured glyphs alone would not cover half the band. A
  // band of 560 by 40 has 22400 pixels, so more than 11200 must change.
  EXPECT_GT(changed, band.width() * band.height() / 2);
  block->set_marked(std::nullopt);
  // QImage compares by content, so this holds only if no trace of the band remains.
  EXPECT_EQ(picture(block), plain);
  // There are four lines, so 99 names none of them and the block must report no mark.
  block->set_marked(99);
  EXPECT_FALSE(block->marked());
}

}  // namespace
}  // namespace qvlf
