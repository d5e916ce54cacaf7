#include "asr/vad.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "asr/audio.h"
#include "asr/network/kernels.h"
#include "asr/onnx_file.h"
#include "base/errors.h"

namespace qvlf::asr {
namespace {

constexpr int SAMPLES_PER_MS = SAMPLE_RATE_HZ / 1000;
constexpr int STFT_BINS = 129;          // 256-point DFT, real input
constexpr int STFT_SIZE = 256;
constexpr int HIDDEN = 128;             // LSTM width
constexpr std::int64_t LONG_PAUSE_SAMPLES = 1568;  // 98 ms: a pause worth remembering as a split point
constexpr std::size_t BLOCK_WINDOWS = 256;          // windows whose encoder runs as one set of matrix products

float dot(const float* a, const float* b, int n) {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (int i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Conv1d with ReLU over a few frames, weight [out][in][kernel]; stride and padding come from the file's Conv node.
struct Conv {
  int in = 0, out = 0, kernel = 0, stride = 1, pad = 0;
  std::vector<float> weight;  // `model.encoder.N.reparam_conv.weight`, one output channel per row
  std::vector<float> bias;    // `model.encoder.N.reparam_conv.bias`

  int frames_out(int frames_in) const { return (frames_in + 2 * pad - kernel) / stride + 1; }

  // x: `windows` blocks of [frames_in][in] -> y: [windows][frames_out][out], as one product over all windows.
  void run(const float* x, int windows, int frames_in, std::vector<float>& y, std::vector<float>& column) const {
    const int n_out = frames_out(frames_in);
    const int row = in * kernel;
    const int rows = windows * n_out;
    column.resize(static_cast<std::size_t>(rows) * row);
    for (int w = 0; w < windows; ++w)
      for (int t = 0; t < n_out; ++t) {
        float* col = &column[static_cast<std::size_t>(w * n_out + t) * row];
        for (int k = 0; k < kernel; ++k) {
          const int src = t * stride + k - pad;
          const bool inside = src >= 0 && src < frames_in;
          const float* from = x + (static_cast<std::size_t>(w) * frames_in + (inside ? src : 0)) * in;
          for (int c = 0; c < in; ++c) col[c * kernel + k] = inside ? from[c] : 0.0f;
        }
      }
    y.resize(static_cast<std::size_t>(rows) * out);
    kernels::sgemm_nt(rows, out, row, 1.0f, column.data(), row, weight.data(), row, y.data(), out);
    for (int r = 0; r < rows; ++r) {
      float* v = &y[static_cast<std::size_t>(r) * out];
#pragma omp simd
      for (int o = 0; o < out; ++o) v[o] = std::max(0.0f, v[o] + bias[static_cast<std::size_t>(o)]);
    }
  }
};

std::int64_t only_int(const OnnxNode& node, const char* name, std::int64_t fallback, const std::string& source) {
  const auto it = node.ints.find(name);
  if (it == node.ints.end()) return fallback;
  // One-dimensional convolutions carry one stride and one pad per side, the same on both.
  const std::vector<std::int64_t>& v = it->second;
  if (v.empty() || !std::all_of(v.begin(), v.end(), [&](std::int64_t x) { return x == v.front(); }))
    throw FormatError("The voice-activity model " + source + " has a " + node.op_type + " node (" + node.name +
                      ") with uneven " + name + ".");
  return v.front();
}

const OnnxNode& conv_node(const OnnxFile& file, const std::string& weight) {
  const OnnxNode* node = file.node_reading("Conv", weight);
  if (!node)
    throw FormatError("The voice-activity model " + file.source() + " has no convolution over " + weight + ".");
  if (only_int(*node, "group", 1, file.source()) != 1 || only_int(*node, "dilations", 1, file.source()) != 1)
    throw FormatError("The voice-activity model " + file.source() + " has a grouped or dilated convolution over " +
                      weight + ".");
  return *node;
}

Conv read_conv(const OnnxFile& file, int index, int in, int out) {
  const std::string prefix = "model.encoder." + std::to_string(index) + ".reparam_conv.";
  Conv conv;
  conv.in = in;
  conv.out = out;
  conv.kernel = 3;
  conv.weight = file.tensor(prefix + "weight", {out, in, 3}).values;
  conv.bias = file.tensor(prefix + "bias", {out}).values;
  const OnnxNode& node = conv_node(file, prefix + "weight");
  conv.stride = static_cast<int>(only_int(node, "strides", 1, file.source()));
  conv.pad = static_cast<int>(only_int(node, "pads", 0, file.source()));
  if (conv.stride < 1 || conv.stride > 4 || conv.pad < 0 || conv.pad > 2)
    throw FormatError("The voice-activity model " + file.source() + " has a convolution over " + prefix +
                      "weight with a stride or padding this network does not use.");
  return conv;
}

}  // namespace

struct SileroVad::Impl {
  // Fixed after load
  std::vector<float> basis;  // `model.stft.forward_basis_buffer` [258][256]: cosine rows, then negated sine rows
  int hop = 128;             // the STFT convolution's stride
  Conv convs[4];
  std::vector<float> w_ih, w_hh, bias;  // `model.decoder.rnn.*`, PyTorch gate order i, f, g, o; bias = b_ih + b_hh
  std::vector<float> out_weight;        // `model.decoder.decoder.2.weight` [128]
  float out_bias = 0;                   // `model.decoder.decoder.2.bias`

  // Scratch and LSTM state of one call.
  struct Run {
    std::vector<float> frames, spectrum, a, b, column, gates;
    std::vector<float> h = std::vector<float>(HIDDEN, 0.0f), c = std::vector<float>(HIDDEN, 0.0f);
  };

  // Rows of 64 context samples and 512 new ones -> one probability each. The encoder has no state, so it runs
  // as matrix products over all rows at once; only the LSTM goes window by window.
  void run_windows(const float* inputs, int windows, float* probabilities, Run& r) const {
    constexpr int n = VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES;
    // Reflect padding on the right only, as the graph's Pad node does; the frames then fit exactly.
    constexpr int padded = n + VAD_CONTEXT_SAMPLES;
    const int frames = (padded - STFT_SIZE) / hop + 1;
    r.frames.resize(static_cast<std::size_t>(windows) * frames * STFT_SIZE);
    for (int w = 0; w < windows; ++w) {
      const float* x = inputs + static_cast<std::size_t>(w) * n;
      for (int f = 0; f < frames; ++f) {
        float* frame = &r.frames[(static_cast<std::size_t>(w) * frames + f) * STFT_SIZE];
        for (int j = 0; j < STFT_SIZE; ++j) {
          const int at = f * hop + j;
          frame[j] = at < n ? x[at] : x[2 * (n - 1) - at];
        }
      }
    }
    const int rows = windows * frames;
    r.spectrum.resize(static_cast<std::size_t>(rows) * 2 * STFT_BINS);
    kernels::sgemm_nt(rows, 2 * STFT_BINS, STFT_SIZE, 1.0f, r.frames.data(), STFT_SIZE, basis.data(), STFT_SIZE,
                      r.spectrum.data(), 2 * STFT_BINS);
    // Magnitudes in place: the first STFT_BINS of each row become |re + i im|.
    for (int row = 0; row < rows; ++row) {
      float* v = &r.spectrum[static_cast<std::size_t>(row) * 2 * STFT_BINS];
      for (int k = 0; k < STFT_BINS; ++k) v[k] = std::sqrt(v[k] * v[k] + v[k + STFT_BINS] * v[k + STFT_BINS]);
    }
    // Compact to [rows][STFT_BINS] for the first convolution.
    for (int row = 1; row < rows; ++row)
      std::copy_n(&r.spectrum[static_cast<std::size_t>(row) * 2 * STFT_BINS], STFT_BINS,
                  &r.spectrum[static_cast<std::size_t>(row) * STFT_BINS]);
    const float* x = r.spectrum.data();
    int t = frames;
    std::vector<float>* buffers[2] = {&r.a, &r.b};
    for (int i = 0; i < 4; ++i) {
      std::vector<float>& y = *buffers[i % 2];
      convs[i].run(x, windows, t, y, r.column);
      t = convs[i].frames_out(t);
      x = y.data();
    }
    // The encoder ends in one frame of HIDDEN features per window (the graph squeezes that axis). Input
    // projections for all windows at once, then the recurrence.
    r.gates.resize(static_cast<std::size_t>(windows) * 4 * HIDDEN);
    kernels::sgemm_nt(windows, 4 * HIDDEN, HIDDEN, 1.0f, x, HIDDEN, w_ih.data(), HIDDEN, r.gates.data(), 4 * HIDDEN);
    for (int w = 0; w < windows; ++w) {
      float* g = &r.gates[static_cast<std::size_t>(w) * 4 * HIDDEN];
      for (int j = 0; j < 4 * HIDDEN; ++j)
        g[j] += bias[static_cast<std::size_t>(j)] + dot(&w_hh[static_cast<std::size_t>(j) * HIDDEN], r.h.data(), HIDDEN);
      float logit = out_bias;
      for (int j = 0; j < HIDDEN; ++j) {
        const auto jj = static_cast<std::size_t>(j);
        const float in_gate = sigmoid(g[j]);
        const float forget = sigmoid(g[HIDDEN + j]);
        const float cell = std::tanh(g[2 * HIDDEN + j]);
        const float out_gate = sigmoid(g[3 * HIDDEN + j]);
        r.c[jj] = forget * r.c[jj] + in_gate * cell;
        r.h[jj] = out_gate * std::tanh(r.c[jj]);
        logit += out_weight[jj] * std::max(0.0f, r.h[jj]);
      }
      probabilities[w] = sigmoid(logit);
    }
  }
};

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
SileroVad::~SileroVad() = default;

std::shared_ptr<const SileroVad> SileroVad::load(const std::filesystem::path& onnx_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(onnx_path, ec))
    throw NotFoundError("The voice-activity model is missing: " + onnx_path.string());
  const OnnxFile file = OnnxFile::load(onnx_path);
  auto impl = std::make_unique<Impl>();
  impl->basis = file.tensor("model.stft.forward_basis_buffer", {2 * STFT_BINS, 1, STFT_SIZE}).values;
  const OnnxNode& stft = conv_node(file, "model.stft.forward_basis_buffer");
  impl->hop = static_cast<int>(only_int(stft, "strides", 1, file.source()));
  const OnnxNode* pad = file.node_reading("Pad", "input");
  const bool reflect = pad && pad->strings.count("mode") && pad->strings.at("mode") == "reflect";
  if (!reflect || impl->hop != 128)
    throw FormatError("The voice-activity model " + file.source() +
                      " is not the 16 kHz Silero VAD graph: its front end differs.");
  impl->convs[0] = read_conv(file, 0, STFT_BINS, 128);
  impl->convs[1] = read_conv(file, 1, 128, 64);
  impl->convs[2] = read_conv(file, 2, 64, 64);
  impl->convs[3] = read_conv(file, 3, 64, HIDDEN);
  int frames = (VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES + VAD_CONTEXT_SAMPLES - STFT_SIZE) / impl->hop + 1;
  for (const Conv& conv : impl->convs) frames = conv.frames_out(frames);
  if (frames != 1)
    throw FormatError("The voice-activity model " + file.source() +
                      " is not the 16 kHz Silero VAD graph: its encoder does not end in one frame.");
  impl->w_ih = file.tensor("model.decoder.rnn.weight_ih", {4 * HIDDEN, HIDDEN}).values;
  impl->w_hh = file.tensor("model.decoder.rnn.weight_hh", {4 * HIDDEN, HIDDEN}).values;
  impl->bias = file.tensor("model.decoder.rnn.bias_ih", {4 * HIDDEN}).values;
  const std::vector<float>& bias_hh = file.tensor("model.decoder.rnn.bias_hh", {4 * HIDDEN}).values;
  for (std::size_t i = 0; i < impl->bias.size(); ++i) impl->bias[i] += bias_hh[i];
  impl->out_weight = file.tensor("model.decoder.decoder.2.weight", {1, HIDDEN, 1}).values;
  impl->out_bias = file.tensor("model.decoder.decoder.2.bias", {1}).values[0];
  return std::make_shared<const SileroVad>(std::move(impl));
}

struct SpeechProbabilityStream::State {
  SileroVad::Impl::Run run;
  std::vector<float> inputs = std::vector<float>(BLOCK_WINDOWS * (VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES));
  std::size_t rows = 0;  // windows waiting in `inputs`
  // The previous window's last 64 samples (zeros before the recording), then samples not yet in a window.
  std::vector<float> carry = std::vector<float>(VAD_CONTEXT_SAMPLES, 0.0f);

  void run_rows(const SileroVad::Impl& vad, std::vector<float>& probabilities) {
    const std::size_t first = probabilities.size();
    probabilities.resize(first + rows);
    vad.run_windows(inputs.data(), static_cast<int>(rows), &probabilities[first], run);
    rows = 0;
  }
};

SpeechProbabilityStream::SpeechProbabilityStream(std::shared_ptr<const SileroVad> vad)
    : _vad(std::move(vad)), _state(std::make_unique<State>()) {}
SpeechProbabilityStream::~SpeechProbabilityStream() = default;

void SpeechProbabilityStream::push(std::span<const float> pcm, std::vector<float>& probabilities) {
  constexpr std::size_t n = VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES;
  State& s = *_state;
  s.carry.insert(s.carry.end(), pcm.begin(), pcm.end());
  std::size_t used = 0;
  // A whole window is never the last one (the recording's end always leaves a padded window after it), and the
  // batches start where the whole-recording call starts them, so every product sees the same rows.
  while (s.carry.size() - used >= n) {
    std::copy_n(s.carry.begin() + static_cast<std::ptrdiff_t>(used), n, s.inputs.begin() + static_cast<std::ptrdiff_t>(s.rows * n));
    used += VAD_WINDOW_SAMPLES;
    if (++s.rows == BLOCK_WINDOWS) s.run_rows(_vad->impl(), probabilities);
  }
  s.carry.erase(s.carry.begin(), s.carry.begin() + static_cast<std::ptrdiff_t>(used));
}

void SpeechProbabilityStream::finish(std::vector<float>& probabilities) {
  constexpr std::size_t n = VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES;
  State& s = *_state;
  float* row = &s.inputs[s.rows * n];
  std::fill(row, row + n, 0.0f);
  std::copy(s.carry.begin(), s.carry.end(), row);
  // faster-whisper zeroes the last 64 samples of the final window (a write through a numpy view); kept so the
  // final probability matches it.
  std::fill(row + n - VAD_CONTEXT_SAMPLES, row + n, 0.0f);
  ++s.rows;
  s.run_rows(_vad->impl(), probabilities);
  s.carry.assign(VAD_CONTEXT_SAMPLES, 0.0f);
}

std::vector<float> SileroVad::speech_probabilities(std::span<const float> pcm) const {
  // A stream over weights it does not own: this object outlives the call.
  SpeechProbabilityStream stream(std::shared_ptr<const SileroVad>(std::shared_ptr<const SileroVad>{}, this));
  std::vector<float> probabilities;
  probabilities.reserve(pcm.size() / VAD_WINDOW_SAMPLES + 1);
  stream.push(pcm, probabilities);
  stream.finish(probabilities);
  return probabilities;
}

namespace {
std::int64_t floor_half(std::int64_t x) { return x >= 0 ? x / 2 : -((-x + 1) / 2); }
}  // namespace

SpeechSpanStream::SpeechSpanStream(const VadOptions& options)
    : _threshold(options.threshold),
      _neg_threshold(options.neg_threshold.value_or(std::max(options.threshold - 0.15f, 0.01f))),
      _min_speech(std::int64_t{SAMPLES_PER_MS} * options.min_speech_duration_ms),
      _pad(std::int64_t{SAMPLES_PER_MS} * options.speech_pad_ms),
      _min_silence(std::int64_t{SAMPLES_PER_MS} * options.min_silence_duration_ms),
      _max_speech(SAMPLE_RATE_HZ * options.max_speech_duration_s - VAD_WINDOW_SAMPLES - 2.0 * static_cast<double>(_pad)),
      _unbounded(std::isinf(options.max_speech_duration_s)) {}

void SpeechSpanStream::close_raw(SpeechSpan span) { _raw.push_back(span); }

void SpeechSpanStream::push(std::span<const float> probabilities, std::int64_t length) {
  for (const float p : probabilities) {
    const std::int64_t pos = _index++ * VAD_WINDOW_SAMPLES;
    if (p >= _threshold && _temp_end) {
      _temp_end = 0;
      if (_next_start < _prev_end) _next_start = pos;
    }
    if (p >= _threshold && !_triggered) {
      _triggered = true;
      _open = true;
      _current.start = pos;
      continue;
    }
    if (_triggered && static_cast<double>(pos - _current.start) > _max_speech) {
      if (_prev_end) {
        // Split at the last long pause; speech resumed after it, or the chunk stays closed.
        close_raw({_current.start, _prev_end});
        _open = false;
        if (_next_start < _prev_end) {
          _triggered = false;
        } else {
          _current.start = _next_start;
          _open = true;
        }
        _temp_end = _prev_end = _next_start = 0;
      } else {
        close_raw({_current.start, pos});
        _open = false;
        _temp_end = _prev_end = _next_start = 0;
        _triggered = false;
        continue;
      }
    }
    if (p < _neg_threshold && _triggered) {
      if (!_temp_end) _temp_end = pos;
      if (pos - _temp_end > LONG_PAUSE_SAMPLES) _prev_end = _temp_end;
      if (pos - _temp_end < _min_silence) continue;
      if (_temp_end - _current.start > _min_speech) close_raw({_current.start, _temp_end});
      _open = false;
      _temp_end = _prev_end = _next_start = 0;
      _triggered = false;
    }
  }
  release(length, false);
}

void SpeechSpanStream::finish(std::int64_t length) {
  if (_open && length - _current.start > _min_speech) close_raw({_current.start, length});
  _open = _triggered = false;
  _ended = true;
  release(length, true);
}

void SpeechSpanStream::release(std::int64_t length, bool ended) {
  _length = length;
  // An open chunk without a minimum length is sure to be kept: its start is the next span's. Otherwise the
  // earliest a chunk not yet closed can start is the open chunk's start, or the next window to be read.
  const bool open_kept = _open && _min_speech == 0;
  const std::int64_t later_start = _open ? _current.start : _index * VAD_WINDOW_SAMPLES;
  while (!_raw.empty()) {
    SpeechSpan span = _raw.front();
    const bool has_next = _raw.size() > 1 || open_kept;
    const std::int64_t following = _raw.size() > 1 ? _raw[1].start : later_start;
    std::int64_t end = 0, shift = 0;
    if (has_next && following - span.end < 2 * _pad) {
      end = span.end + floor_half(following - span.end);
      shift = floor_half(following - span.end);
    } else if (has_next || ended || (following - span.end >= 2 * _pad && length >= span.end + _pad)) {
      // Silence of at least two pads follows (or nothing does): each side gets a whole pad.
      end = std::min(length, span.end + _pad);
      shift = _pad;
    } else {
      break;  // the next chunk may still start close enough to share the silence
    }
    span.start = padded_start(span.start);
    span.end = end;
    _first = false;
    _start_shift = shift;
    _raw.pop_front();
    _ready.push_back(span);
    _released_speech += span.end - span.start;
  }
}

std::int64_t SpeechSpanStream::padded_start(std::int64_t raw_start) const {
  return std::max<std::int64_t>(0, raw_start - (_first ? _pad : _start_shift));
}

std::vector<SpeechSpan> SpeechSpanStream::take() { return std::exchange(_ready, {}); }

std::int64_t SpeechSpanStream::settled_speech() const {
  // A closed chunk waiting for its end pad keeps at least its unpadded end.
  if (!_raw.empty()) return _released_speech + (_raw.front().end - padded_start(_raw.front().start));
  // An open chunk has a final start and keeps at least what it has heard (without a length limit it cannot be
  // cut before its last loud window).
  if (_open && !_ended && _unbounded) {
    const std::int64_t sure_end = std::min(_length, _temp_end ? _temp_end : _index * VAD_WINDOW_SAMPLES);
    if (sure_end - _current.start > _min_speech)
      return _released_speech + std::max<std::int64_t>(0, sure_end - padded_start(_current.start));
  }
  return _released_speech;
}

std::int64_t SpeechSpanStream::undecided_from() const {
  // A chunk opens at a window still to be read, or is the open one; padding moves a start back by at most a pad.
  std::int64_t from = _index * VAD_WINDOW_SAMPLES - _pad;
  if (_open && !_raw.empty()) from = std::min(from, _current.start - _pad);
  return std::max<std::int64_t>(0, from);
}

std::optional<std::int64_t> SpeechSpanStream::pending_start() const {
  if (!_raw.empty()) return padded_start(_raw.front().start);
  if (_open && !_ended) return padded_start(_current.start);
  return std::nullopt;
}

std::vector<SpeechSpan> speech_spans(std::span<const float> probabilities, std::int64_t length,
                                     const VadOptions& options) {
  SpeechSpanStream stream(options);
  stream.push(probabilities, length);
  stream.finish(length);
  return stream.take();
}

VoiceActivityStream::VoiceActivityStream(std::shared_ptr<const SileroVad> vad, const VadOptions& options)
    : _probabilities(std::move(vad)), _spans(options) {}

void VoiceActivityStream::push(std::span<const float> pcm) {
  _length += static_cast<std::int64_t>(pcm.size());
  _scratch.clear();
  _probabilities.push(pcm, _scratch);
  _spans.push(_scratch, _length);
}

void VoiceActivityStream::finish() {
  _scratch.clear();
  _probabilities.finish(_scratch);
  _spans.push(_scratch, _length);
  _spans.finish(_length);
}

SpeechMap detect_speech(std::shared_ptr<const SileroVad> vad, SampleReader& reader, const VadOptions& options) {
  VoiceActivityStream stream(std::move(vad), options);
  SpeechMap map;
  std::vector<float> block;
  while (reader.read(block)) {
    stream.push(block);
    for (const SpeechSpan& span : stream.take()) map.spans.push_back(span);
  }
  stream.finish();
  for (const SpeechSpan& span : stream.take()) map.spans.push_back(span);
  map.length = stream.length();
  return map;
}

std::vector<SpeechSpan> detect_speech(const SileroVad& vad, std::span<const float> pcm, const VadOptions& options) {
  return speech_spans(vad.speech_probabilities(pcm), static_cast<std::int64_t>(pcm.size()), options);
}

VoiceDetector voice_detector(std::shared_ptr<const SileroVad> vad, VadOptions options) {
  return [vad = std::move(vad), options](std::span<const float> pcm) { return detect_speech(*vad, pcm, options); };
}

std::filesystem::path default_vad_path() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) program = std::filesystem::current_path(ec);
  const std::filesystem::path candidates[] = {
      program.parent_path() / "share" / "quiverleaf-meeting-notes" / "vad",  // an installed package: bin -> share
      program.parent_path() / "vad",
      program / "vad",
  };
  for (const auto& folder : candidates)
    if (std::filesystem::is_regular_file(folder / "silero_vad.onnx", ec)) return folder / "silero_vad.onnx";
  return candidates[std::size(candidates) - 1] / "silero_vad.onnx";
}

}  // namespace qvlf::asr
