#pragma once
// PCM -> log-mel spectrogram, the way faster-whisper's feature extractor computes it: n_fft 400, hop 160,
// periodic Hann window, centred STFT with reflect padding, Slaney mel filterbank, log10, clamped to the whole
// recording's maximum minus 8, scaled by (x + 4) / 4. Knows frames and filters, not the network.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace qvlf::asr {

inline constexpr int N_FFT = 400;
inline constexpr int HOP_LENGTH = 160;
inline constexpr int N_FREQ_BINS = N_FFT / 2 + 1;  // 201 bins, 0..8000 Hz in 40 Hz steps
inline constexpr int WINDOW_FRAMES = 3000;         // 30 s of 10 ms frames, what the encoder takes
inline constexpr int WINDOW_SAMPLES = WINDOW_FRAMES * HOP_LENGTH;
inline constexpr double FRAME_SECONDS = 0.01;

// The FFTW planner is not thread-safe: every module that makes or destroys an FFTW plan holds this lock.
std::mutex& fftw_planner_lock();

// The Slaney-style mel filterbank (librosa's filters.mel(sr=16000, n_fft=400, n_mels) defaults),
// n_mels x 201, row-major.
std::vector<float> mel_filters(int n_mels);

// A log-mel matrix, n_mels rows of `frames` values, row-major.
struct LogMel {
  int n_mels = 0;
  int frames = 0;
  std::vector<float> values;

  float at(int mel, int frame) const { return values[static_cast<std::size_t>(mel) * frames + frame]; }
  // Frames the transcription windows may use: all but the last one.
  int content_frames() const { return frames > 0 ? frames - 1 : 0; }
};

// The log-mel matrix of a whole 16 kHz signal: 1 + floor(size / 160) frames.
LogMel log_mel_spectrogram(std::span<const float> pcm, int n_mels);

// Frames of a signal of `samples` samples.
inline int frame_count(std::int64_t samples) { return static_cast<int>(1 + samples / HOP_LENGTH); }

// The samples [begin, end) that frames [first, first + count) of a signal of `total` samples are made from.
struct SampleRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};
SampleRange frames_reach(int first, int count, std::int64_t total);

// log_mel_spectrogram a few frames at a time, for signals too long to hold: the raw log10 energies of frames
// [first, first + count), from the samples [offset, offset + samples.size()) that must cover frames_reach.
// Writes mel m's values to out + m * stride and returns the largest. The same numbers the whole-signal call
// computes before its clamp. Thread: immutable; share freely.
class LogMelFrames {
 public:
  explicit LogMelFrames(int n_mels);
  int n_mels() const { return _n_mels; }
  float compute(std::span<const float> samples, std::int64_t offset, std::int64_t total, int first, int count,
                float* out, std::size_t stride) const;

 private:
  int _n_mels;
  std::vector<float> _weights;
  std::vector<int> _first, _last;  // the nonzero bins [first, last) of each filter row
};

// The clamp against the signal's largest raw value and the scaling log_mel_spectrogram applies.
inline float scaled_log_mel(float raw, float largest) {
  const float floor = largest - 8.0f;
  return ((raw < floor ? floor : raw) + 4.0f) / 4.0f;
}

// The clamp level of a long signal's windows: the loudest raw frame from the signal's start to the end of the
// window being made, and the signal's final frame too once a window reaches the last content frame. A window then
// depends on no audio after it, so a recording transcribed while it is made gives the finished file's result;
// for a signal of one window it is log_mel_spectrogram's own clamp. (Whisper's windows were clamped each on its
// own in training; a level taken over a whole hour would let a slammed door at the end reshape the start.)
class RunningLoudest {
 public:
  // Folds in frames [first, first + count), mel m's values at raw + m * stride; frames already in are skipped.
  // Frames must come without gaps: first <= folded().
  void fold(const float* raw, std::size_t stride, int n_mels, int first, int count);
  int folded() const { return _folded; }  // frames [0, folded) are in
  float value() const { return _value; }

 private:
  int _folded = 0;
  float _value = -std::numeric_limits<float>::infinity();
};

// Writes raw frames [first, first + count) as LogMelFrames::compute does, mel m's at out + m * stride.
using RawFrames = std::function<void(int first, int count, float* out, std::size_t stride)>;

// The encoder's input window of frames [start, start + count), padded with 0.0 to WINDOW_FRAMES, clamped at
// `level` after folding in the frames it reaches. `frames` is the signal's frame count once known (the final
// frame is folded in when the window reaches the content's end), nullopt while the signal grows.
std::vector<float> clamped_window(int n_mels, int start, int count, std::optional<int> frames, RunningLoudest& level,
                                  const RawFrames& raw_frames);

// `count` frames from `start` (clipped to the matrix), padded on the right with 0.0 to 3000 frames:
// the encoder's [n_mels, 3000] input, row-major.
std::vector<float> mel_window(const LogMel& mel, int start, int count);

}  // namespace qvlf::asr
