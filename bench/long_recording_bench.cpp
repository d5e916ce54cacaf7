// Long recordings: peak resident memory of a whole transcription, streamed from the file against the recording
// held whole, for 10 minutes, 1 hour and 3 hours. ru_maxrss only grows, so run one benchmark per process:
//
//   for m in tiny base; do for d in 600 3600 10800; do for p in streamed whole; do
//     build/bench/long_recording_bench --benchmark_filter="^BM_${p}_${m}/${d}/"; done; done; done
//
// The peak_rss_mb counter is the process's high-water mark, setup_rss_mb the same before the run, held_rss_mb the
// largest resident memory between two segments (with the freed working memory the allocator keeps). The windows'
// working memory depends on what is said, not on the length: a window that falls back to sampling decodes five
// sequences with a cache of up to 448 positions each, after a prompt of up to 224 tokens of previous text, and a
// longer recording meets more and worse such windows. The network therefore reserves that room once, in the
// working memory encoding a window already takes, so the worst window costs what the first one did. The recording
// is a quiet room with a sentence (sample_02, 13 s) every five minutes; the meeting's length, not its speech, is
// what the memory must not follow.
// Models: the shared tiny.en model and a generated base-shaped model, both int8 on one thread, greedy as the
// product decodes recordings of ten minutes or more. With the generated model the sentence comes every half hour:
// random weights decode nonsense at full length, and the number of windows is not what is measured.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "asr/audio.h"
#include "asr/transcription.h"
#include "asr/vad.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace {

namespace fs = std::filesystem;
using namespace qvlf::asr;

void put16(std::ofstream& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  out.write(b, 2);
}
void put32(std::ofstream& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}

// `seconds` of room noise with `sentence` at 150 s and every `every_s` seconds after, written a minute at a time.
void write_meeting(const fs::path& path, double seconds, const std::vector<float>& sentence, double every_s) {
  const std::uint64_t frames = static_cast<std::uint64_t>(seconds * 16000);
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put32(out, static_cast<std::uint32_t>(36 + frames * 2));
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, 16000);
  put32(out, 32000);
  put16(out, 2);
  put16(out, 16);
  out.write("data", 4);
  put32(out, static_cast<std::uint32_t>(frames * 2));
  const std::uint64_t every = static_cast<std::uint64_t>(every_s * 16000);
  std::uint32_t seed = 7;
  std::vector<std::int16_t> minute;
  for (std::uint64_t at = 0; at < frames;) {
    minute.clear();
    for (std::uint64_t i = at; i < frames && minute.size() < 960'000; ++i) {
      seed = seed * 1664525u + 1013904223u;
      float v = static_cast<float>(static_cast<std::int32_t>(seed) / 2147483648.0 * 0.002);
      constexpr std::uint64_t FIRST = 150 * 16000;
      const std::uint64_t into = (i - FIRST) % every;
      if (i >= FIRST && into < sentence.size()) v += sentence[into];
      minute.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 0.99f) * 32767)));
    }
    out.write(reinterpret_cast<const char*>(minute.data()), static_cast<std::streamsize>(minute.size() * 2));
    at += minute.size();
  }
}

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Setup {
  std::unique_ptr<qvlf::testing::TempDir> dir;
  fs::path model_dir;
  fs::path recording;
};

Setup prepare(bool base, double seconds) {
  Setup s{std::make_unique<qvlf::testing::TempDir>("qvlf-long-bench"), {}, {}};
  const fs::path tiny = qvlf::testing::shared_dir() / "tiny-en-model";
  if (base) {
    s.model_dir = s.dir->path() / "base";
    qvlf::testing::write_whisper_model(s.model_dir, qvlf::testing::WhisperModelShape::base());
  } else {
    s.model_dir = tiny;
  }
  s.recording = s.dir->path() / "meeting.wav";
  write_meeting(s.recording, seconds, read_audio(tiny / "samples" / "sample_02.wav"), base ? 1800.0 : 300.0);
  return s;
}

TranscribeOptions product_options() {
  TranscribeOptions options;
  options.beam_size = 1;  // ten minutes or more
  return options;
}

VadOptions product_vad() {
  VadOptions options;
  options.min_silence_duration_ms = 700;
  return options;
}

std::shared_ptr<const SileroVad> vad() {
  return SileroVad::load(fs::path(QVLF_SOURCE_DIR) / "third_party/silero/silero_vad.onnx");
}

void report(benchmark::State& state, double before_mb, std::size_t segments, double held_mb) {
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["held_rss_mb"] = held_mb;
  state.counters["setup_rss_mb"] = before_mb;
  state.counters["segments"] = static_cast<double>(segments);
}

void run_streamed(benchmark::State& state, bool base) {
  const double seconds = static_cast<double>(state.range(0));
  const Setup s = prepare(base, seconds);
  const auto model = WhisperModel::load(s.model_dir, {.threads = 1, .compute_type = ComputeType::int8});
  const auto detector = vad();
  const double before = peak_rss_mb();
  std::size_t segments = 0;
  double held = 0;
  for (auto _ : state) {
    StreamedRecording recording;
    recording.open = [path = s.recording] { return std::make_unique<WavFileReader>(path); };
    auto reader = recording.open();
    SpeechMap map = detect_speech(detector, *reader, product_vad());
    recording.length = map.length;
    recording.speech = std::move(map.spans);
    Transcription t(model, std::move(recording), product_options());
    held = rss_mb();
    while (t.next()) {
      ++segments;
      held = std::max(held, rss_mb());
    }
  }
  report(state, before, segments, held);
}

void run_whole(benchmark::State& state, bool base) {
  const double seconds = static_cast<double>(state.range(0));
  const Setup s = prepare(base, seconds);
  const auto model = WhisperModel::load(s.model_dir, {.threads = 1, .compute_type = ComputeType::int8});
  const double before = peak_rss_mb();
  std::size_t segments = 0;
  double held = 0;
  for (auto _ : state) {
    TranscribeOptions options = product_options();
    options.vad = voice_detector(vad(), product_vad());
    Transcription t(model, read_audio(s.recording), options);
    held = rss_mb();
    while (t.next()) {
      ++segments;
      held = std::max(held, rss_mb());
    }
  }
  report(state, before, segments, held);
}

void BM_streamed_tiny(benchmark::State& state) { run_streamed(state, false); }
void BM_streamed_base(benchmark::State& state) { run_streamed(state, true); }
void BM_whole_tiny(benchmark::State& state) { run_whole(state, false); }
void BM_whole_base(benchmark::State& state) { run_whole(state, true); }

#define LENGTHS ->Arg(600)->Arg(3600)->Arg(10800)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
BENCHMARK(BM_streamed_tiny) LENGTHS;
BENCHMARK(BM_streamed_base) LENGTHS;
BENCHMARK(BM_whole_tiny) LENGTHS;
BENCHMARK(BM_whole_base) LENGTHS;

}  // namespace

BENCHMARK_MAIN();
