// Log-mel features and the decoder's per-step logit work, the parts of transcription outside the network.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "asr/decoding.h"
#include "asr/features.h"

namespace {

// The generator is seeded with a constant, so each run measures the same samples. At 16000 samples
// a second, 30 seconds gives 480,000 floats.
std::vector<float> speechlike(double seconds) {
  std::vector<float> pcm(static_cast<std::size_t>(seconds * 16000));
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  // The fast sine is a tone of about 178 Hz (0.07 * 16000 / 2π); the slow one swells and fades it
  // about once a second, so loud and quiet stretches alternate above the noise.
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = 0.3f * std::sin(0.07f * i) * std::sin(0.0004f * i) + noise(rng);
  return pcm;
}

void BM_log_mel_30s(benchmark::State& state) {
  const std::vector<float> pcm = speechlike(30);
  for (auto _ : state) benchmark::DoNotOptimize(qvlf::asr::log_mel_spectrogram(pcm, 80));
  // kIsRate divides the total by the measured time: 10 iterations in 2 s would report 300 / 2 =
  // 150 seconds of audio per second.
  state.counters["audio_s_per_s"] = benchmark::Counter(30.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_log_mel_30s)->Unit(benchmark::kMillisecond);

void BM_log_mel_10min(benchmark::State& state) {
  const std::vector<float> pcm = speechlike(600);
  for (auto _ : state) benchmark::DoNotOptimize(qvlf::asr::log_mel_spectrogram(pcm, 80));
  state.counters["audio_s_per_s"] = benchmark::Counter(600.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_log_mel_10min)->Unit(benchmark::kMillisecond);

// One decoding step's rules on a multilingual-size row after some text: what every beam pays per token.
void BM_logit_rules_step(benchmark::State& state) {
  constexpr int V = 51865, T0 = 50364;
  std::vector<float> row(V);
  std::mt19937 rng(5);
  std::normal_distribution<float> logit(0.0f, 3.0f);
  for (float& v : row) v = logit(rng);
  qvlf::asr::TokenRules rules;
  rules.eot = 50257;
  rules.no_timestamps = 50363;
  rules.timestamp_begin = T0;
  // Gives 89 suppressed ids, 500 to 44500, all below eot and the timestamps.
  for (int id = 1; id < 90; ++id) rules.suppress.push_back(id * 500);
  const std::vector<int> sampled = {T0, 400, 500, 600};
  std::vector<float> work(V);
  for (auto _ : state) {
    // Each iteration starts again from the untouched row, so no pass sees the -result of an
    // earlier one. The sizes match, so the copy reuses work's storage, but its time is part of the
    // figure.
    work = row;
    qvlf::asr::apply_logit_rules(work, sampled, rules);
    benchmark::DoNotOptimize(work.data());
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_logit_rules_step)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
