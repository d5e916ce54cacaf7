#pragma once
// Plays one recording through the default audio output from a chosen second, so a note's time can be heard.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qvlf {

// Playback cannot start. what() is the sentence shown to the user on the status line.
struct PlayerError : std::runtime_error { using std::runtime_error::runtime_error; };

enum class PlayerState { idle, playing, paused };

class Player;

// A running output stream. Destroying it stops and closes it at once, dropping whatever it still holds; after
// that the pull callback is never called again.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void pause() = 0;   // no more pulls until resume
  virtual void resume() = 0;  // may throw PlayerError "Audio playback is unavailable: {e}"
  // Once a pull has reported the end: true when nothing more will be heard, because everything pulled has left
  // the output (it drained) or the output failed. The stream pulls no more after the end. Any thread; never
  // blocks.
  virtual bool played_out() const = 0;
};

// Where audio goes: the desktop's output in the product, a test's own sink elsewhere.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Opens and starts a mono 16-bit stream at `sample_rate` on the default output that calls player._pull from
  // its own thread. Throws PlayerError "Audio playback is unavailable: {e}".
  virtual std::unique_ptr<OutputStream> open(int sample_rate, Player& player) = 0;
};

// The sound server's default output when a server answers at open (PulseAudio, or PipeWire's pulse server),
// otherwise PortAudio's default output.
std::shared_ptr<AudioSink> system_audio_sink();
// PortAudio's default output, the library started once per process.
std::shared_ptr<AudioSink> portaudio_sink();

// Thread: play/pause/resume/stop from the owner's (window's) thread; position, duration and state from any
// thread. The file is read in blocks on the audio thread's behalf, never whole into memory.
class Player {
 public:
  explicit Player(std::shared_ptr<AudioSink> sink = system_audio_sink());
  ~Player();  // stops
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Stops whatever plays, opens `path` (one of our WAV recordings, or any PCM WAV) and plays from `at` seconds,
  // clamped to [0, duration]. Throws PlayerError "The recording is missing: {path}" for a missing file and
  // "The recording cannot be played: {path}" for one that is not a readable WAV; the player is then idle.
  void play(const std::filesystem::path& path, double at);
  void pause();   // no effect unless playing
  // No effect unless paused. Throws PlayerError "Audio playback is unavailable: {e}" when the output will not
  // start again; the player then stays paused.
  void resume();
  void stop();    // back to idle; no effect when idle

  // Becomes idle by itself once the end of the file has been heard: the output has played out what it held.
  PlayerState state() const;
  double position() const;    // seconds into the file of the sample now leaving; 0 when idle
  double duration() const;    // seconds in the file playing or paused; 0 when idle
  std::optional<std::filesystem::path> path() const;  // the file playing or paused

  // The output callback: fills `frames` mono samples, zero-padding past the end. Returns false once the end of
  // the file has been delivered. Runs on the audio thread; never throws. Public so a sink (or a test) can drive it.
  bool _pull(std::int16_t* out, std::size_t frames) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace qvlf
