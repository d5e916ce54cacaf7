#pragma once
// The window's design tokens and the small styled widgets both windows are assembled from. Colours are
// light/dark pairs resolved at paint time, so switching the appearance recolours every existing widget at once.
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QButtonGroup;
class QScrollArea;

namespace qvlf {

// A colour pair; `dark` equal to `light` makes a single token.
struct Token {
  const char* name;
  const char* light;
  const char* dark;
};

inline constexpr Token BG{"BG", "#EDE8DE", "#20262E"};
inline constexpr Token SURFACE{"SURFACE", "#F6F2E9", "#2E3742"};
inline constexpr Token SURFACE_HI{"SURFACE_HI", "#FDFBF6", "#3A4552"};
inline constexpr Token HOVER{"HOVER", "#E7E0D0", "#46525F"};
inline constexpr Token INK{"INK", "#33475C", "#E9E6DC"};
inline constexpr Token MUTED{"MUTED", "#8C96A2", "#8E9AA8"};
inline constexpr Token FAINT{"FAINT", "#B3A99A", "#5E6B79"};
inline constexpr Token ACCENT{"ACCENT", "#3E6B9B", "#7FA8D6"};
inline constexpr Token SUCCESS{"SUCCESS", "#3E9B6C", "#3E9B6C"};
inline constexpr Token WARN{"WARN", "#D98A3D", "#D98A3D"};
inline constexpr Token ERROR{"ERROR", "#C24C3F", "#C24C3F"};
// The primary button's own hover pair; not a named token.
inline constexpr Token _PRIMARY_HOVER{"PRIMARY_HOVER", "#22303F", "#D8D3C4"};
// "transparent": no fill of its own, the parent shows through.
inline constexpr Token TRANSPARENT{"transparent", "", ""};

inline constexpr std::array<Token, 11> TOKENS = {BG,     SURFACE, SURFACE_HI, HOVER,   INK,  MUTED,
                                                 FAINT, ACCENT,  SUCCESS,    WARN,    ERROR};

inline constexpr std::array<std::string_view, 3> APPEARANCES = {"system", "light", "dark"};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> APPEARANCE_GLYPH = {{
    {"system", "\u25D0"},
    {"light", "\u2600"},
    {"dark", "\u263E"},
}};

// Sets the process-wide appearance ("system", "light" or "dark"; anything else counts as "system"). Needs a
// QApplication. "system" keeps following the desktop's light or dark palette while the process runs.
void set_appearance(const std::string& appearance);
// The appearance last set, and whether colours currently resolve to their dark member.
std::string appearance();
bool is_dark();
// The colour a token resolves to now; invalid for TRANSPARENT.
QColor color(const Token& token);
// The application style sheet for one appearance (exposed for tests).
QString _style_sheet(bool dark);

// Widget options callers pass through: 0 leaves the toolkit's choice.
struct Options {
  int width = 0;
  int height = 0;
  int wrap = 0;  // labels: wrap length in pixels
};

// A button that paints itself from token pairs (fill, hover, text), with a corner radius.
class ThemedButton : public QPushButton {
  Q_OBJECT
 public:
  ThemedButton(QWidget* parent, const QString& text, Token fill, Token hover, Token text_color, int radius);
  void set_look(Token fill, Token hover);
  // Checked look for segments: this fill both plain and hovered.
  void set_checked_fill(Token fill);
  Token fill() const { return _fill; }
  Token hover() const { return _hover; }
  int radius() const { return _radius; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Token _fill, _hover, _text;
  Token _checked = TRANSPARENT;
  int _radius;
};

// A word-wrapped label that measures its text once per text and font instead of on every layout pass: while the
// text fits on one line within the label's maximum width, its sizes come from that single measurement; otherwise
// it asks QLabel and remembers the answer per width. Sizes are the ones QLabel would give, so the look is QLabel's.
class WrapLabel : public QLabel {
  Q_OBJECT
 public:
  WrapLabel(const QString& text, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  struct Measure {
    QString text;     // what was measured; a different text() means measure again
    QSize one_line;   // the whole text unwrapped
    int narrowest = 0;  // the widest word: nothing narrower shows the text
    std::vector<std::pair<int, int>> heights;  // width -> height, for wrapped widths
  };
  const Measure& measure() const;
  bool fits_one_line() const;

  mutable std::optional<Measure> _measure;
};

// A frame with a rounded fill from a token pair, or none for TRANSPARENT.
class ThemedFrame : public QFrame {
  Q_OBJECT
 public:
  ThemedFrame(QWidget* parent, Token fill, int radius);
  void set_fill(Token fill);
  Token fill() const { return _fill; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Token _fill;
  int _radius;
};

// A row of mutually exclusive choices. The command runs only when the user picks a segment.
class PillSegment : public ThemedFrame {
  Q_OBJECT
 public:
  PillSegment(QWidget* parent, const std::vector<std::string>& values, std::function<void(const std::string&)> command);
  // Selects `value` without running the command; a value not offered selects nothing.
  void set(const std::string& value);
  // The selected value, "" when none is.
  std::string get() const;
  ThemedButton* segment(const std::string& value) const;

 private:
  std::vector<std::pair<std::string, ThemedButton*>> _segments;
  QButtonGroup* _group;
  std::function<void(const std::string&)> _command;
};

ThemedButton* icon_button(QWidget* parent, const QString& text, std::function<void()> command, int size = 44,
                          int font_size = 17, Token fg = SURFACE, Token text_color = INK);
PillSegment* pill_segment(QWidget* parent, const std::vector<std::string>& values,
                          std::function<void(const std::string&)> command = {});
ThemedButton* primary_button(QWidget* parent, const QString& text, std::function<void()> command, Options options = {});
ThemedButton* quiet_button(QWidget* parent, const QString& text, std::function<void()> command, Options options = {});
ThemedFrame* card(QWidget* parent, Options options = {});
// A frameless vertical scroll area over the window's own background; its content widget sets the width.
QScrollArea* scroll_area(QWidget* parent);
QLabel* heading(QWidget* parent, const QString& text, int size = 15, Options options = {});
QLabel* body(QWidget* parent, const QString& text, int size = 13, Token color = MUTED, Options options = {});

// The token a label was made with ("" for labels no factory made).
std::string label_color(const QLabel* label);

}  // namespace qvlf
