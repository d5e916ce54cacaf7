#pragma once
// A run of transcript lines drawn by one widget: each line's start time in a column on the left, its text wrapped
// beside it. It looks as a pair of labels per line would (the body factory's fonts and colours, the same margins)
// but costs one widget per run instead of three per line, so a three-hour transcript opens without a stall.
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace qvlf {

struct TranscriptLine {
  double start = 0;  // seconds into the recording
  QString clock;     // the start as the window writes times
  QString text;
  QString speaker = {};  // the side's label ("You", "Others") drawn before the text in the accent colour; empty: none

  // What the line's text box holds: "You: text", or the text alone.
  QString shown() const { return speaker.isEmpty() ? text : speaker + QStringLiteral(": ") + text; }
};

// Thread: main thread only.
class TranscriptBlock : public QWidget {
  Q_OBJECT
 public:
  // `clock_width`: the width of the time column's text, the same for every block of one transcript so the text
  // of all lines starts level. `on_clock` runs with a line's start when its time is clicked.
  TranscriptBlock(QWidget* parent, std::vector<TranscriptLine> lines, int clock_width,
                  std::function<void(double)> on_clock = {});

  const std::vector<TranscriptLine>& lines() const { return _lines; }
  // Line `index` drawn on a tinted band (a search hit); none by default.
  void set_marked(std::optional<std::size_t> index);
  std::optional<std::size_t> marked() const { return _marked; }
  // The whole band of line `index`, its time and its text, across the block's width.
  QRect line_rect(std::size_t index) const;
  // Where line `index` draws its time and its text at the current width.
  QRect clock_rect(std::size_t index) const;
  QRect text_rect(std::size_t index) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Text sizes and the gaps around them, as the labels of a line were placed.
  static constexpr int CLOCK_SIZE = 11;
  static constexpr int TEXT_SIZE = 13;
  static constexpr int TEXT_WRAP = 500;
  static constexpr int CLOCK_LEFT = 12, CLOCK_RIGHT = 10, LINE_GAP = 1;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Line tops (and the total height last) for one width.
  struct Placement {
    int width = -1;
    std::vector<int> tops;
  };
  const Placement& placement(int width) const;
  int text_left() const;
  int text_width(int width) const;
  int clock_at(const QPoint& point) const;  // the line whose time is under `point`, or -1

  std::vector<TranscriptLine> _lines;
  int _clock_width;
  std::function<void(double)> _on_clock;
  std::optional<std::size_t> _marked;
  QFont _clock_font, _text_font;
  int _clock_height = 0;
  mutable std::vector<Placement> _placements;  // the last few widths asked for, newest last
};

}  // namespace qvlf
