#include "asr/vad.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "asr/network/kernels.h"
#include "asr/onnx_file.h"
#include "base/errors.h"

namespace qvlf::asr {
namespace {

constexpr int SAMPLE_RATE = 16'000;
constexpr int SAMPLES_PER_MS = SAMPLE_RATE / 1000;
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

std::vector<float> SileroVad::speech_probabilities(std::span<const float> pcm) const {
  constexpr std::size_t n = VAD_CONTEXT_SAMPLES + VAD_WINDOW_SAMPLES;
  // Zero padding to whole windows, a full window of it when the length is already a multiple.
  const std::size_t windows = pcm.size() / VAD_WINDOW_SAMPLES + 1;
  std::vector<float> probabilities(windows);
  // Blocks of windows, each row with the previous window's tail in front, so an hour is never copied whole.
  std::vector<float> inputs(BLOCK_WINDOWS * n);
  Impl::Run run;
  for (std::size_t first = 0; first < windows; first += BLOCK_WINDOWS) {
    const std::size_t count = std::min(BLOCK_WINDOWS, windows - first);
    for (std::size_t w = 0; w < count; ++w) {
      const std::size_t i = first + w;
      float* row = &inputs[w * n];
      // Samples [512 i - 64, 512 i + 512) of the recording, zeros outside it.
      const std::int64_t begin = static_cast<std::int64_t>(i * VAD_WINDOW_SAMPLES) - VAD_CONTEXT_SAMPLES;
      for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t at = begin + static_cast<std::int64_t>(j);
        row[j] = at >= 0 && at < static_cast<std::int64_t>(pcm.size()) ? pcm[static_cast<std::size_t>(at)] : 0.0f;
      }
      // faster-whisper zeroes the last 64 samples of the final window (a write through a numpy view); kept so the
      // final probability matches it.
      if (i + 1 == windows) std::fill(row + n - VAD_CONTEXT_SAMPLES, row + n, 0.0f);
    }
    _impl->run_windows(inputs.data(), static_cast<int>(count), &probabilities[first], run);
  }
  return probabilities;
}

std::vector<SpeechSpan> speech_spans(std::span<const float> probabilities, std::int64_t length,
                                     const VadOptions& options) {
  const float threshold = options.threshold;
  const float neg_threshold = options.neg_threshold.value_or(std::max(threshold - 0.15f, 0.01f));
  const std::int64_t min_speech = std::int64_t{SAMPLES_PER_MS} * options.min_speech_duration_ms;
  const std::int64_t pad = std::int64_t{SAMPLES_PER_MS} * options.speech_pad_ms;
  const std::int64_t min_silence = std::int64_t{SAMPLES_PER_MS} * options.min_silence_duration_ms;
  const double max_speech =
      SAMPLE_RATE * options.max_speech_duration_s - VAD_WINDOW_SAMPLES - 2.0 * static_cast<double>(pad);

  std::vector<SpeechSpan> spans;
  bool triggered = false;
  bool open = false;  // a chunk with a start and no end yet
  SpeechSpan current;
  // 0 means unset for these three, as in the reference loop.
  std::int64_t temp_end = 0, prev_end = 0, next_start = 0;
  auto reset = [&] { temp_end = prev_end = next_start = 0; };

  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    const std::int64_t pos = static_cast<std::int64_t>(i) * VAD_WINDOW_SAMPLES;
    if (p >= threshold && temp_end) {
      temp_end = 0;
      if (next_start < prev_end) next_start = pos;
    }
    if (p >= threshold && !triggered) {
      triggered = true;
      open = true;
      current.start = pos;
      continue;
    }
    if (triggered && static_cast<double>(pos - current.start) > max_speech) {
      if (prev_end) {
        // Split at the last long pause; speech resumed after it, or the chunk stays closed.
        spans.push_back({current.start, prev_end});
        open = false;
        if (next_start < prev_end) {
          triggered = false;
        } else {
          current.start = next_start;
          open = true;
        }
        reset();
      } else {
        spans.push_back({current.start, pos});
        open = false;
        reset();
        triggered = false;
        continue;
      }
    }
    if (p < neg_threshold && triggered) {
      if (!temp_end) temp_end = pos;
      if (pos - temp_end > LONG_PAUSE_SAMPLES) prev_end = temp_end;
      if (pos - temp_end < min_silence) continue;
      if (temp_end - current.start > min_speech) spans.push_back({current.start, temp_end});
      open = false;
      reset();
      triggered = false;
    }
  }
  if (open && length - current.start > min_speech) spans.push_back({current.start, length});

  const auto floor_half = [](std::int64_t x) { return x >= 0 ? x / 2 : -((-x + 1) / 2); };
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i == 0) spans[i].start = std::max<std::int64_t>(0, spans[i].start - pad);
    if (i + 1 < spans.size()) {
      const std::int64_t silence = spans[i + 1].start - spans[i].end;
      if (silence < 2 * pad) {
        spans[i].end += floor_half(silence);
        spans[i + 1].start = std::max<std::int64_t>(0, spans[i + 1].start - floor_half(silence));
      } else {
        spans[i].end = std::min(length, spans[i].end + pad);
        spans[i + 1].start = std::max<std::int64_t>(0, spans[i + 1].start - pad);
      }
    } else {
      spans[i].end = std::min(length, spans[i].end + pad);
    }
  }
  return spans;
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
