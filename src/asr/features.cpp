/*
 * Turns PCM samples into log-mel frames scaled against the loudest value, either for the whole
 * signal at once or one window at a time. Each frame is windowed, transformed with FFTW, reduced
 * to power and weighted by the mel filters. LogMelFrames::compute returns unscaled logarithms with
 * their maximum, because scaling has to wait until the maximum is known. log_mel_spectrogram takes
 * that maximum over the whole signal; clamped_window takes it from a RunningLoudest that carries
 * it from window to window. The FFT plan and the Hann window are built on first use and shared by
 * all callers.
 */
#include "asr/features.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <type_traits>

#include "asr/audio.h"
#include "base/c_handle.h"

namespace qvlf::asr {
namespace {

// FFTW's plan destruction is no more thread-safe than its planning, so it takes the same lock.
void destroy_plan(fftwf_plan plan) {
  std::lock_guard guard(fftw_planner_lock());
  fftwf_destroy_plan(plan);
}
using FftPlan = Handle<std::remove_pointer_t<fftwf_plan>, destroy_plan>;

// One real-to-complex plan of length 400, made once; executed from any thread through fftwf_execute_dft_r2c.
// FFTW_UNALIGNED lets the new-array execute take plain std::vector storage.
fftwf_plan stft_plan() {
  static const FftPlan plan = [] {
    std::lock_guard guard(fftw_planner_lock());
    std::vector<float> in(N_FFT);
    std::vector<fftwf_complex> out(N_FREQ_BINS);
    // FFTW_ESTIMATE plans without running trial transforms. The two buffers serve only this call:
    // each execution passes its own arrays, so the plan may outlive them.
    fftwf_plan p = fftwf_plan_dft_r2c_1d(N_FFT, in.data(), out.data(), FFTW_ESTIMATE | FFTW_UNALIGNED);
    if (!p) throw std::runtime_error("Cannot prepare the audio transform.");
    return FftPlan(p);
  }();
  return plan.get();
}

// librosa's Slaney mel scale: linear below 1 kHz (200/3 Hz per mel), logarithmic above.
constexpr double F_SP = 200.0 / 3.0;
constexpr double MIN_LOG_HZ = 1000.0;
constexpr double MIN_LOG_MEL = MIN_LOG_HZ / F_SP;
// From 1000 Hz (mel 15) upwards, 27 mels multiply the frequency by 6.4, so mel 42 is 6400 Hz.
const double LOG_STEP = std::log(6.4) / 27.0;

double hz_to_mel(double hz) { return hz >= MIN_LOG_HZ ? MIN_LOG_MEL + std::log(hz / MIN_LOG_HZ) / LOG_STEP : hz / F_SP; }
double mel_to_hz(double mel) { return mel >= MIN_LOG_MEL ? MIN_LOG_HZ * std::exp(LOG_STEP * (mel - MIN_LOG_MEL)) : F_SP * mel; }

// numpy's "reflect" padding index (mirror without repeating the edge), applied repeatedly when the pad is
// longer than the signal.
std::size_t reflect(std::ptrdiff_t i, std::ptrdiff_t n) {
  // A single sample would give a period of 0, and the modulo below would divide by it.
  if (n == 1) return 0;
  const std::ptrdiff_t period = 2 * (n - 1);
  i %= period;
  if (i < 0) i += period;
  // With n = 5 the period is 8: index -2 becomes 6 and mirrors to 2, and index 5 mirrors to 3.
  return static_cast<std::size_t>(i < n ? i : period - i);
}

// The nonzero span of each filter row, so the per-frame product skips the zeros.
struct SparseFilters {
  std::vector<float> weights;
  std::vector<int> first, last;  // [first, last) bins per mel row
};

SparseFilters sparse_filters(int n_mels) {
  // Braced initialisers run left to right, so mel_filters rejects a non-positive n_mels before the
  // other vectors are sized with it.
  SparseFilters f{mel_filters(n_mels), std::vector<int>(n_mels, 0), std::vector<int>(n_mels, 0)};
  for (int m = 0; m < n_mels; ++m) {
    const float* row = f.weights.data() + static_cast<std::size_t>(m) * N_FREQ_BINS;
    int lo = 0, hi = N_FREQ_BINS;
    while (lo < hi && row[lo] == 0.0f) ++lo;
    while (hi > lo && row[hi - 1] == 0.0f) --hi;
    // An all-zero row ends with lo equal to hi, an empty span that adds nothing to the sum.
    f.first[m] = lo;
    f.last[m] = hi;
  }
  return f;
}

}  // namespace

std::mutex& fftw_planner_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<float> mel_filters(int n_mels) {
  if (n_mels <= 0) throw std::invalid_argument("The number of mel bins must be positive.");
  const double sample_rate = SAMPLE_RATE_HZ;
  std::vector<double> fft_freqs(N_FREQ_BINS);
  for (int k = 0; k < N_FREQ_BINS; ++k) fft_freqs[k] = k * (sample_rate / 2) / (N_FREQ_BINS - 1);
  const double max_mel = hz_to_mel(sample_rate / 2);
  std::vector<double> mel_f(n_mels + 2);
  // Filter m rises from edge m to edge m + 1 and falls to edge m + 2, hence two more edges than
  // filters, evenly spaced in mels.
  for (int i = 0; i < n_mels + 2; ++i) mel_f[i] = mel_to_hz(max_mel * i / (n_mels + 1));

  std::vector<float> weights(static_cast<std::size_t>(n_mels) * N_FREQ_BINS);
  for (int m = 0; m < n_mels; ++m) {
    const double lower_width = mel_f[m + 1] - mel_f[m];
    const double upper_width = mel_f[m + 2] - mel_f[m + 1];
    // Scales each triangle to unit area over Hz, so wide high filters do not outweigh narrow low
    // ones. With edges 0, 40 and 80 Hz, a bin at 20 Hz gets min(0.5, 1.5) * 2 / 80 = 0.0125.
    const double enorm = 2.0 / (mel_f[m + 2] - mel_f[m]);
    for (int k = 0; k < N_FREQ_BINS; ++k) {
      const double lower = -(mel_f[m] - fft_freqs[k]) / lower_width;
      const double upper = (mel_f[m + 2] - fft_freqs[k]) / upper_width;
      weights[static_cast<std::size_t>(m) * N_FREQ_BINS + k] =
          static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
    }
  }
  return weights;
}

namespace {
// Dividing by N_FFT rather than N_FFT - 1 makes this the periodic Hann window: it starts at 0, and
// the matching 0 at the end falls just outside.
const std::vector<float>& hann_window() {
  static const std::vector<float> hann = [] {
    std::vector<float> w(N_FFT);
    for (int n = 0; n < N_FFT; ++n)
      w[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / N_FFT));
    return w;
  }();
  return hann;
}
}  // namespace

// The half-open range of real samples that the frames read, each frame being centred on its index
// times the hop. Frames 10 and 11 need samples 1400 to 1960. Frame 0 starts at -200, which mirrors
// to sample 200, so the end must be at least 201. Frames wholly past the signal give an empty
// range.
SampleRange frames_reach(int first, int count, std::int64_t total) {
  constexpr std::int64_t HALF = N_FFT / 2;
  if (count <= 0) return {0, 0};
  SampleRange range{std::max<std::int64_t>(0, std::int64_t{first} * HOP_LENGTH - HALF),
                    std::int64_t{first + count - 1} * HOP_LENGTH + HALF};
  // Frames before the signal's start mirror its first HALF samples.
  if (range.begin == 0) range.end = std::max(range.end, HALF + 1);
  range.end = std::min(range.end, total);
  range.begin = std::min(range.begin, range.end);
  return range;
}

LogMelFrames::LogMelFrames(int n_mels) : _n_mels(n_mels) {
  SparseFilters f = sparse_filters(n_mels);
  _weights = std::move(f.weights);
  _first = std::move(f.first);
  _last = std::move(f.last);
}

// `samples` may be just a part of the signal: `offset` is the position of its first sample and
// `total` the full length, so padding falls where it would for the whole. The part must hold every
// sample the frames read, mirrored ones included. Output is one row per mel, `stride` floats
// apart; with no frames the result is -infinity.
float LogMelFrames::compute(std::span<const float> samples, std::int64_t offset, std::int64_t total, int first,
                            int count, float* out, std::size_t stride) const {
  const std::vector<float>& hann = hann_window();
  const fftwf_plan plan = stft_plan();
  // faster-whisper appends 160 zero samples before the centred STFT.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(total) + HOP_LENGTH;
  auto padded_sample = [&](std::ptrdiff_t i) -> float {
    const std::size_t j = reflect(i, n);
    return static_cast<std::int64_t>(j) < total ? samples[static_cast<std::size_t>(static_cast<std::int64_t>(j) - offset)] : 0.0f;
  };
  std::vector<float> frame(N_FFT);
  std::vector<fftwf_complex> spectrum(N_FREQ_BINS);
  std::vector<float> power(N_FREQ_BINS);
  float largest = -std::numeric_limits<float>::infinity();
  constexpr std::ptrdiff_t HALF = N_FFT / 2;
  for (int c = 0; c < count; ++c) {
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(first + c) * HOP_LENGTH - HALF;
    // Frames wholly inside the signal skip the per-sample mirroring.
    if (start >= 0 && start + N_FFT <= static_cast<std::ptrdiff_t>(total)) {
      const float* at = samples.data() + (start - offset);
      for (int i = 0; i < N_FFT; ++i) frame[i] = at[i] * hann[i];
    } else {
      for (int i = 0; i < N_FFT; ++i) frame[i] = padded_sample(start + i) * hann[i];
    }
    fftwf_execute_dft_r2c(plan, frame.data(), spectrum.data());
    for (int k = 0; k < N_FREQ_BINS; ++k) power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    for (int m = 0; m < _n_mels; ++m) {
      const float* row = _weights.data() + static_cast<std::size_t>(m) * N_FREQ_BINS;
      float sum = 0.0f;
      for (int k = _first[m]; k < _last[m]; ++k) sum += row[k] * power[k];
      // The floor keeps silence finite: an empty sum becomes -10 instead of -infinity.
      const float value = std::log10(std::max(sum, 1e-10f));
      out[static_cast<std::size_t>(m) * stride + c] = value;
      largest = std::max(largest, value);
    }
  }
  return largest;
}

LogMel log_mel_spectrogram(std::span<const float> pcm, int n_mels) {
  const LogMelFrames frames_of(n_mels);
  const int frames = frame_count(static_cast<std::int64_t>(pcm.size()));
  LogMel mel{n_mels, frames, std::vector<float>(static_cast<std::size_t>(n_mels) * frames)};
  const float largest = frames_of.compute(pcm, 0, static_cast<std::int64_t>(pcm.size()), 0, frames, mel.values.data(),
                                          static_cast<std::size_t>(frames));
  for (float& v : mel.values) v = scaled_log_mel(v, largest);
  return mel;
}

std::vector<float> mel_window(const LogMel& mel, int start, int count) {
  std::vector<float> window(static_cast<std::size_t>(mel.n_mels) * WINDOW_FRAMES, 0.0f);
  // Clamping start first keeps mel.frames - start from going negative; columns past the copied
  // count stay 0.
  start = std::clamp(start, 0, mel.frames);
  count = std::clamp(count, 0, std::min(WINDOW_FRAMES, mel.frames - start));
  for (int m = 0; m < mel.n_mels; ++m) {
    const float* src = mel.values.data() + static_cast<std::size_t>(m) * mel.frames + start;
    std::copy(src, src + count, window.data() + static_cast<std::size_t>(m) * WINDOW_FRAMES);
  }
  return window;
}

}  // namespace qvlf::asr

namespace qvlf::asr {

// Takes in only frames not yet folded, so overlapping windows are cheap. With 100 folded, a block
// of 50 from frame 80 is read from column 20 and leaves 130 folded. A block starting beyond the
// folded count would mark the gap as done unseen, so callers must fill it first.
void RunningLoudest::fold(const float* raw, std::size_t stride, int n_mels, int first, int count) {
  const int from = std::max(first, _folded);
  for (int m = 0; m < n_mels; ++m) {
    const float* row = raw + static_cast<std::size_t>(m) * stride;
    for (int c = from - first; c < count; ++c) _value = std::max(_value, row[c]);
  }
  _folded = std::max(_folded, first + count);
}

std::vector<float> clamped_window(int n_mels, int start, int count, std::optional<int> frames, RunningLoudest& level,
                                  const RawFrames& raw_frames) {
  std::vector<float> out(static_cast<std::size_t>(n_mels) * WINDOW_FRAMES, 0.0f);
  // Frames between those folded in and the window (a window starts at or before the last one's end, so only a
  // caller that skips ahead meets this).
  std::vector<float> extra;
  const auto fold_alone = [&](int first, int n) {
    extra.assign(static_cast<std::size_t>(n_mels) * static_cast<std::size_t>(n), 0.0f);
    raw_frames(first, n, extra.data(), static_cast<std::size_t>(n));
    level.fold(extra.data(), static_cast<std::size_t>(n), n_mels, first, n);
  };
  if (level.folded() < start) fold_alone(level.folded(), start - level.folded());
  if (count > 0) {
    raw_frames(start, count, out.data(), WINDOW_FRAMES);
    level.fold(out.data(), WINDOW_FRAMES, n_mels, start, count);
  }
  // When the window reaches the last frame but one, the remainder is folded too, so the final
  // level covers the whole signal. With 1000 frames and a window ending at 999, frame 999 is
  // computed for its level alone.
  if (frames && start + count >= *frames - 1 && level.folded() < *frames)
    fold_alone(level.folded(), *frames - level.folded());
  // Read only after every fold, since the level must include this window's own frames before they
  // are scaled in place.
  const float largest = level.value();
  for (int m = 0; m < n_mels; ++m) {
    float* row = out.data() + static_cast<std::size_t>(m) * WINDOW_FRAMES;
    for (int c = 0; c < count; ++c) row[c] = scaled_log_mel(row[c], largest);
  }
  return out;
}

}  // namespace qvlf::asr
