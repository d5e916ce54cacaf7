// Transcribing a meeting while it is recorded, with a generated base-shaped model (int8, every core, as the
// program loads it):
//  - BM_stop_to_notes/base_generated: an hour fed to the recorder `speed` times faster than real time while the
//    live job follows it (pausing whenever the job is more than two minutes of audio behind, which real time would
//    give it), then Stop; stop_to_notes_s is the time until the transcript is complete, behind_at_stop_s how much
//    of the hour the job had not yet decoded at Stop. live_cpu_s is the CPU time every thread but the feeder's
//    spent from the start to the complete transcript.
//    The second argument is how many seconds at the end are fed in real time (0: none). A recording arrives in
//    real time; fed ten times faster, a window that becomes ready just before Stop has a tenth of the time to be
//    decoded that a real meeting gives it. With the last minute in real time the job meets Stop as a real
//    recording's last minute leaves it (or further behind, if the fast part left it behind).
//    The third argument, 1, makes the hour a call's two sides taking turns (each side followed by its own
//    follower on the job's one thread), written as the recorder writes a call; 0 is one input through the recorder.
//  - BM_stop_to_notes/tiny_trained: the same with the shared tiny.en model, whose trained weights decode a window
//    as a real model does.
//  - BM_notes_after_stop: the same hour recorded first and transcribed after Stop, as without the live job; its
//    cpu_s is the work the live job has to do, so live_cpu_s / cpu_s shows what waiting threads cost.
//  - BM_callback_beside_job: the audio callback fed one 100-ms block every 100 ms while the job decodes the
//    first ten minutes of a busy meeting (job = 1) or with no job (job = 0): callback times, blocks that would be
//    lost (the callback had not returned when the next block was due), how late the audio thread woke, and the CPU
//    the other threads used (job_cores, at most the model's threads).
//  - BM_two_sided_hour: a call's hour whose sides take turns, transcribed side by side, against the same hour mixed
//    to one channel: work_ratio is the two-sided CPU time over the mixed one's.
//
//   build/bench/live_transcript_bench
//
// The meeting is a quiet room with a sentence (sample_02, 13 s) every five minutes, and it ends mid-sentence. Random
// weights decode each sentence's window at full length and through every fallback temperature, far more work than
// a real model's window, so the figures are an upper bound of the tail left at Stop.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "asr/audio.h"
#include "asr/model_file.h"
#include "asr/network/whisper_network.h"
#include "core/speech/recording_transcript.h"
#include "core/audio/record.h"
#include "core/audio/wav.h"
#include "core/speech/transcribe.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"
#include "generated_model.h"

namespace {

namespace fs = std::filesystem;
using namespace qvlf;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCK = SAMPLE_RATE / 10;  // 100 ms, as the sound server hands them
constexpr double HOUR_S = 3600;
// How far the fed recording may run ahead of what the job has decoded, in seconds of audio. The recorder updates
// the file's header every few seconds of wall time, so this stays above what a few seconds at the feed's speed hold.
constexpr double LEAD_S = 120;

struct FedByHand : AudioSource {
  struct Stream : InputStream {};
  void ready() override {}
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder&) override { return std::make_unique<Stream>(); }
};

// Generated once per build folder in a child process (the generator's buffers stay out of this process) and kept:
// the generator is deterministic.
fs::path base_model() {
  const fs::path dir = testing::binary_dir() / "bench-models" / "base-with-tokenizer";
  if (fs::exists(dir)) return dir;
  const fs::path partial = dir.string() + ".partial";
  fs::remove_all(partial);
  const pid_t pid = fork();
  if (pid == 0) {
    testing::write_whisper_model(partial, testing::WhisperModelShape::base());
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "could not generate the base model\n");
    std::exit(1);
  }
  fs::rename(partial, dir);
  return dir;
}

// The shared tiny.en model: trained weights, whose windows decode as a real model's do (a few dozen tokens, no
// fallback), beside the generated base model's worst case.
fs::path tiny_model() { return testing::shared_dir() / "tiny-en-model"; }

std::shared_ptr<Transcriber> transcriber(const fs::path& models_dir, const fs::path& folder = base_model()) {
  return std::make_shared<Transcriber>(models_dir, "base", [folder](const std::string&, const fs::path&) {
    return load_whisper_folder(folder, 0);
  });
}

// Room noise with the sentence at `first` seconds and every `every` seconds after, a block at a time.
class Meeting {
 public:
  Meeting(double first, double every)
      : _sentence(asr::read_audio(testing::shared_dir() / "tiny-en-model" / "samples" / "sample_02.wav")),
        _first(static_cast<std::int64_t>(first * SAMPLE_RATE)),
        _every(static_cast<std::int64_t>(every * SAMPLE_RATE)) {}

  const std::vector<float>& next() {
    _block.resize(BLOCK);
    for (float& v : _block) {
      _seed = _seed * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<std::int32_t>(_seed) / 2147483648.0 * 0.002);
      const std::int64_t into = (_at - _first) % _every;
      if (_at >= _first && into < static_cast<std::int64_t>(_sentence.size())) v += _sentence[into];
      ++_at;
    }
    return _block;
  }

 private:
  std::vector<float> _sentence;
  std::int64_t _first, _every;
  std::int64_t _at = 0;
  std::uint32_t _seed = 7;
  std::vector<float> _block;
};

// The hour: a sentence every five minutes from 290 s, so the last one is cut by the end.
Meeting hour_meeting() { return Meeting(290, 300); }

double cpu_s(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double process_cpu_s() { return cpu_s(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu_s() { return cpu_s(CLOCK_THREAD_CPUTIME_ID); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_stop_to_notes(benchmark::State& state, fs::path (*model)()) {
  const double speed = static_cast<double>(state.range(0));
  const double real_time_from_s = HOUR_S - static_cast<double>(state.range(1));
  const bool sides = state.range(2) != 0;
  const auto blocks = static_cast<std::int64_t>(HOUR_S * SAMPLE_RATE / BLOCK);
  const auto real_time = std::chrono::duration<double>(static_cast<double>(BLOCK) / SAMPLE_RATE);
  const auto fast = real_time / speed;
  for (auto _ : state) {
    testing::TempDir dir("qvlf-live-bench");
    const fs::path audio = dir / "meeting.wav";
    const auto engine = transcriber(dir.path(), model());
    Meeting meeting = hour_meeting();
    Recorder recorder(SAMPLE_RATE, std::make_shared<FedByHand>());
    // A call's two sides take turns, each saying the sentence every ten minutes: the mono hour's speech, split.
    // They are written as the recorder's mixer writes them, a block of both sides at a time.
    Meeting you(290, 600), others(590, 600);
    std::optional<WavWriter> call;
    std::vector<std::int16_t> frames(2 * BLOCK);
    if (sides) {
      call.emplace(audio, 2, 2, SAMPLE_RATE, WavWriter::Create::replace, true);
    } else {
      recorder.start(audio);
    }
    const double process_before = process_cpu_s();
    const double feeder_before = thread_cpu_s();
    const std::unique_ptr<RecordingTranscript> followed = engine->follow(audio, "");
    RecordingTranscript& job = *followed;
    const Clock::time_point start = Clock::now();
    Clock::time_point due = start;
    int waits = 0;
    for (std::int64_t i = 0; i < blocks; ++i) {
      // Faster than real time, but never further ahead of the job than real time would let it fall behind.
      const double fed_s = static_cast<double>(i * static_cast<std::int64_t>(BLOCK)) / SAMPLE_RATE;
      if (job.following() && fed_s - job.caught_up_seconds() > LEAD_S) {
        const Clock::time_point waited = Clock::now();
        // A job that failed never catches up; finish() then reports it.
        while (fed_s - job.caught_up_seconds() > LEAD_S && seconds_since(waited) < 600)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        due += Clock::now() - waited;
        ++waits;
      }
      due += std::chrono::duration_cast<Clock::duration>(fed_s < real_time_from_s ? fast : real_time);
      std::this_thread::sleep_until(due);
      if (call) {
        const std::vector<float>& a = you.next();
        const std::vector<float>& b = others.next();
        for (std::size_t k = 0; k < BLOCK; ++k) {
          frames[2 * k] = static_cast<std::int16_t>(std::clamp(a[k], -1.0f, 1.0f) * 32767.0f);
          frames[2 * k + 1] = static_cast<std::int16_t>(std::clamp(b[k], -1.0f, 1.0f) * 32767.0f);
        }
        call->write_frames(std::as_bytes(std::span(frames)));
      } else {
        const std::vector<float>& block = meeting.next();
        recorder._on_audio(block.data(), block.size(), 1);
      }
    }
    const double feeder_cpu = thread_cpu_s() - feeder_before;
    const double feed_s = seconds_since(start);
    if (call) {
      call->close();
    } else {
      recorder.stop();
    }
    // How far behind the fed audio the job was at Stop: the backlog the tail starts with.
    const double behind_s = HOUR_S - job.caught_up_seconds();
    const std::size_t while_recording = job.decoded();
    const Clock::time_point stop = Clock::now();
    const std::optional<std::vector<Segment>> notes = engine->finish(job, HOUR_S);
    state.SetIterationTime(seconds_since(stop));
    if (!notes) {
      state.SkipWithError("the live job failed; the debug log says why");
      break;
    }
    state.counters["stop_to_notes_s"] = seconds_since(stop);
    state.counters["live_cpu_s"] = process_cpu_s() - process_before - feeder_cpu;
    state.counters["feed_s"] = feed_s;
    state.counters["segments"] = static_cast<double>(notes->size());
    state.counters["decoded_while_recording"] = static_cast<double>(while_recording);
    state.counters["behind_at_stop_s"] = behind_s;
    state.counters["feeder_waits"] = waits;
  }
}
BENCHMARK_CAPTURE(BM_stop_to_notes, base_generated, base_model)
    ->Args({10, 0, 0})->Args({10, 60, 0})->Args({10, 60, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_stop_to_notes, tiny_trained, tiny_model)
    ->Args({10, 0, 0})->Args({10, 60, 0})->Args({10, 60, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_notes_after_stop(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir("qvlf-live-bench");
    const fs::path audio = dir / "meeting.wav";
    const auto engine = transcriber(dir.path());
    engine->load();  // the live job's model is loaded before Stop too
    Meeting meeting = hour_meeting();
    {
      Recorder recorder(SAMPLE_RATE, std::make_shared<FedByHand>());
      recorder.start(audio);
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(HOUR_S * SAMPLE_RATE / BLOCK); ++i) {
        const std::vector<float>& block = meeting.next();
        recorder._on_audio(block.data(), block.size(), 1);
      }
      recorder.stop();
    }
    const double cpu_before = process_cpu_s();
    const Clock::time_point stop = Clock::now();
    const std::vector<Segment> notes = engine->transcribe(audio, HOUR_S);
    state.SetIterationTime(seconds_since(stop));
    state.counters["stop_to_notes_s"] = seconds_since(stop);
    state.counters["cpu_s"] = process_cpu_s() - cpu_before;
    state.counters["segments"] = static_cast<double>(notes.size());
  }
}
BENCHMARK(BM_notes_after_stop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A two-sided hour of a call: the sides take turns, each saying the sentence every ten minutes, five minutes after
// the other. Transcribed side by side (each side's voice activity leaving out its silence) against the same hour
// mixed to one channel; work_ratio is the two-sided CPU time over the mixed one's.
void BM_two_sided_hour(benchmark::State& state, fs::path (*model)()) {
  for (auto _ : state) {
    testing::TempDir dir("qvlf-live-bench");
    const fs::path call = dir / "call.wav", mixed = dir / "mixed.wav";
    {
      Meeting you(290, 600), others(590, 600);
      WavWriter two(call, 2, 2, SAMPLE_RATE, WavWriter::Create::replace, true), one(mixed, 1, 2, SAMPLE_RATE);
      const auto pcm = [](float v) { return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f); };
      std::vector<std::int16_t> frames(2 * BLOCK), mono(BLOCK);
      for (std::int64_t i = 0; i < static_cast<std::int64_t>(HOUR_S * SAMPLE_RATE / BLOCK); ++i) {
        const std::vector<float>& a = you.next();
        const std::vector<float>& b = others.next();
        for (std::size_t k = 0; k < BLOCK; ++k) {
          frames[2 * k] = pcm(a[k]);
          frames[2 * k + 1] = pcm(b[k]);
          mono[k] = pcm((a[k] + b[k]) / 2);
        }
        two.write_frames(std::as_bytes(std::span(frames)));
        one.write_frames(std::as_bytes(std::span(mono)));
      }
      two.close();
      one.close();
    }
    const auto engine = transcriber(dir.path(), model());
    engine->load();
    double before = process_cpu_s();
    const std::vector<Segment> mono_notes = engine->transcribe(mixed, HOUR_S);
    const double mono_cpu = process_cpu_s() - before;
    before = process_cpu_s();
    const Clock::time_point start = Clock::now();
    const std::vector<Segment> sided_notes = engine->transcribe(call, HOUR_S);
    state.SetIterationTime(seconds_since(start));
    const double sided_cpu = process_cpu_s() - before;
    state.counters["mono_cpu_s"] = mono_cpu;
    state.counters["two_sided_cpu_s"] = sided_cpu;
    state.counters["work_ratio"] = sided_cpu / mono_cpu;
    state.counters["mono_segments"] = static_cast<double>(mono_notes.size());
    state.counters["two_sided_segments"] = static_cast<double>(sided_notes.size());
  }
}
BENCHMARK_CAPTURE(BM_two_sided_hour, tiny_trained, tiny_model)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_two_sided_hour, base_generated, base_model)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_callback_beside_job(benchmark::State& state) {
  const bool with_job = state.range(0) != 0;
  constexpr int MEASURED_BLOCKS = 300;  // 30 s
  const auto period = std::chrono::duration<double>(static_cast<double>(BLOCK) / SAMPLE_RATE);
  for (auto _ : state) {
    testing::TempDir dir("qvlf-live-bench");
    const fs::path audio = dir / "meeting.wav";
    Meeting meeting(5, 20);  // busy talk: the job has a window to decode every half minute of the recording
    Recorder recorder(SAMPLE_RATE, std::make_shared<FedByHand>());
    recorder.start(audio);
    std::unique_ptr<RecordingTranscript> job;
    if (with_job) job = transcriber(dir.path())->follow(audio, "", {}, {}, 0.2);
    // Ten minutes and a bit at once: the job starts following with more windows to decode than the measurement lasts.
    for (int i = 0; i < 610 * 10; ++i) {
      const std::vector<float>& block = meeting.next();
      recorder._on_audio(block.data(), block.size(), 1);
    }
    if (job)
      while (!job->following()) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::vector<double> callback_us;
    double wake_late_max_ms = 0;
    int lost = 0;
    const double process_before = process_cpu_s();
    const double audio_before = thread_cpu_s();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < MEASURED_BLOCKS; ++i) {
      const Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(period * i);
      const std::vector<float>& block = meeting.next();
      std::this_thread::sleep_until(due);
      const Clock::time_point woke = Clock::now();
      recorder._on_audio(block.data(), block.size(), 1);
      const Clock::time_point done = Clock::now();
      callback_us.push_back(std::chrono::duration<double, std::micro>(done - woke).count());
      wake_late_max_ms = std::max(wake_late_max_ms, std::chrono::duration<double, std::milli>(woke - due).count());
      if (done - due > period) ++lost;
    }
    const double wall = seconds_since(start);
    const double job_cpu = process_cpu_s() - process_before - (thread_cpu_s() - audio_before);
    recorder.stop();
    const std::size_t decoded = job ? job->decoded() : 0;
    job.reset();

    std::sort(callback_us.begin(), callback_us.end());
    double sum = 0;
    for (double us : callback_us) sum += us;
    state.SetIterationTime(wall);
    state.counters["callback_mean_us"] = sum / static_cast<double>(callback_us.size());
    state.counters["callback_p99_us"] = callback_us[callback_us.size() * 99 / 100];
    state.counters["callback_max_us"] = callback_us.back();
    state.counters["lost_blocks"] = lost;
    state.counters["wake_late_max_ms"] = wake_late_max_ms;
    state.counters["job_cores"] = job_cpu / wall;  // CPU the other threads used per second while measured
    state.counters["job_segments"] = static_cast<double>(decoded);
  }
}
BENCHMARK(BM_callback_beside_job)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The live job's lag at Stop for an hour of continuous speech with large-v3-turbo (32 + 4 layers of width 1280,
// int8) on its one thread, from the time a window takes rather than from a whole hour, which would take hours on a
// shared two-core machine. A window is what the job does for 30 s of continuous speech on one thread of the model:
// the encoder, a prompt of the previous window's 100 tokens, and 100 steps (speech at about three words a second),
// with five beams (window_beams_s) and greedily (window_greedy_s). The model is a full-size generated one
// (generated into a temporary folder in a child process and removed once loaded), so the token count is fixed here
// instead of read from its random output; voice activity and features, a small part of the job, are left out.
//
// The hour: the job follows the first ten minutes with five beams, and once the recording is ten minutes long it
// follows it again greedily from its start, so by Stop it has decoded 120 greedy windows in the time left after
// the first phase (600 s, or 20 five-beam windows if those take longer). behind_at_stop_s is the one-thread work
// still to do at Stop (the last window's at least), and real_time_factor the greedy window's time over 30 s: the
// job keeps up for the hour when behind_at_stop_s is a window's. Off unless QVLF_BENCH_LARGE=1:
//
//   QVLF_BENCH_LARGE=1 build/bench/live_transcript_bench --benchmark_filter=large_v3_turbo
void BM_live_lag_large_v3_turbo(benchmark::State& state) {
  if (!std::getenv("QVLF_BENCH_LARGE")) {
    state.SkipWithError("set QVLF_BENCH_LARGE=1 to generate the full-size model");
    for (auto _ : state) {
    }
    return;
  }
  const std::shared_ptr<const asr::ModelFile> model =
      bench::load_generated_model(testing::WhisperModelShape::large_v3_turbo());
  if (!model) {
    state.SkipWithError("could not generate the model");
    return;
  }
  constexpr int FRAMES = 3000, TOKENS = 100, ONE_THREAD = 1, WIDE = 5, GREEDY = 1;
  constexpr int SOT_PREV = 50362, SOT = 50258, EN = 50259, TRANSCRIBE = 50360, TIMESTAMP_0 = 50365;
  constexpr double WINDOW_S = 30, FIRST_PHASE_S = 600;
  // Built with every core as the program loads it; the live job's calls use one.
  const asr::WhisperNetwork network(model, 0);
  std::vector<float> mel(std::size_t(network.n_mels()) * FRAMES);
  std::uint32_t seed = 1;
  for (float& v : mel) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 0.8f;
  }
  std::vector<int> prompt = {SOT_PREV};
  for (int i = 0; i < TOKENS; ++i) prompt.push_back(1000 + 37 * i % 20000);
  prompt.insert(prompt.end(), {SOT, EN, TRANSCRIBE});
  const auto window = [&](int beams) {
    const Clock::time_point start = Clock::now();
    const asr::EncoderOutput audio = network.encode(mel.data(), FRAMES, ONE_THREAD);
    asr::DecoderState session = network.start(audio, 1, beams);
    network.step(session, {prompt}, {}, ONE_THREAD);
    network.reorder(session, std::vector<int>(std::size_t(beams), 0));
    std::vector<int> sources(static_cast<std::size_t>(beams));
    for (int b = 0; b < beams; ++b) sources[std::size_t(b)] = (b + 1) % beams;
    for (int i = 0; i < TOKENS; ++i) {
      const std::vector<std::vector<int>> next(std::size_t(beams), std::vector<int>{TIMESTAMP_0 + i});
      benchmark::DoNotOptimize(network.step(session, next, {}, ONE_THREAD));
      network.reorder(session, sources);
    }
    return seconds_since(start);
  };
  window(WIDE);  // compiles the kernels and fills the buffers
  double wide_s = 0, greedy_s = 0;
  for (auto _ : state) {
    const double cpu_before = thread_cpu_s();
    wide_s = window(WIDE);
    greedy_s = window(GREEDY);
    state.SetIterationTime(wide_s + greedy_s);
    state.counters["window_cpu_s"] = (thread_cpu_s() - cpu_before) / 2;
  }
  const double first_phase_s = std::max(FIRST_PHASE_S, FIRST_PHASE_S / WINDOW_S * wide_s);
  const double greedy_work_s = HOUR_S / WINDOW_S * greedy_s;
  state.counters["window_beams_s"] = wide_s;
  state.counters["window_greedy_s"] = greedy_s;
  state.counters["real_time_factor"] = greedy_s / WINDOW_S;
  state.counters["behind_at_stop_s"] = std::max(greedy_s, greedy_work_s - (HOUR_S - first_phase_s));
  double load[1] = {0};
  state.counters["load_1m"] = getloadavg(load, 1) == 1 ? load[0] : -1;
}
BENCHMARK(BM_live_lag_large_v3_turbo)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
