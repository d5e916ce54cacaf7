/*
 * Runs the controls of the one recording that plays. An action changes the player first, then
 * calls refresh() or hides the strip, so the button and the clocks follow the player's state.
 * Visibility and the space bar shortcut change together in _show(), and a change of focus checks
 * the shortcut again. The strip has no timer: the position moves, and the end is noticed, only
 * when refresh() is called.
 */
#include "ui/player_strip.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextEdit>

#include "core/library/store.h"
#include "ui/theme.h"

namespace qvlf {
namespace {

constexpr const char* PLAY_TEXT = "\u25B6";         // ▶
constexpr const char* PAUSE_TEXT = "\u275A\u275A";  // ❚❚
constexpr const char* STOP_PLAY_TEXT = "\u25A0";    // ■

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

PlayerStrip::PlayerStrip(QWidget* parent, QWidget* shortcut_scope, std::shared_ptr<AudioSink> audio_out, Guard guard)
    : QWidget(parent), _audio_out(std::move(audio_out)), _guard(std::move(guard)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _play_btn = quiet_button(this, PAUSE_TEXT, [this] { _guard([this] { toggle(); }); }, {.width = 44, .height = 30});
  _position = body(this, qs(format_clock(0)), 12);
  _duration = body(this, qs(format_clock(0)), 12);
  _stop_btn = quiet_button(this, STOP_PLAY_TEXT, [this] { _guard([this] { stop(); }); }, {.width = 44, .height = 30});
  row->addStretch(1);  // any width beyond the content stays on the left, the controls keep together
  row->addWidget(_play_btn);
  row->addWidget(_position);
  row->addWidget(body(this, "/", 12));
  row->addWidget(_duration);
  row->addWidget(_stop_btn);
  // An enabled shortcut takes the key before the focused widget sees it, so it is enabled only while it is wanted.
  _space = new QShortcut(QKeySequence(Qt::Key_Space), shortcut_scope);
  _space->setContext(Qt::WindowShortcut);
  connect(_space, &QShortcut::activated, this, [this] { _guard([this] { toggle(); }); });
  connect(qApp, &QApplication::focusChanged, this, [this] { _claim_space(); });
  // Comes last because _show() reaches _space through _claim_space().
  _show(false);
}

void PlayerStrip::_show(bool shown) {
  setVisible(shown);
  _claim_space();
}

void PlayerStrip::_claim_space() {
  QWidget* focus = QApplication::focusWidget();
  const bool focus_takes_space = qobject_cast<QAbstractButton*>(focus) || qobject_cast<QLineEdit*>(focus) ||
                                 qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus);
  // isHidden() tells whether the strip itself is hidden; isVisible() would also be false while its
  // window is not yet on screen.
  _space->setEnabled(!isHidden() && !focus_takes_space);
}

void PlayerStrip::play(std::int64_t meeting_id, const std::filesystem::path& audio, double at) {
  if (!_player) _player = std::make_unique<Player>(_audio_out ? _audio_out : system_audio_sink());
  try {
    _player->play(audio, at);
  } catch (const PlayerError&) {
    // An earlier recording may still be noted here, so it is cleared before the error goes on to
    // the caller.
    _playing.reset();
    _show(false);
    throw;
  }
  // Set before refresh(), which clears it again if the player is already idle.
  _playing = meeting_id;
  refresh();
}

void PlayerStrip::toggle() {
  if (!_player) return;
  // An idle player takes neither branch: a press after the end has played just lets refresh() hide
  // the strip.
  if (_player->state() == PlayerState::playing) {
    _player->pause();
  } else if (_player->state() == PlayerState::paused) {
    _player->resume();
  }
  refresh();
}

void PlayerStrip::stop() {
  if (_player) _player->stop();
  _playing.reset();
  _show(false);
}

void PlayerStrip::refresh() {
  const PlayerState state = _player ? _player->state() : PlayerState::idle;
  if (state == PlayerState::idle) {  // played to the end
    _playing.reset();
    _show(false);
    return;
  }
  // The face shows what a press will do, not the current state.
  _play_btn->setText(state == PlayerState::playing ? PAUSE_TEXT : PLAY_TEXT);
  _position->setText(qs(format_clock(_player->position())));
  _duration->setText(qs(format_clock(_player->duration())));
  _show(true);
}

}  // namespace qvlf
