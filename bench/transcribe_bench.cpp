// The speech network on generated models of the published base and small shapes (random weights in the real file
// format, loaded as int8 as the product runs them): encoder time per 30-s window, decoder time per token step with
// 5 beams and with 1, a whole window at 100 tokens (the real-time factor a user feels), resident memory, the
// encoder's arithmetic rate beside a plain int8 GEMM of the encoder's own shape measured in the same run, and the
// encoder and the steps beside another program's busy loop on one core, against the same work alone. The
// full-size large-v3-turbo encoder beside its own int8 peak runs only with QVLF_BENCH_LARGE=1 (see its function).
//
//   cmake -S . -B build-bench -G Ninja -DQVLF_BUILD_BENCH=ON -DQVLF_BUILD_UI=OFF
//   ninja -C build-bench transcribe_bench && build-bench/bench/transcribe_bench
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "asr/model_file.h"
#include "asr/network/kernels.h"
#include "asr/network/whisper_network.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"
#include "generated_model.h"

namespace {

using namespace qvlf;
using namespace qvlf::asr;

constexpr int FRAMES = 3000;
constexpr double WINDOW_S = 30.0;
constexpr int TOKENS_PER_WINDOW = 100;
constexpr int SOT = 50258, EN = 50259, TRANSCRIBE = 50359, TIMESTAMP_0 = 50364;

struct Size { const char* name; testing::WhisperModelShape shape; };

// Generated once per build folder and kept: the generator is deterministic, and writing the small model takes a while.
std::filesystem::path models_dir() { return testing::binary_dir() / "bench-models"; }

// Writes each model in a child process so the generator's buffers never count toward this process's peak memory.
void generate_models() {
  const Size sizes[] = {{"base", testing::WhisperModelShape::base()}, {"small", testing::WhisperModelShape::small()}};
  for (const Size& s : sizes) {
    const std::filesystem::path dir = models_dir() / s.name;
    if (std::filesystem::exists(dir / "preprocessor_config.json")) continue;  // written last
    const pid_t pid = fork();
    if (pid == 0) {
      testing::WhisperModelShape shape = s.shape;
      shape.write_tokenizer = false;
      testing::write_whisper_model(dir, shape);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "could not generate the %s model\n", s.name);
      std::exit(1);
    }
  }
}

// An int8 product split over the pool in blocks of 128 rows, as the network runs its encoder's products.
struct Int8Product {
  kernels::Int8Gemm gemm;
  void run(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c,
           const parallel::ThreadPool& pool) const {
    constexpr int BLOCK = 128;
    pool.parallel_for((m + BLOCK - 1) / BLOCK, 1, [&](int begin, int end) {
      for (int block = begin; block < end; ++block) {
        const int r0 = block * BLOCK, rows = std::min(BLOCK, m - r0);
        gemm.run(rows, n, k, a + std::size_t(r0) * k, b, c + std::size_t(r0) * n);
      }
    });
  }
};

struct Loaded {
  std::shared_ptr<const ModelFile> model;
  std::unique_ptr<WhisperNetwork> network;
  std::unique_ptr<EncoderOutput> audio;
};

// One model at a time stays loaded, so each size's resident memory is its own.
Loaded& load(const std::string& name, ComputeType type) {
  static std::string current;
  static Loaded loaded;
  const std::string key = name + (type == ComputeType::int8 ? "/int8" : "/float32");
  if (current != key) {
    loaded = {};
    loaded.model = ModelFile::load(models_dir() / name, {type});
    const char* threads = std::getenv("QVLF_BENCH_THREADS");  // default: every core
    loaded.network = std::make_unique<WhisperNetwork>(loaded.model, threads ? std::atoi(threads) : 0);
    current = key;
  }
  return loaded;
}

std::vector<float> mel_window(int mels = 80) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.8f, 1.2f);
  std::vector<float> mel(std::size_t(mels) * FRAMES);
  for (float& v : mel) v = dist(rng);
  return mel;
}

double rss_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  return 0;
}

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU time of every thread of the process per iteration: on a busy machine the wall clock measures the
// neighbours, this does not (spinning pool threads count, so it is an upper bound of the work).
struct CpuClock {
  double start = process_cpu_s();
  void report(benchmark::State& state, const char* name, double per = 1.0) const {
    state.counters[name] = (process_cpu_s() - start) / double(state.iterations()) * per;
  }
};

void memory_counters(benchmark::State& state) {
  state.counters["rss_MB"] = rss_mb("VmRSS:");
  state.counters["peak_rss_MB"] = rss_mb("VmHWM:");
}

// The encoder's arithmetic split by the precision it runs in: the linears (and the window's cross-attention keys
// and values) are int8 products in an int8 model; the two convolutions and attention stay float32.
struct EncoderFlops {
  double linear = 0;
  double float32 = 0;
  double total() const { return linear + float32; }
};

EncoderFlops encoder_flops(const WhisperNetwork& n) {
  const double d = n.width(), t = FRAMES / 2, mels = n.n_mels();
  EncoderFlops flops;
  flops.float32 = 2 * FRAMES * d * mels * 3 + 2 * t * d * d * 3;       // the two convolutions
  flops.float32 += n.encoder_layers() * 2 * 2 * t * t * d;              // attention: scores and weighted values
  flops.linear = n.encoder_layers() * 2 * t * d * d * (3 + 1 + 4 + 4);  // q, k, v, out and the feed-forward
  flops.linear += n.decoder_layers() * 2 * t * d * 2 * d;               // cross-attention keys/values
  return flops;
}

double seconds_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Besides the time per window: the encoder's arithmetic rate, and beside it the rate of a plain int8 GEMM of the
// encoder's FFN shape ([1500 x d] x [d x 4d]) on the same threads, timed between the windows so both see the
// same machine load; of_int8_peak is their ratio. Since attention and the convolutions stay float32, a float32 GEMM
// of one head's attention shape is timed the same way, and of_product_peak compares the window with the time its
// products would take at those two rates.
void BM_encoder(benchmark::State& state, const char* size, ComputeType type) {
  Loaded& m = load(size, type);
  const std::vector<float> mel = mel_window();
  m.network->encode(mel.data(), FRAMES);  // compiles the products' kernels and fills the workspace pool
  const int t = FRAMES / 2, d = m.network->width();
  const parallel::ThreadPool pool(int(sysconf(_SC_NPROCESSORS_ONLN)));
  Int8Product gemm;
  std::vector<std::int8_t> a(std::size_t(t) * d, 3), b(std::size_t(4 * d) * d, -5);
  std::vector<std::int32_t> c(std::size_t(t) * 4 * d);
  gemm.run(t, 4 * d, d, a.data(), b.data(), c.data(), pool);
  // The float32 yardstick: one head's attention scores, [t x 64] x [64 x t], split in row blocks over the threads.
  constexpr int HEAD = 64, BLOCK = 128;
  kernels::F32Gemm f32;
  std::vector<float> fa(std::size_t(t) * HEAD, 0.5f), fb(std::size_t(t) * HEAD, 0.25f), fc(std::size_t(t) * t);
  const auto f32_run = [&] {
    pool.parallel_for((t + BLOCK - 1) / BLOCK, 1, [&](int begin, int end) {
      for (int block = begin; block < end; ++block) {
        const int r0 = block * BLOCK, rows = std::min(BLOCK, t - r0);
        f32.run(rows, t, HEAD, 1.0f, fa.data() + std::size_t(r0) * HEAD, HEAD, fb.data(), HEAD, true,
                fc.data() + std::size_t(r0) * t, t);
      }
    });
  };
  f32_run();
  double encoder_s = 0, gemm_s = 0, f32_s = 0;
  int gemm_runs = 0, f32_runs = 0;
  const CpuClock cpu;
  for (auto _ : state) {
    const double start = seconds_now();
    benchmark::DoNotOptimize(m.network->encode(mel.data(), FRAMES));
    encoder_s += seconds_now() - start;
    state.PauseTiming();
    const double gemm_start = seconds_now();
    for (int r = 0; r < 4; ++r) gemm.run(t, 4 * d, d, a.data(), b.data(), c.data(), pool);
    gemm_s += seconds_now() - gemm_start;
    gemm_runs += 4;
    const double f32_start = seconds_now();
    for (int r = 0; r < 8; ++r) f32_run();
    f32_s += seconds_now() - f32_start;
    f32_runs += 8;
    state.ResumeTiming();
  }
  cpu.report(state, "cpu_s_per_window");
  const EncoderFlops flops = encoder_flops(*m.network);
  const double window_s = encoder_s / double(state.iterations());
  const double encoder_gflops = flops.total() * 1e-9 / window_s;
  const double peak_gflops = 2.0 * t * 4 * d * d * 1e-9 / (gemm_s / gemm_runs);
  const double f32_peak_gflops = 2.0 * t * t * HEAD * 1e-9 / (f32_s / f32_runs);
  state.counters["GFLOPs"] = encoder_gflops;
  state.counters["int8_peak_GFLOPs"] = peak_gflops;
  state.counters["of_int8_peak"] = encoder_gflops / peak_gflops;
  // The window's time if every product ran at the rate a plain GEMM of its precision reaches here, over the
  // time it takes: how close the encoder comes to the products it is made of.
  const bool int8 = type == ComputeType::int8;
  const double ideal_s = (int8 ? flops.linear / (peak_gflops * 1e9) : flops.linear / (f32_peak_gflops * 1e9)) +
                         flops.float32 / (f32_peak_gflops * 1e9);
  state.counters["f32_peak_GFLOPs"] = f32_peak_gflops;
  state.counters["of_product_peak"] = ideal_s / window_s;
  memory_counters(state);
}

// The large-v3-turbo encoder (32 layers of width 1280, 20 heads, 128 mels) on a full-size generated model, int8,
// on 2 threads: the time per 30-s window, and its arithmetic rate against the int8 product's peak on this machine,
// measured in the same run between the windows on the encoder's own shapes ([1500 x 1280] times [1280 x 1280],
// [5120 x 1280] and [1280 x 5120]) through the product the encoder runs (the exact int8 kernel on CPUs without
// VNNI). The peak is those shapes' rates weighted as the encoder's products are: of_int8_peak is the window's
// GFLOP/s over it. The model (1.6 GB in float16) is generated into a temporary folder in a child process and
// removed once loaded; off unless QVLF_BENCH_LARGE=1, since generating it and each window take minutes on two cores.
//
//   QVLF_BENCH_LARGE=1 build/bench/transcribe_bench --benchmark_filter=large_v3_turbo
void BM_encoder_large_v3_turbo(benchmark::State& state) {
  if (!std::getenv("QVLF_BENCH_LARGE")) {
    state.SkipWithError("set QVLF_BENCH_LARGE=1 to generate the full-size model");
    for (auto _ : state) {
    }
    return;
  }
  const std::shared_ptr<const ModelFile> model =
      bench::load_generated_model(testing::WhisperModelShape::large_v3_turbo());
  if (!model) {
    state.SkipWithError("could not generate the model");
    return;
  }
  const WhisperNetwork network(model, 2);
  const std::vector<float> mel = mel_window(network.n_mels());
  network.encode(mel.data(), FRAMES);  // compiles the kernels and fills the buffers
  const int t = FRAMES / 2, d = network.width();
  const parallel::ThreadPool pool(2);
  Int8Product gemm;
  // The encoder's int8 products by shape: q, k, v and out of every layer and the keys and values of every decoder
  // layer are [d x d]; the feed-forward's two are [4d x d] and [d x 4d].
  struct Shape {
    const char* name;
    int n, k;
    double count;
    double seconds = 0;
    int runs = 0;
  };
  Shape shapes[] = {{"1500x1280x1280", d, d, 4.0 * network.encoder_layers() + 2.0 * network.decoder_layers()},
                    {"1500x5120x1280", 4 * d, d, double(network.encoder_layers())},
                    {"1500x1280x5120", d, 4 * d, double(network.encoder_layers())}};
  std::vector<std::int8_t> a(std::size_t(t) * 4 * d, 3), b(std::size_t(4 * d) * d, -5);
  std::vector<std::int32_t> c(std::size_t(t) * 4 * d);
  for (const Shape& s : shapes) gemm.run(t, s.n, s.k, a.data(), b.data(), c.data(), pool);
  double encoder_s = 0;
  const CpuClock cpu;
  for (auto _ : state) {
    const double start = seconds_now();
    benchmark::DoNotOptimize(network.encode(mel.data(), FRAMES));
    encoder_s += seconds_now() - start;
    state.PauseTiming();
    for (Shape& s : shapes)
      for (int r = 0; r < 2; ++r) {
        const double gemm_start = seconds_now();
        gemm.run(t, s.n, s.k, a.data(), b.data(), c.data(), pool);
        s.seconds += seconds_now() - gemm_start;
        ++s.runs;
      }
    state.ResumeTiming();
  }
  cpu.report(state, "cpu_s_per_window");
  const EncoderFlops flops = encoder_flops(network);
  const double window_s = encoder_s / double(state.iterations());
  double peak_flops = 0, peak_s = 0;
  for (const Shape& s : shapes) {
    const double product = 2.0 * t * s.n * s.k, rate = product / (s.seconds / s.runs);
    state.counters[std::string("int8_") + s.name + "_GFLOPs"] = rate * 1e-9;
    peak_flops += s.count * product;
    peak_s += s.count * product / rate;
  }
  const double encoder_gflops = flops.total() * 1e-9 / window_s, peak_gflops = peak_flops * 1e-9 / peak_s;
  state.counters["window_s"] = window_s;
  state.counters["GFLOPs"] = encoder_gflops;
  state.counters["int8_peak_GFLOPs"] = peak_gflops;
  state.counters["of_int8_peak"] = encoder_gflops / peak_gflops;
  // What the window's int8 products alone take at that peak: the rest of window_s is everything else.
  state.counters["products_at_peak_s"] = flops.linear * 1e-9 / peak_gflops;
  double load[1] = {0};
  state.counters["load_1m"] = getloadavg(load, 1) == 1 ? load[0] : -1;
  memory_counters(state);
}

// Decoder steps of one token per beam, with the positions a 100-token window walks through: the prompt is fed
// again (outside the timing) once a session reaches 100 tokens.
class Stepper {
 public:
  Stepper(const WhisperNetwork& net, const EncoderOutput& audio, int beams) : _net(net), _audio(audio), _beams(beams) {
    for (int b = 0; b < beams; ++b) _sources.push_back((b + 1) % beams);
  }
  bool needs_prompt() const { return _session.length() == 0 || _session.length() >= 3 + TOKENS_PER_WINDOW; }
  void prompt() {
    _session = _net.start(_audio, 1);
    _net.step(_session, {{SOT, EN, TRANSCRIBE}});
    _net.reorder(_session, std::vector<int>(std::size_t(_beams), 0));
  }
  void step() {
    std::vector<std::vector<int>> next(std::size_t(_beams), std::vector<int>{TIMESTAMP_0 + _token++ % 1000});
    benchmark::DoNotOptimize(_net.step(_session, next));
    _net.reorder(_session, _sources);  // beam search reorders after every step
  }

 private:
  const WhisperNetwork& _net;
  const EncoderOutput& _audio;
  int _beams;
  std::vector<int> _sources;
  DecoderState _session;
  int _token = 0;
};

const EncoderOutput& window_of(Loaded& m) {
  if (!m.audio) {
    const std::vector<float> mel = mel_window();
    m.audio = std::make_unique<EncoderOutput>(m.network->encode(mel.data(), FRAMES));
  }
  return *m.audio;
}

void BM_decoder_step(benchmark::State& state, const char* size, int beams) {
  Loaded& m = load(size, ComputeType::int8);
  Stepper stepper(*m.network, window_of(m), beams);
  const CpuClock cpu;
  for (auto _ : state) {
    if (stepper.needs_prompt()) {
      state.PauseTiming();
      stepper.prompt();
      state.ResumeTiming();
    }
    stepper.step();
  }
  cpu.report(state, "cpu_ms_per_step", 1e3);
  memory_counters(state);
}

// Another program's busy loop, pinned to the last core: what a video call or a browser does to a laptop's second
// core. This program again in a child process started with --busy-loop (spawned, not forked, so it shares none of
// the model's pages copy-on-write), paused and resumed with SIGSTOP / SIGCONT so quiet and busy runs alternate in
// one run, killed and reaped at the end, and gone with this process should it die first.
constexpr const char* BUSY_LOOP_FLAG = "--busy-loop";

[[noreturn]] void busy_loop(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  volatile unsigned long spins = 0;
  for (;;) spins = spins + 1;
}

class BusyCore {
 public:
  BusyCore() {
    const std::string parent = std::to_string(getpid());
    char* const argv[] = {const_cast<char*>("transcribe_bench"), const_cast<char*>(BUSY_LOOP_FLAG),
                          const_cast<char*>(parent.c_str()), nullptr};
    if (posix_spawn(&_pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "could not start the busy loop\n");
      std::exit(1);
    }
    pause();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(int(sysconf(_SC_NPROCESSORS_ONLN)) - 1, &set);
    sched_setaffinity(_pid, sizeof set, &set);
  }
  ~BusyCore() {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;

  void resume() {
    kill(_pid, SIGCONT);
    int status = 0;
    waitpid(_pid, &status, WCONTINUED);
    usleep(2000);  // on its core and spinning
  }
  void pause() {
    kill(_pid, SIGSTOP);
    int status = 0;
    waitpid(_pid, &status, WUNTRACED);
  }

 private:
  pid_t _pid = -1;
};

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The encoder and decoder steps beside a busy core: every iteration runs the same work first alone, then with
// the busy loop running, so both figures see the same machine. busy_over_quiet is what a user beside a video
// call loses; load_1m is the machine's load average at the end (the neighbours the figures shared it with).
void BM_beside_busy_core(benchmark::State& state, const char* size, int beams) {
  Loaded& m = load(size, ComputeType::int8);
  const bool encoder = beams == 0;
  const std::vector<float> mel = mel_window();
  std::optional<Stepper> stepper;
  if (!encoder) stepper.emplace(*m.network, window_of(m), beams);
  const int repeats = encoder ? 1 : 40;
  const auto run = [&] {
    double total = 0;
    for (int r = 0; r < repeats; ++r) {
      if (stepper && stepper->needs_prompt()) stepper->prompt();
      const double start = seconds_now();
      if (stepper)
        stepper->step();
      else
        benchmark::DoNotOptimize(m.network->encode(mel.data(), FRAMES));
      total += seconds_now() - start;
    }
    return total / repeats;
  };
  run();  // compiles the kernels and fills the buffers
  BusyCore busy;
  double quiet_s = 0, busy_s = 0;
  // Each state's figure is taken after the same work has run once in it, so the pool's turn to the caller alone
  // once a worker loses its core (and its return to the workers after the busy loop stops) is not counted in the
  // other state's figure.
  for (auto _ : state) {
    run();
    quiet_s += run();
    busy.resume();
    run();
    busy_s += run();
    busy.pause();
  }
  const double n = double(state.iterations());
  state.counters["quiet_ms"] = quiet_s / n * 1e3;
  state.counters["busy_ms"] = busy_s / n * 1e3;
  state.counters["busy_over_quiet"] = busy_s / quiet_s;
  state.counters["load_1m"] = load_average();
}

// A whole window as the transcriber runs it: encode, the prompt, 100 steps of beam search.
void BM_window(benchmark::State& state, const char* size, int beams) {
  Loaded& m = load(size, ComputeType::int8);
  const WhisperNetwork& net = *m.network;
  const std::vector<float> mel = mel_window();
  std::vector<int> sources(static_cast<std::size_t>(beams));
  for (int b = 0; b < beams; ++b) sources[std::size_t(b)] = (b + 1) % beams;
  const CpuClock cpu;
  for (auto _ : state) {
    const EncoderOutput audio = net.encode(mel.data(), FRAMES);
    DecoderState session = net.start(audio, 1);
    net.step(session, {{SOT, EN, TRANSCRIBE}}, std::vector<int>{0, 2});
    net.reorder(session, std::vector<int>(std::size_t(beams), 0));
    for (int i = 0; i < TOKENS_PER_WINDOW; ++i) {
      std::vector<std::vector<int>> next(std::size_t(beams), std::vector<int>{TIMESTAMP_0 + i});
      benchmark::DoNotOptimize(net.step(session, next));
      net.reorder(session, sources);
    }
  }
  cpu.report(state, "cpu_real_time_factor", 1.0 / WINDOW_S);
  state.counters["real_time_factor"] = benchmark::Counter(double(state.iterations()) * WINDOW_S, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  memory_counters(state);
}

// The yardstick: one int8 product of the encoder's largest shape (the FFN's [1500 x 512] x [512 x 2048] for base),
// through the same oneDNN path the network uses, on every core.
void BM_int8_gemm_peak(benchmark::State& state) {
  const int m = int(state.range(0)), n = int(state.range(1)), k = int(state.range(2));
  const parallel::ThreadPool pool(int(sysconf(_SC_NPROCESSORS_ONLN)));
  Int8Product gemm;
  std::vector<std::int8_t> a(std::size_t(m) * k, 3), b(std::size_t(n) * k, -5);
  std::vector<std::int32_t> c(std::size_t(m) * n);
  for (auto _ : state) gemm.run(m, n, k, a.data(), b.data(), c.data(), pool);
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * m * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// One row block of the encoder's int8 products (128 rows) on one thread, as the live job runs them, in
// large-v3's shapes: the attention's input and output products, the feed-forward's two. The weights rotate over
// enough copies to exceed the L3 cache, as a window's 32 layers of weights do.
void BM_int8_row_block(benchmark::State& state) {
  constexpr int ROWS = 128, COPIES = 8;
  const int n = int(state.range(0)), k = int(state.range(1));
  kernels::Int8Gemm gemm;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(-128, 127);
  std::vector<std::int8_t> a(std::size_t(ROWS) * k), b(std::size_t(COPIES) * n * k);
  for (std::int8_t& v : a) v = std::int8_t(value(random));
  for (std::int8_t& v : b) v = std::int8_t(value(random));
  std::vector<std::int32_t> c(std::size_t(ROWS) * n);
  int copy = 0;
  for (auto _ : state) {
    gemm.run(ROWS, n, k, a.data(), b.data() + std::size_t(copy) * n * k, c.data());
    copy = (copy + 1) % COPIES;
  }
  state.counters["GFLOPs"] =
      benchmark::Counter(2.0 * ROWS * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The decoder step's int8 products (beams x one token against a weight matrix): oneDNN against the direct
// kernel, with the weights' streaming rate, both on one thread. Shapes: base's vocabulary projection and FFN.
void BM_int8_few_rows(benchmark::State& state, bool direct) {
  const int m = int(state.range(0)), n = int(state.range(1)), k = int(state.range(2));
  if (direct && !kernels::small_int8_available()) {
    state.SkipWithError("no AVX-512 VNNI on this CPU");
    return;
  }
  kernels::Int8Gemm gemm;
  const parallel::ThreadPool one_thread(1);
  std::vector<std::int8_t> a(std::size_t(m) * k, 3), b(std::size_t(n) * k, -5);
  std::vector<std::int32_t> sums(static_cast<std::size_t>(n)), c(std::size_t(m) * n);
  kernels::int8_row_sums(b.data(), n, k, sums.data());
  for (auto _ : state) {
    if (direct)
      kernels::small_int8_gemm(m, n, k, a.data(), b.data(), sums.data(), c.data(), one_thread);
    else
      gemm.run(m, n, k, a.data(), b.data(), c.data());
  }
  state.counters["weights_GBps"] = benchmark::Counter(double(n) * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// The float32 yardsticks for the attention products and the convolutions, split over cores in blocks of 128
// rows as the network splits its float32 products: Debian's OpenBLAS (AVX2 kernels on this CPU) and oneDNN (the
// network's path, AVX-512).
void BM_f32_gemm_peak(benchmark::State& state, bool onednn) {
  const int m = int(state.range(0)), n = int(state.range(1)), k = int(state.range(2));
  std::vector<float> a(std::size_t(m) * k, 0.5f), b(std::size_t(n) * k, 0.25f), c(std::size_t(m) * n);
  const parallel::ThreadPool pool(int(sysconf(_SC_NPROCESSORS_ONLN)));
  constexpr int BLOCK = 128;
  kernels::F32Gemm gemm;
  for (auto _ : state)
    pool.parallel_for((m + BLOCK - 1) / BLOCK, 1, [&](int begin, int end) {
      for (int block = begin; block < end; ++block) {
        const int r0 = block * BLOCK, rows = std::min(BLOCK, m - r0);
        const float* x = a.data() + std::size_t(r0) * k;
        float* y = c.data() + std::size_t(r0) * n;
        if (onednn)
          gemm.run(rows, n, k, 1.0f, x, k, b.data(), k, true, y, n);
        else
          kernels::sgemm_nt(rows, n, k, 1.0f, x, k, b.data(), k, y, n);
      }
    });
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * m * n * k * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_int8_gemm_peak)->Args({1500, 2048, 512})->Args({1500, 3072, 768})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_int8_row_block)->Args({1280, 1280})->Args({5120, 1280})->Args({1280, 5120})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_int8_few_rows, onednn, false)->Args({1, 51865, 512})->Args({5, 51865, 512})->Args({8, 51865, 512})->Args({5, 2048, 512})->Args({16, 2048, 512})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_int8_few_rows, direct, true)->Args({1, 51865, 512})->Args({5, 51865, 512})->Args({8, 51865, 512})->Args({5, 2048, 512})->Args({16, 2048, 512})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_f32_gemm_peak, openblas, false)->Args({1500, 1500, 64})->Args({1500, 512, 1536})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_f32_gemm_peak, onednn, true)->Args({1500, 1500, 64})->Args({1500, 512, 1536})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_encoder, base_int8, "base", ComputeType::int8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_decoder_step, base_beam5, "base", 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_decoder_step, base_beam1, "base", 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_beside_busy_core, base_encoder, "base", 0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK_CAPTURE(BM_beside_busy_core, base_step_beam5, "base", 5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_beside_busy_core, base_step_beam1, "base", 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_window, base_beam5, "base", 5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_window, base_beam1, "base", 1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_encoder, base_float32, "base", ComputeType::float32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_encoder, small_int8, "small", ComputeType::int8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_decoder_step, small_beam5, "small", 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_decoder_step, small_beam1, "small", 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_window, small_beam5, "small", 5)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_encoder_large_v3_turbo)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == BUSY_LOOP_FLAG) busy_loop(pid_t(std::atoi(argv[2])));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  generate_models();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
