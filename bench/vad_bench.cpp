// Voice-activity filtering: network time per minute (the Time column) of 16 kHz audio (the cost before any decoding starts), the
// chunk rules over a minute's probabilities, and loading the weights.
//
//   cmake -S . -B build-bench -G Ninja -DQVLF_BUILD_BENCH=ON -DQVLF_BUILD_UI=OFF
//   scripts/fetch_vad.sh && ninja -C build-bench vad_bench && build-bench/bench/vad_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "asr/vad.h"

namespace {

using namespace qvlf::asr;

constexpr int RATE = 16'000;
constexpr double MINUTE_S = 60.0;

std::filesystem::path weights() { return std::filesystem::path(QVLF_SOURCE_DIR) / "third_party/silero/silero_vad.onnx"; }

// A minute of a voiced buzz in quiet noise; the network's cost does not depend on what it hears.
std::vector<float> minute_of_audio() {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> pcm(static_cast<std::size_t>(MINUTE_S * RATE));
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / RATE;
    const double on = std::fmod(t, 4.0) < 2.5 ? 1.0 : 0.0;  // 2.5 s of buzz, 1.5 s of pause
    pcm[i] = static_cast<float>(on * 0.2 * (std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 420 * t))) + noise(rng);
  }
  return pcm;
}

void BM_vad_probabilities_1min(benchmark::State& state) {
  const auto vad = SileroVad::load(weights());
  const std::vector<float> pcm = minute_of_audio();
  for (auto _ : state) benchmark::DoNotOptimize(vad->speech_probabilities(pcm));
  state.counters["audio_s_per_s"] = benchmark::Counter(MINUTE_S * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_vad_probabilities_1min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_vad_spans_1min(benchmark::State& state) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> p(0.0f, 1.0f);
  std::vector<float> probabilities(static_cast<std::size_t>(MINUTE_S * RATE) / VAD_WINDOW_SAMPLES + 1);
  for (float& x : probabilities) x = p(rng);
  VadOptions options;
  options.min_silence_duration_ms = 700;
  for (auto _ : state)
    benchmark::DoNotOptimize(speech_spans(probabilities, static_cast<std::int64_t>(MINUTE_S * RATE), options));
}
BENCHMARK(BM_vad_spans_1min)->Unit(benchmark::kMicrosecond);

void BM_vad_load(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SileroVad::load(weights()));
}
BENCHMARK(BM_vad_load)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
