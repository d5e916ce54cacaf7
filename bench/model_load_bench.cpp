// Loading a Whisper model: float16 on disk to int8 (or float32) in memory, for the published base and small shapes.
// Counters: rss_MB = resident memory the loaded model adds; peak_MB = the most resident memory added while loading
// (the mapped file is counted while it is read); model_MB = bytes of converted weights and tensors.
//
// The full-size large-v3-turbo (32 + 4 layers of width 1280, 128 mels, 51866 tokens: 1.6 GB in float16) and
// large-v3 (32 + 32: 3.1 GB) are generated into a temporary folder in a child process (so the generator's buffers
// never count here), loaded once as int8, then run as a transcription runs them: one 30-s window encoded and a
// five-beam session reserved to the last text position and stepped. Their folders are removed afterwards. Counters
// (whole process, MB): load_peak_MB and transcribe_peak_MB = VmHWM after loading and after the window and steps;
// needed_MB = the figure loading refuses by (asr::memory_needed). A window of continuous speech decodes further
// than those few steps, and every beam's self-attention keys and values grow with it: window_peak_MB is VmHWM
// once the same window has gone on to a whole window's search (a previous window's 100 tokens as the prompt, then
// 100 steps of five beams), and window_steps_s the time those steps took. Check `df -h /tmp` first; they are off
// unless QVLF_BENCH_LARGE=1, since each takes minutes on two cores:
//
//   cmake -S . -B build -DQVLF_BUILD_BENCH=ON && ninja -C build model_load_bench
//   QVLF_BENCH_LARGE=1 build/bench/model_load_bench --benchmark_filter=large
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "asr/model_file.h"
#include "asr/network/whisper_network.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace {

namespace fs = std::filesystem;
using qvlf::asr::ComputeType;
using qvlf::asr::ModelFile;
using qvlf::testing::TempDir;
using qvlf::testing::WhisperModelShape;

// Generated once per shape for the whole run.
const fs::path& generated(const std::string& name, const WhisperModelShape& shape) {
  static std::map<std::string, std::unique_ptr<TempDir>> folders;
  auto& slot = folders[name];
  if (!slot) {
    slot = std::make_unique<TempDir>("qvlf-bench-model");
    qvlf::testing::write_whisper_model(slot->path(), shape);
  }
  return slot->path();
}

double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    if (key == field) {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU time of every thread of the process: on a shared machine wall time says more about the neighbours.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void BM_load(benchmark::State& state, WhisperModelShape shape, std::string name, ComputeType compute) {
  const fs::path& dir = generated(name, shape);
  double rss = 0, peak = 0, model = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Freed memory of the previous round goes back to the system, so the difference is this model's alone.
    ::malloc_trim(0);
    reset_peak();
    const double before = status_mb("VmRSS:");
    const double cpu_before = process_cpu_ms();
    state.ResumeTiming();
    auto loaded = ModelFile::load(dir, {compute});
    state.PauseTiming();
    cpu += process_cpu_ms() - cpu_before;
    rss = status_mb("VmRSS:") - before;
    peak = status_mb("VmHWM:") - before;
    model = static_cast<double>(loaded->memory_bytes()) / 1e6;
    loaded.reset();
    state.ResumeTiming();
  }
  state.counters["rss_MB"] = rss;
  state.counters["peak_MB"] = peak;
  state.counters["model_MB"] = model;
  state.counters["process_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A full-size model loaded once as int8 on two threads, then one window encoded and five beams stepped.
void BM_large(benchmark::State& state, WhisperModelShape shape) {
  if (!std::getenv("QVLF_BENCH_LARGE")) {
    state.SkipWithError("set QVLF_BENCH_LARGE=1 to generate and load the full-size model");
    for (auto _ : state) {
    }
    return;
  }
  const TempDir dir("qvlf-bench-large");
  if (const pid_t pid = ::fork(); pid == 0) {
    shape.write_tokenizer = false;
    qvlf::testing::write_whisper_model(dir.path(), shape);
    ::_exit(0);
  } else {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("could not generate the model");
      return;
    }
  }
  double load_s = 0, load_peak = 0, model = 0, encode_s = 0, transcribe_peak = 0, needed = 0, window_peak = 0,
         window_steps = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    auto loaded = ModelFile::load(dir.path(), {ComputeType::int8});
    load_s = seconds_since(start);
    load_peak = status_mb("VmHWM:");
    model = static_cast<double>(loaded->memory_bytes()) / 1e6;
    needed = static_cast<double>(qvlf::asr::memory_needed(loaded->dims())) / 1e6;

    const qvlf::asr::WhisperNetwork network(loaded, 2);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> value(-0.8f, 1.2f);
    std::vector<float> mel(std::size_t(network.n_mels()) * 3000);
    for (float& v : mel) v = value(rng);
    const auto encode_start = std::chrono::steady_clock::now();
    const qvlf::asr::EncoderOutput window = network.encode(mel.data(), 3000);
    encode_s = seconds_since(encode_start);
    // The widest search a transcription reserves: five beams to the last text position.
    qvlf::asr::DecoderState session = network.start(window, 1, 5);
    network.step(session, {{50258, 50259, 50360}});
    network.reorder(session, {0, 0, 0, 0, 0});
    for (int token = 0; token < 4; ++token)
      network.step(session, std::vector<std::vector<int>>(5, std::vector<int>{50365 + token}));
    transcribe_peak = status_mb("VmHWM:");

    session = qvlf::asr::DecoderState();  // a transcription's next search starts once the last one ends
    std::vector<int> prompt = {50362};  // <|startofprev|>, the previous window's text, then the task
    for (int i = 0; i < 100; ++i) prompt.push_back(1000 + 37 * i % 20000);
    prompt.insert(prompt.end(), {50258, 50259, 50360});
    qvlf::asr::DecoderState whole = network.start(window, 1, 5);
    const auto steps_start = std::chrono::steady_clock::now();
    network.step(whole, {prompt});
    network.reorder(whole, {0, 0, 0, 0, 0});
    for (int token = 0; token < 100; ++token) {
      network.step(whole, std::vector<std::vector<int>>(5, std::vector<int>{50365 + token}));
      network.reorder(whole, {1, 2, 3, 4, 0});
    }
    window_steps = seconds_since(steps_start);
    window_peak = status_mb("VmHWM:");
  }
  state.counters["load_s"] = load_s;
  state.counters["load_peak_MB"] = load_peak;
  state.counters["model_MB"] = model;
  state.counters["encode_s"] = encode_s;
  state.counters["transcribe_peak_MB"] = transcribe_peak;
  state.counters["needed_MB"] = needed;
  state.counters["window_peak_MB"] = window_peak;
  state.counters["window_steps_s"] = window_steps;
}

}  // namespace

BENCHMARK_CAPTURE(BM_large, large_v3_turbo_int8, WhisperModelShape::large_v3_turbo())
    ->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_large, large_v3_int8, WhisperModelShape::large_v3())->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_load, base_f16_to_int8, WhisperModelShape::base(), "base", ComputeType::int8)
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_load, base_f16_to_f32, WhisperModelShape::base(), "base", ComputeType::float32)
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_load, small_f16_to_int8, WhisperModelShape::small(), "small", ComputeType::int8)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
