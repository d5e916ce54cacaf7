#include "ui/search_view.h"

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <utility>

#include "base/unicode.h"
#include "ui/ui_queue.h"

namespace qvlf {

namespace {

QString escaped(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toHtmlEscaped(); }

// A label showing rich text made here from escaped pieces; presses go to the row beneath.
QLabel* rich_label(QWidget* parent, const QString& html, int size, Token color) {
  QLabel* label = body(parent, "", size, color);
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->setWordWrap(true);
  label->setText(html);
  return label;
}

}  // namespace

QString highlighted_html(std::string_view text, const std::vector<TextRange>& ranges) {
  QString html;
  std::size_t at = 0;
  for (const TextRange& range : ranges) {
    if (range.begin < at || range.end > text.size() || range.begin >= range.end) continue;  // not from this text
    html += escaped(text.substr(at, range.begin - at));
    html += QStringLiteral("<b style=\"color:%1\">").arg(color(ACCENT).name());
    html += escaped(text.substr(range.begin, range.end - range.begin));
    html += QStringLiteral("</b>");
    at = range.end;
  }
  html += escaped(text.substr(at));
  return html;
}

// --- SearchField -----------------------------------------------------------------------------------------------

SearchField::SearchField(QWidget* parent, std::function<void(const std::string&)> on_query)
    : QLineEdit(parent), _on_query(std::move(on_query)) {
  setPlaceholderText(SEARCH_PLACEHOLDER);
  setClearButtonEnabled(true);
  _pause.setSingleShot(true);
  _pause.setInterval(SEARCH_DEBOUNCE_MS);
  connect(&_pause, &QTimer::timeout, this, [this] { flush(); });
  connect(this, &QLineEdit::textEdited, this, [this] { _edited(); });
  // The clear button and setText() change the text without an edit.
  connect(this, &QLineEdit::textChanged, this, [this](const QString& now) {
    if (now.isEmpty()) _edited();
  });
  connect(this, &QLineEdit::returnPressed, this, [this] { flush(); });
}

void SearchField::_edited() {
  if (unicode::strip(text().toStdString()).empty()) {
    _pause.stop();
    _report("");  // the full list comes back at once
    return;
  }
  _pause.start();  // restarts: a search waits for a pause in typing
}

void SearchField::flush() {
  _pause.stop();
  _report(unicode::strip(text().toStdString()));
}

void SearchField::_report(const std::string& query) {
  if (query.empty() && _reported.empty()) return;  // nothing was searched: the full list still shows
  _reported = query;
  _on_query(query);
}

void SearchField::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && !text().isEmpty()) {
    clear();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

// --- SearchHitRow ----------------------------------------------------------------------------------------------

SearchHitRow::SearchHitRow(QWidget* parent, const MeetingMatch& match, const QString& subtitle,
                           std::function<void()> on_press)
    : ThemedFrame(parent, TRANSPARENT, 10), _meeting_id(match.meeting.id), _on_press(std::move(on_press)) {
  setCursor(Qt::PointingHandCursor);
  QGridLayout* inner = new QGridLayout(this);
  inner->setContentsMargins(12, 8, 12, 8);
  inner->setSpacing(2);
  _title = rich_label(this, highlighted_html(match.meeting.title, match.title_ranges), 13, INK);
  QFont bold = _title->font();
  bold.setBold(true);
  _title->setFont(bold);
  inner->addWidget(_title, 0, 0);
  QLabel* sub = body(this, subtitle, 11, MUTED);
  sub->setAttribute(Qt::WA_TransparentForMouseEvents);
  inner->addWidget(sub, 1, 0);
  if (match.line) {
    const QString clock = QString::fromStdString(match.line->clock()).toHtmlEscaped();
    _line = rich_label(this,
                       QStringLiteral("<span style=\"color:%1\">%2</span>&nbsp;&nbsp;").arg(color(MUTED).name(), clock) +
                           highlighted_html(match.line->text, match.line->ranges),
                       12, INK);
    inner->addWidget(_line, 2, 0);
  }
}

void SearchHitRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && _on_press) {
    event->accept();
    _on_press();
    return;
  }
  ThemedFrame::mousePressEvent(event);
}

// --- MeetingSearch ---------------------------------------------------------------------------------------------

MeetingSearch::MeetingSearch(std::filesystem::path database, std::shared_ptr<UiQueue> queue,
                             std::function<void(const SearchOutcome&)> show, std::function<void()> wake)
    : _database(std::move(database)),
      _queue(std::move(queue)),
      _wake(std::move(wake)),
      _wanted(std::make_shared<Wanted>()) {
  _wanted->show = std::move(show);
}

MeetingSearch::~MeetingSearch() {
  _wanted->generation = 0;
  _worker.reset();  // joins the search thread before the queue or the callback go
}

void MeetingSearch::set_query(const std::string& typed) {
  _query = unicode::strip(typed);
  if (_query.empty()) {
    _wanted->generation = 0;
    if (_worker) _worker->cancel();
    return;
  }
  if (!_worker) {
    _worker = std::make_unique<SearchWorker>(
        _database, [queue = _queue, wake = _wake, wanted = std::weak_ptr<Wanted>(_wanted)](SearchOutcome outcome) {
          queue->post([wanted, outcome = std::make_shared<SearchOutcome>(std::move(outcome))] {
            const std::shared_ptr<Wanted> now = wanted.lock();
            if (now && now->generation == outcome->generation) now->show(*outcome);
          });
          if (wake) wake();
        });
  }
  _wanted->generation = _worker->submit(_query);
}

}  // namespace qvlf
