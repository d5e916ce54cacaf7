#pragma once
// The player strip: play/pause, the position, the length and stop for the one recording that plays, shown only
// while something plays or is paused. Owns the player, made at the first play.
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/audio/player.h"

class QLabel;
class QShortcut;

namespace qvlf {

class ThemedButton;
class WindowDriver;

class PlayerStrip : public QWidget {  // Thread: main thread only.
  Q_OBJECT
 public:
  // Runs an action from a button or the space bar so that its error reaches the user instead of the event loop.
  using Guard = std::function<void(const std::function<void()>&)>;

  // `audio_out` empty: the default output through PortAudio. While the strip shows, the space bar plays and
  // pauses anywhere in `shortcut_scope`'s window, unless a button or a text field has the focus and takes it.
  PlayerStrip(QWidget* parent, QWidget* shortcut_scope, std::shared_ptr<AudioSink> audio_out, Guard guard);

  // Plays `meeting_id`'s recording at `audio` from `at` seconds and shows the strip. Throws PlayerError with the
  // user's sentence, the strip then hidden and nothing playing.
  void play(std::int64_t meeting_id, const std::filesystem::path& audio, double at);
  void toggle();  // pause or resume
  void stop();    // stops and hides
  // Follows the player's state: the position, the button's face, and hidden once the end has played.
  void refresh();

  // The meeting that plays or is paused.
  std::optional<std::int64_t> playing() const { return _playing; }

 private:
  friend class WindowDriver;
  void _show(bool shown);
  // The space bar is the player's only while the strip shows and the focus is on nothing that uses the key.
  void _claim_space();

  const std::shared_ptr<AudioSink> _audio_out;
  const Guard _guard;
  std::unique_ptr<Player> _player;
  std::optional<std::int64_t> _playing;
  ThemedButton* _play_btn = nullptr;
  QLabel* _position = nullptr;
  QLabel* _duration = nullptr;
  ThemedButton* _stop_btn = nullptr;
  QShortcut* _space = nullptr;
};

}  // namespace qvlf
