// Loading a Whisper model: float16 on disk to int8 (or float32) in memory, for the published base and small shapes.
// Counters: rss_MB = resident memory the loaded model adds; peak_MB = the most resident memory added while loading
// (the mapped file is counted while it is read); model_MB = bytes of converted weights and tensors.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "asr/model_file.h"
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

}  // namespace

BENCHMARK_CAPTURE(BM_load, base_f16_to_int8, WhisperModelShape::base(), "base", ComputeType::int8)
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_load, base_f16_to_f32, WhisperModelShape::base(), "base", ComputeType::float32)
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_load, small_f16_to_int8, WhisperModelShape::small(), "small", ComputeType::int8)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
