// The audio callback's cost per block, the recorder's memory over a long recording, and one device-list query.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "core/audio/devices.h"
#include "core/audio/echo_canceller.h"
#include "core/audio/record.h"
#include "core/audio/stream_mixer.h"
#include "support/temp_dir.h"

namespace {

using namespace qvlf;

struct FedByHand : AudioSource {
  struct Stream : InputStream {};
  void ready() override {}
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder&) override { return std::make_unique<Stream>(); }
};

std::vector<float> speech_like_block(std::size_t frames) {
  std::vector<float> block(frames);
  for (std::size_t i = 0; i < frames; ++i) block[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
  return block;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") { status >> value; return value; }
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

// Real file in the temporary folder; a fresh recording every 20,000 blocks keeps the file small.
void BM_callback_to_file(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const std::vector<float> block = speech_like_block(frames);
  testing::TempDir dir("qvlf-bench");
  Recorder recorder(SAMPLE_RATE, std::make_shared<FedByHand>());
  recorder.start(dir / "bench.wav");
  std::int64_t blocks = 0;
  for (auto _ : state) {
    recorder._on_audio(block.data(), frames, 1);
    if (++blocks % 20'000 == 0) {
      state.PauseTiming();
      recorder.stop();
      recorder.start(dir / "bench.wav");
      state.ResumeTiming();
    }
  }
  recorder.stop();
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(frames) * state.iterations() / SAMPLE_RATE, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_callback_to_file)->Arg(512)->Arg(1600);

// The same without the disk: conversion, level, lock and the system calls alone.
void BM_callback_to_dev_null(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const std::vector<float> block = speech_like_block(frames);
  Recorder recorder(SAMPLE_RATE, std::make_shared<FedByHand>());
  recorder.start("/dev/null");
  for (auto _ : state) recorder._on_audio(block.data(), frames, 1);
  recorder.stop();
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(frames) * state.iterations() / SAMPLE_RATE, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_callback_to_dev_null)->Arg(512)->Arg(1600);

// Resident memory after recording a given number of minutes in 1,600-frame blocks; it must not depend on it.
void BM_memory_after_recording(benchmark::State& state) {
  const std::int64_t minutes = state.range(0);
  const std::vector<float> block = speech_like_block(1600);
  long before = 0, after = 0;
  for (auto _ : state) {
    Recorder recorder(SAMPLE_RATE, std::make_shared<FedByHand>());
    recorder.start("/dev/null");
    before = rss_kib();
    const std::int64_t blocks = minutes * 60 * SAMPLE_RATE / 1600;
    for (std::int64_t i = 0; i < blocks; ++i) recorder._on_audio(block.data(), block.size(), 1);
    after = rss_kib();
    benchmark::DoNotOptimize(recorder.elapsed());
    recorder.stop();
  }
  state.counters["rss_before_KiB"] = static_cast<double>(before);
  state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
}
BENCHMARK(BM_memory_after_recording)->Arg(1)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

// The combined input's capture path for one 20 ms block: both sides' blocks into the mixer, the mix out and
// through the recorder's callback to the file, as the writer thread does it.
void BM_two_streams_mixed_per_block(benchmark::State& state) {
  constexpr std::size_t FRAMES = SAMPLE_RATE / 50;
  const std::vector<float> mic = speech_like_block(FRAMES);
  std::vector<float> computer = speech_like_block(FRAMES + 7);
  computer.erase(computer.begin(), computer.begin() + 7);
  testing::TempDir dir("qvlf-bench");
  Recorder recorder(SAMPLE_RATE, std::make_shared<FedByHand>());
  recorder.start(dir / "bench.wav");
  StreamMixer mixer(2, SAMPLE_RATE);
  std::vector<float> out(1024);
  std::int64_t blocks = 0;
  for (auto _ : state) {
    mixer.push(0, mic);
    mixer.push(1, computer);
    while (const std::size_t n = mixer.pull(out)) recorder._on_audio(out.data(), n, 1);
    if (++blocks % 20'000 == 0) {
      state.PauseTiming();
      recorder.stop();
      std::filesystem::remove(dir / "bench.wav");
      recorder.start(dir / "bench.wav");
      state.ResumeTiming();
    }
  }
  recorder.stop();
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(FRAMES) * state.iterations() / SAMPLE_RATE, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_two_streams_mixed_per_block)->Unit(benchmark::kMicrosecond);

// The combined input as it is recorded now, per 20 ms of audio: both sides into the mixer kept apart, the frames
// out, the microphone side through the echo canceller 10 ms at a time with the computer's sound as its reference,
// and both channels through the recorder's callback. The computer's side is a voice-like signal whose echo, 300 ms
// late and 10 dB down, the microphone hears beside a near voice. Reports the share of one core a second of audio
// takes and the slowest block: under 20 ms, the writer never falls behind and no block is lost.
void BM_two_streams_echo_cancelled_per_block(benchmark::State& state) {
  constexpr std::size_t FRAMES = SAMPLE_RATE / 50;
  constexpr std::size_t DELAY = SAMPLE_RATE * 3 / 10;
  const auto voice = [](std::size_t i, double pitch, double rate) {
    const double t = static_cast<double>(i) / SAMPLE_RATE;
    const double envelope = std::max(0.0, std::sin(2 * 3.14159265 * rate * t));
    double sample = 0;
    for (int h = 1; h <= 8; ++h) sample += std::sin(2 * 3.14159265 * pitch * h * t) / h;
    return static_cast<float>(0.2 * envelope * sample);
  };
  Recorder recorder(SAMPLE_RATE, std::make_shared<FedByHand>());
  recorder.start("/dev/null");
  StreamMixer mixer(2, SAMPLE_RATE, StreamMixer::Output::apart);
  EchoCanceller canceller(SAMPLE_RATE);
  const auto block = static_cast<std::size_t>(canceller.block_frames());
  std::vector<float> mic(FRAMES), computer(FRAMES), out(2 * 1024), near(block), far(block), cleaned(2 * block);
  std::size_t held = 0, at = 0;
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < FRAMES; ++i, ++at) {
      computer[i] = voice(at, 130, 2.1);
      mic[i] = (at >= DELAY ? 0.316f * voice(at - DELAY, 130, 2.1) : 0.0f) + voice(at, 210, 1.3);
    }
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    mixer.push(0, mic);
    mixer.push(1, computer);
    while (const std::size_t n = mixer.pull(out)) {
      for (std::size_t i = 0; i < n; ++i) {
        near[held] = out[2 * i];
        far[held] = out[2 * i + 1];
        if (++held < block) continue;
        canceller.process(near, far);
        for (std::size_t k = 0; k < block; ++k) {
          cleaned[2 * k] = near[k];
          cleaned[2 * k + 1] = far[k];
        }
        recorder._on_audio(cleaned.data(), block, 2);
        held = 0;
      }
    }
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  recorder.stop();
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(FRAMES) * state.iterations() / SAMPLE_RATE, benchmark::Counter::kIsRate);
  state.counters["worst_block_ms"] = worst * 1000;
}
BENCHMARK(BM_two_streams_echo_cancelled_per_block)->Unit(benchmark::kMicrosecond)->MinTime(10.0);

// Resident memory over a simulated hour of the combined input, the two clocks 100 ppm apart; it must stay flat.
void BM_memory_two_streams_an_hour(benchmark::State& state) {
  constexpr std::size_t FRAMES = SAMPLE_RATE / 50;
  const std::vector<float> block = speech_like_block(2 * FRAMES);
  long before = 0, after = 0;
  for (auto _ : state) {
    Recorder recorder(SAMPLE_RATE, std::make_shared<FedByHand>());
    recorder.start("/dev/null");
    StreamMixer mixer(2, SAMPLE_RATE);
    std::vector<float> out(1024);
    before = rss_kib();
    double fast_due = 0;
    std::int64_t fast_pushed = 0;
    for (std::int64_t i = 0; i < 3600 * 50; ++i) {
      fast_due += SAMPLE_RATE * 1.0001 / 50;
      const auto fast = static_cast<std::size_t>(fast_due - static_cast<double>(fast_pushed));
      fast_pushed += static_cast<std::int64_t>(fast);
      mixer.push(0, std::span(block.data(), fast));
      mixer.push(1, std::span(block.data(), FRAMES));
      while (const std::size_t n = mixer.pull(out)) recorder._on_audio(out.data(), n, 1);
    }
    after = rss_kib();
    benchmark::DoNotOptimize(recorder.elapsed());
    recorder.stop();
  }
  state.counters["rss_before_KiB"] = static_cast<double>(before);
  state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
}
BENCHMARK(BM_memory_two_streams_an_hour)->Iterations(1)->Unit(benchmark::kMillisecond);

// The window asks five times a second while idle.
void BM_input_devices(benchmark::State& state) {
  benchmark::DoNotOptimize(input_devices());  // the one-time library start stays out of the measurement
  std::size_t count = 0;
  for (auto _ : state) count = input_devices().size();
  state.counters["devices"] = static_cast<double>(count);
}
BENCHMARK(BM_input_devices)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
