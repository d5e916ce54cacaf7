/*
 * Turns colour tokens into a light or dark look for the whole application and builds the widgets
 * that wear it. Choosing an appearance stores it on the application object, resolves it to light
 * or dark and installs one style sheet. Toolkit widgets and labels take their colours from that
 * sheet, while the buttons and frames drawn here look their tokens up in each paint, so neither
 * kind has to be rebuilt after a switch. Until an appearance has been set there is no sheet, and
 * colours resolve to light. The factories at the end combine these widgets with fixed fonts, radii
 * and sizes.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QScrollArea>
#include <algorithm>

namespace qvlf {
namespace {

// The appearance lives on the application object: it is global to the process, like the toolkit's own state.
constexpr const char* APPEARANCE_PROPERTY = "qvlfAppearance";
// Holds the resolved choice apart from the appearance, since "system" can mean either. It stays
// unset until apply() first runs.
constexpr const char* DARK_PROPERTY = "qvlfDark";
// Carries a label's token name. The selector in _style_sheet() spells this property out, so the
// two must be changed together.
constexpr const char* COLOR_PROPERTY = "qvlfColor";

// Compares background with text instead of testing against a fixed threshold: a window of
// lightness 40 under text of 220 is dark. Equal values count as light.
bool system_prefers_dark() {
  // Qt 6.4 has no colour-scheme hint; the desktop's palette says it instead. We never set the application
  // palette ourselves, so this stays the desktop's.
  const QPalette palette = QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

// Takes `dark` as an argument, unlike color(), so a sheet can be built for either appearance
// whatever the current one is.
QString hex(const Token& token, bool dark) { return QString::fromLatin1(dark ? token.dark : token.light); }

// Does nothing without an application object, which holds all of the state.
void apply(bool dark) {
  if (!qApp) return;
  const QVariant before = qApp->property(DARK_PROPERTY);
  // Restyling touches every widget, so an unchanged result stops here. An unset property or an
  // empty sheet still goes through, which lets the first call install the sheet even when the
  // answer is light.
  if (before.isValid() && before.toBool() == dark && !qApp->styleSheet().isEmpty()) return;
  // Must come before the sheet changes, because the repaints that causes resolve their colours
  // from this property.
  qApp->setProperty(DARK_PROPERTY, dark);
  // One style sheet change re-polishes and repaints every widget; the self-painted ones read is_dark() then.
  qApp->setStyleSheet(_style_sheet(dark));
}

// Follows the desktop's light or dark palette while the appearance is "system".
class SystemFollower : public QObject {
 public:
  using QObject::QObject;
  // A filter on the application object sees the events of other objects too, hence the test on
  // `watched` first. The appearance is read at each event, so an explicit "light" or "dark"
  // silences the follower without removing it.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == qApp && (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange) &&
        appearance() == "system")
      apply(system_prefers_dark());
    // Only observes: returning true would keep the event from its receiver.
    return false;
  }
};

// Called on every appearance change but installs one follower. The mark sits on the application
// object, which also owns the follower, so both end together and a later application object would
// get its own.
void ensure_follower() {
  static const char* const INSTALLED = "qvlfFollower";
  if (!qApp || qApp->property(INSTALLED).toBool()) return;
  qApp->setProperty(INSTALLED, true);
  qApp->installEventFilter(new SystemFollower(qApp));
}

// Sizes are in pixels, not points, so text keeps its proportion to the pixel heights and radii
// used here.
QFont sized_font(const QFont& base, int pixels, bool bold) {
  QFont font = base;
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// Without a width the layout decides; without a height the button gets 32 pixels, not the
// toolkit's choice.
void size_button(QPushButton* button, const Options& options) {
  if (options.width > 0) button->setFixedWidth(options.width);
  button->setFixedHeight(options.height > 0 ? options.height : 32);
}

void label_options(QLabel* label, const Options& options) {
  if (options.wrap > 0) {
    label->setWordWrap(true);
    label->setMaximumWidth(options.wrap);
  }
  // Runs after the wrap limit on purpose: a fixed width sets minimum and maximum alike, so wrap
  // 300 with width 200 gives a label 200 wide that still wraps.
  if (options.width > 0) label->setFixedWidth(options.width);
  if (options.height > 0) label->setFixedHeight(options.height);
}

// The colour is not set on the label but matched by the sheet through the token name. Only tokens
// listed in TOKENS have such a rule.
QLabel* make_label(QWidget* parent, const QString& text, int size, bool bold, Token color, const Options& options) {
  auto* label = options.wrap > 0 ? new WrapLabel(text, parent) : new QLabel(text, parent);
  label->setProperty(COLOR_PROPERTY, color.name);
  label->setFont(sized_font(label->font(), size, bold));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setTextFormat(Qt::PlainText);  // meeting titles and transcript lines are text, never markup
  label_options(label, options);
  return label;
}

}  // namespace

// Unknown values are stored as "system", so appearance() returns one of the three known names
// afterwards.
void set_appearance(const std::string& value) {
  if (!qApp) return;
  const std::string chosen = value == "light" || value == "dark" ? value : "system";
  qApp->setProperty(APPEARANCE_PROPERTY, QString::fromStdString(chosen));
  ensure_follower();
  apply(chosen == "dark" || (chosen == "system" && system_prefers_dark()));
}

// Falls back to "system" both without an application and before the first set_appearance().
std::string appearance() {
  if (!qApp) return "system";
  const QVariant value = qApp->property(APPEARANCE_PROPERTY);
  return value.isValid() ? value.toString().toStdString() : "system";
}

bool is_dark() { return qApp && qApp->property(DARK_PROPERTY).toBool(); }

QColor color(const Token& token) {
  // An empty light string marks a token without colour; the invalid QColor returned tells the
  // paint methods to skip the fill.
  if (!*token.light) return {};
  return QColor(QString::fromLatin1(is_dark() ? token.dark : token.light));
}

// Writes one label rule per token, then the shared widget rules. Nothing here reads the current
// appearance, so the result depends on `dark` alone.
QString _style_sheet(bool dark) {
  const auto c = [dark](const Token& t) { return hex(t, dark); };
  QString sheet;
  for (const Token& token : TOKENS)
    sheet += QStringLiteral("QLabel[qvlfColor=\"%1\"] { color: %2; background: transparent; }\n")
                 .arg(QString::fromLatin1(token.name), c(token));
  // The placeholders follow the order of the arg() list at the end, from %1 for BG to %6 for
  // ACCENT, so a new colour belongs at the end of it. The title rule wins over the general
  // QLineEdit rule below it because its attribute selector is more specific.
  sheet += QStringLiteral(
               "QWidget[qvlfRole=\"bg\"] { background: %1; }\n"
               "QScrollArea { background: transparent; border: none; }\n"
               "QScrollArea > QWidget > QWidget[qvlfRole=\"scroll-body\"] { background: transparent; }\n"
               "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }\n"
               "QScrollBar::handle:vertical { background: %2; border-radius: 3px; min-height: 24px; }\n"
               "QScrollBar::handle:vertical:hover { background: %4; }\n"
               "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }\n"
               "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n"
               "QLineEdit[qvlfRole=\"title\"] { background: transparent; border: none; color: %3; padding: 0; }\n"
               "QLineEdit, QPlainTextEdit, QComboBox { background: %5; color: %3; border: 1px solid %2;"
               " border-radius: 8px; padding: 5px 8px; selection-background-color: %6; selection-color: %5; }\n"
               "QLineEdit[echoMode=\"2\"] { lineedit-password-character: 8226; }\n"
               "QComboBox QAbstractItemView { background: %5; color: %3; selection-background-color: %2;"
               " selection-color: %3; }\n"
               "QCheckBox { color: %3; spacing: 10px; }\n"
               "QCheckBox::indicator { width: 34px; height: 18px; border-radius: 9px; background: %2; }\n"
               "QCheckBox::indicator:checked { background: %6; }\n"
               "QProgressBar { background: %2; border: none; border-radius: 2px; max-height: 4px; }\n"
               "QProgressBar[qvlfRole=\"meter\"] { border-radius: 3px; max-height: 6px; }\n"
               "QProgressBar::chunk { background: %6; border-radius: 2px; }\n")
               .arg(c(BG), c(HOVER), c(INK), c(MUTED), c(SURFACE_HI), c(ACCENT));
  return sheet;
}

// A label without the property yields an empty string through the invalid QVariant.
std::string label_color(const QLabel* label) { return label->property(COLOR_PROPERTY).toString().toStdString(); }

// The hover attribute makes Qt repaint when the pointer enters or leaves, which paintEvent() needs
// because it tests underMouse() itself.
ThemedButton::ThemedButton(QWidget* parent, const QString& text, Token fill, Token hover, Token text_color, int radius)
    : QPushButton(text, parent), _fill(fill), _hover(hover), _text(text_color), _radius(radius) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setFlat(true);
}

void ThemedButton::set_look(Token fill, Token hover) {
  _fill = fill;
  _hover = hover;
  update();
}

void ThemedButton::set_checked_fill(Token fill) {
  _checked = fill;
  update();
}

// Replaces the whole button painting, so the style sheet and the native style draw nothing here.
void ThemedButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const bool hovered = isEnabled() && underMouse();
  Token fill = hovered ? _hover : _fill;
  // Comes after the hover choice, so a checked segment keeps its fill under the pointer. With no
  // checked fill set, a checked button looks like any other.
  if (isChecked() && *_checked.light) fill = _checked;
  QColor background = color(fill);
  QColor foreground = color(_text);
  if (!isEnabled()) {
    background.setAlphaF(background.alphaF() * 0.45);
    foreground.setAlphaF(0.6);
  }
  // Half a pixel in on each side. The radius is then capped at half the shorter side: radius 18 on
  // a 32 pixel high button gives a box of 31 and a radius of 15.5, a full pill end.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal r = std::min<qreal>(_radius, std::min(box.width(), box.height()) / 2);
  if (background.isValid()) {
    QPainterPath path;
    path.addRoundedRect(box, r, r);
    painter.fillPath(path, background);
  }
  painter.setPen(foreground);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

WrapLabel::WrapLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

// The flags QLabel lays plain text out with; the alignment moves lines, never their breaks.
static constexpr int WRAP_FLAGS = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs;

// Keeps one measurement until the text differs or changeEvent() drops it. A new measurement starts
// with no remembered heights, so none outlives its text. The returned reference holds only until
// the next reset or new measurement.
const WrapLabel::Measure& WrapLabel::measure() const {
  const QString now = text();
  if (_measure && _measure->text == now) return *_measure;
  const QFontMetrics metrics = fontMetrics();
  Measure m;
  m.text = now;
  // The first box is too wide for ordinary text to wrap, which gives the unwrapped size. The
  // second has no width, so the text breaks wherever it may and the widest remaining piece sets
  // the minimum.
  m.one_line = metrics.boundingRect(0, 0, QWIDGETSIZE_MAX / 2, 2000, WRAP_FLAGS, now).size();
  m.narrowest = metrics.boundingRect(0, 0, 0, 2000, WRAP_FLAGS, now).width();
  _measure = std::move(m);
  return *_measure;
}

// Judges against the maximum width, not the current one: text 280 wide under a maximum of 300
// passes even while the label is squeezed to 200. heightForWidth() therefore checks the actual
// width again.
bool WrapLabel::fits_one_line() const {
  const Measure& m = measure();
  const QMargins margins = contentsMargins();
  // An empty label is no text label to QLabel (no height for width); leave it and multi-line texts to QLabel.
  return !m.text.isEmpty() && !m.text.contains(QLatin1Char('\n')) && margin() == 0 &&
         m.one_line.width() + margins.left() + margins.right() <= maximumWidth();
}

QSize WrapLabel::sizeHint() const {
  if (!wordWrap() || !fits_one_line()) return QLabel::sizeHint();
  const QMargins margins = contentsMargins();
  return measure().one_line.grownBy(margins).expandedTo(minimumSize());
}

QSize WrapLabel::minimumSizeHint() const {
  if (!wordWrap() || !fits_one_line()) return QLabel::minimumSizeHint();
  const Measure& m = measure();
  const QMargins margins = contentsMargins();
  // As QLabel: the widest word across, one line down.
  return QSize(m.narrowest, m.one_line.height()).grownBy(margins).expandedTo(minimumSize());
}

// With text 120 by 17 and no margins, width 150 answers 17 at once, or the minimum height if that
// is larger. Width 100 has to wrap, so QLabel is asked once and the answer kept.
int WrapLabel::heightForWidth(int width) const {
  if (!wordWrap()) return QLabel::heightForWidth(width);
  const QMargins margins = contentsMargins();
  if (fits_one_line() && width - margins.left() - margins.right() >= measure().one_line.width())
    return std::max(measure().one_line.height() + margins.top() + margins.bottom(), minimumHeight());
  // The measurement exists by now, since fits_one_line() above has called measure().
  auto& heights = _measure->heights;
  for (const auto& [w, h] : heights)
    if (w == width) return h;
  const int height = QLabel::heightForWidth(width);
  // Keeps at most eight widths and drops the one stored first, so dragging a window edge cannot
  // grow the list without end.
  if (heights.size() >= 8) heights.erase(heights.begin());
  heights.emplace_back(width, height);
  return height;
}

// Either event can change the font metrics, which the text comparison in measure() would not
// notice.
void WrapLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _measure.reset();
  QLabel::changeEvent(event);
}

ThemedFrame::ThemedFrame(QWidget* parent, Token fill, int radius) : QFrame(parent), _fill(fill), _radius(radius) {}

void ThemedFrame::set_fill(Token fill) {
  // Tokens are compared by name alone, so two tokens of different colours must not share one.
  if (std::string_view(fill.name) == _fill.name) return;
  _fill = fill;
  update();
}

void ThemedFrame::paintEvent(QPaintEvent*) {
  const QColor background = color(_fill);
  if (!background.isValid()) return;
  QPainter painter(this);
  if (_radius <= 0) {
    painter.fillRect(rect(), background);
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), _radius, _radius);
  painter.fillPath(path, background);
}

// The segments are children of this frame, which deletes them; the group only keeps them
// exclusive.
PillSegment::PillSegment(QWidget* parent, const std::vector<std::string>& values,
                         std::function<void(const std::string&)> command)
    : ThemedFrame(parent, SURFACE, 18), _group(new QButtonGroup(this)), _command(std::move(command)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);  // the track's border width
  row->setSpacing(2);
  for (const std::string& value : values) {
    auto* button = new ThemedButton(this, QString::fromStdString(value), SURFACE, HOVER, INK, 14);
    button->setCheckable(true);
    button->set_checked_fill(SURFACE_HI);
    button->setFont(sized_font(button->font(), 13, false));
    button->setFixedHeight(28);
    // Leaves 28 pixels around the text but never goes below 64: text 50 wide gives 78, text 20
    // wide gives 64.
    button->setMinimumWidth(std::max(64, button->fontMetrics().horizontalAdvance(button->text()) + 28));
    _group->addButton(button);
    row->addWidget(button);
    _segments.emplace_back(value, button);
    // clicked() fires for the user's picks only, never for set().
    connect(button, &QPushButton::clicked, this, [this, value] {
      if (_command) _command(value);
    });
  }
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void PillSegment::set(const std::string& value) {
  if (ThemedButton* button = segment(value)) {
    button->setChecked(true);
    return;
  }
  // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted while all
  // are cleared.
  _group->setExclusive(false);
  for (auto& [name, button] : _segments) button->setChecked(false);
  _group->setExclusive(true);
}

std::string PillSegment::get() const {
  for (const auto& [value, button] : _segments)
    if (button->isChecked()) return value;
  return "";
}

// Returns the first match, so with duplicate values only the first segment can be reached by
// set(). An unknown value gives null.
ThemedButton* PillSegment::segment(const std::string& value) const {
  for (const auto& [name, button] : _segments)
    if (name == value) return button;
  return nullptr;
}

ThemedButton* icon_button(QWidget* parent, const QString& text, std::function<void()> command, int size, int font_size,
                          Token fg, Token text_color) {
  // Half the size as radius makes the square button a circle.
  auto* button = new ThemedButton(parent, text, fg, HOVER, text_color, size / 2);
  button->setFixedSize(size, size);
  button->setFont(sized_font(button->font(), font_size, false));
  // An empty command is not connected, as calling an empty std::function throws. With the button
  // as context, the connection ends when the button is destroyed.
  if (command) QObject::connect(button, &QPushButton::clicked, button, [command] { command(); });
  return button;
}

PillSegment* pill_segment(QWidget* parent, const std::vector<std::string>& values,
                          std::function<void(const std::string&)> command) {
  return new PillSegment(parent, values, std::move(command));
}

ThemedButton* primary_button(QWidget* parent, const QString& text, std::function<void()> command, Options options) {
  // Text and fill swap the roles they have in quiet_button(), which makes this the stronger of the
  // two in both appearances.
  auto* button = new ThemedButton(parent, text, INK, _PRIMARY_HOVER, SURFACE, 18);
  button->setFont(sized_font(button->font(), 13, true));
  size_button(button, options);
  if (command) QObject::connect(button, &QPushButton::clicked, button, [command] { command(); });
  return button;
}

ThemedButton* quiet_button(QWidget* parent, const QString& text, std::function<void()> command, Options options) {
  auto* button = new ThemedButton(parent, text, SURFACE, HOVER, INK, 18);
  button->setFont(sized_font(button->font(), 13, false));
  size_button(button, options);
  if (command) QObject::connect(button, &QPushButton::clicked, button, [command] { command(); });
  return button;
}

ThemedFrame* card(QWidget* parent, Options options) {
  auto* frame = new ThemedFrame(parent, SURFACE, 16);
  if (options.width > 0) frame->setFixedWidth(options.width);
  if (options.height > 0) frame->setFixedHeight(options.height);
  return frame;
}

QScrollArea* scroll_area(QWidget* parent) {
  auto* area = new QScrollArea(parent);
  // Lets the content follow the viewport's width, needed because there is no horizontal scroll bar
  // to reach anything wider.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The viewport must not paint its own background. The content widget also needs the
  // "scroll-body" role, which the sheet makes transparent, for the window to show through.
  area->viewport()->setAutoFillBackground(false);
  return area;
}

QLabel* heading(QWidget* parent, const QString& text, int size, Options options) {
  return make_label(parent, text, size, true, INK, options);
}

QLabel* body(QWidget* parent, const QString& text, int size, Token color, Options options) {
  return make_label(parent, text, size, false, color, options);
}

}  // namespace qvlf
