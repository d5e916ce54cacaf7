// What the model path costs beyond the model itself: building the prompt from a long meeting, reading the
// answer, and one loopback round trip over HTTP and over HTTPS.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/notes/generated_notes.h"
#include "core/notes/llm.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace {

using namespace qvlf;

// Two hours of speech, one segment every four seconds, with accents so code points and bytes differ.
std::vector<Segment> two_hour_meeting() {
  std::vector<Segment> segments;
  for (int i = 0; i < 1800; ++i) {
    // Each segment leaves half a second of silence before the next: the last, i = 1799, runs from
    // 7196 to 7199.5 s. The text keeps spaces at both ends, and its é takes two bytes and each
    // dash three.
    segments.push_back({i * 4.0, i * 4.0 + 3.5,
                        "  Speaker " + std::to_string(i % 5) +
                            " said the caf\xc3\xa9 launch \xe2\x80\x94 maybe next week \xe2\x80\x94 needs review. ",
                        i});
  }
  return segments;
}

// Builds an answer with 15 decisions and 15 actions. Both forms hold the same object, so the two
// runs differ only in what surrounds it.
std::string model_answer(bool fenced) {
  Json decisions = Json::array();
  Json actions = Json::array();
  for (int i = 0; i < 15; ++i) {
    decisions.push_back(Json{{"text", "Decision " + std::to_string(i) + " \u2014 settled"}, {"at", "1:02:03"}});
    actions.push_back(Json{{"text", "Alice will do task " + std::to_string(i) + " by Friday"}, {"at", "12:34"}});
  }
  const std::string object =
      dumps(Json{{"summary", "The team reviewed the launch \u2013 and agreed on dates."}, {"decisions", decisions},
                 {"actions", actions}},
            {.indent = 2, .ensure_ascii = false});
  // Neither form is bare JSON: the reader has to get past a code fence or a sentence on each side
  // to reach the object.
  return fenced ? "```json\n" + object + "\n```" : "Here are the notes you asked for:\n" + object + "\nThanks!";
}

// Ignores the prompt and returns a copy of the stored answer, so a benchmark using it times the
// work around the model and no inference or network.
class Scripted : public Backend {
 public:
  explicit Scripted(std::string answer) : _answer(std::move(answer)) {}
  std::string name() const override { return "scripted"; }
  bool local() const override { return true; }
  bool available() const override { return true; }
  std::string complete(const std::string&, const std::string&, double) const override { return _answer; }

 private:
  std::string _answer;
};

void BM_transcript_for_model_2h(benchmark::State& state) {
  // The segments are built before the loop, so only the prompt's construction is timed.
  const std::vector<Segment> segments = two_hour_meeting();
  for (auto _ : state) benchmark::DoNotOptimize(_transcript_for_model(segments));
  state.counters["meetings_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_transcript_for_model_2h)->Unit(benchmark::kMillisecond);

// The whole model path with an instant model: prompt, answer reading, items, de-dashing, and the extractive floor.
void BM_generated_notes_instant_model(benchmark::State& state) {
  const std::vector<Segment> segments = two_hour_meeting();
  // The argument picks the answer's form: 1 is fenced, 0 has prose around the object.
  const Scripted backend(model_answer(state.range(0) != 0));
  for (auto _ : state) benchmark::DoNotOptimize(generated_notes(segments, &backend, "ollama"));
  state.SetLabel(state.range(0) != 0 ? "fenced answer" : "prose around the object");
}
BENCHMARK(BM_generated_notes_instant_model)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_load_json(benchmark::State& state) {
  const std::string answer = model_answer(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(_load_json(answer));
  state.SetLabel(state.range(0) != 0 ? "fenced answer" : "prose around the object");
  // Total bytes read over all iterations, which the library turns into a throughput; the two forms
  // differ slightly in length, so this compares them more fairly than time alone.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_load_json)->Arg(1)->Arg(0);

// One completion against a loopback server that answers at once: the client's own overhead per request.
void BM_complete_loopback(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  // Declared before the server, so the folder is removed only after the server has been destroyed.
  qvlf::testing::TempDir folder("qvlf-bench-certs");
  const auto certificates = qvlf::testing::make_test_certificates(folder.path());
  // With no certificate the server speaks plain HTTP, so the same setup serves both runs.
  qvlf::testing::HttpServer server(tls ? std::optional(certificates.trusted) : std::nullopt);
  qvlf::testing::HttpResponse reply;
  // One body answers both clients: it carries the content under a top-level message, the Ollama
  // shape, and under choices, the OpenRouter shape.
  reply.body = R"({"message": {"content": "ok"}, "choices": [{"message": {"content": "ok"}}]})";
  server.route("POST", "/api/chat", reply);
  server.route("POST", "/api/v1/chat/completions", reply);
  HttpOptions options;
  // The client needs the test authority to verify the loopback server's certificate, which no
  // system store would vouch for.
  options.ca_file = certificates.ca_certificate.string();
  // The request carries a whole two-hour transcript, so the round trip includes sending a
  // realistic prompt. It is built once, outside the timing.
  const std::string user = _transcript_for_model(two_hour_meeting());
  const OllamaBackend ollama(server.url(), "m", options);
  // The last argument points the client at the loopback server. Both clients are built in either
  // run, but only the one matching tls is called.
  const OpenRouterBackend openrouter("sk-bench", "m", options, server.url() + "/api/v1/chat/completions");
  for (auto _ : state) {
    benchmark::DoNotOptimize(tls ? openrouter.complete(std::string(_SYSTEM), user) : ollama.complete(std::string(_SYSTEM), user));
  }
  state.SetLabel(tls ? "HTTPS (OpenRouter shape)" : "HTTP (Ollama shape)");
}
BENCHMARK(BM_complete_loopback)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
