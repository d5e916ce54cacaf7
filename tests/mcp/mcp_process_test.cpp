// The agent server as a real process: what reaches its standard output, how it ends, and how it behaves beside
// other processes that use the same library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>

#include "mcp/dispatch.h"
#include "mcp/message_loop.h"
#include "base/json.h"
#include "core/meetings.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ChildProcess;
using testing::TempDir;

fs::path program() { return testing::binary_dir() / "src" / "app" / "quiverleaf-meeting-notes"; }

// The home folder the program uses on this system for a given HOME.
Locations home_locations(const fs::path& home) {
  // This repeats the program's folder rule for systems other than Mac and Windows. The tests need
  // it to put a library where the child process will look, so it has to follow any change to that
  // rule or to the brand's folder name.
  return Locations::under(home / ".config" / "quiverleaf-meeting-notes");
}

// The message loop takes one message per line, so the JSON has to stay on a single line and the
// final line break is what completes the request.
std::string call(int id, const std::string& tool, const Json& arguments = Json::object()) {
  return dumps({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", arguments}}}}) +
         "\n";
}

// Audio that never arrives by itself: the test feeds the recorder.
class FeedAudio : public AudioSource {
  struct Stream : InputStream {};

 public:
  void ready() override {}
  // The recorder is ignored on purpose: the stream makes no callbacks, and the test passes samples
  // to the recorder directly.
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder&) override { return std::make_unique<Stream>(); }
};

// Speaks one line, but only once the test opens the gate, so agents are asked while the transcription runs.
class GatedLine : public SpeechStream {
 public:
  explicit GatedLine(std::shared_future<void> gate) : _gate(std::move(gate)) {}
  double duration_s() const override { return 2; }
  // The first call blocks until the gate opens and returns the segment; the second returns no
  // value, which ends the speech. A gate that is not opened would hold the transcribing thread for
  // good.
  std::optional<Segment> next() override {
    if (_done) return std::nullopt;
    _gate.wait();
    _done = true;
    return Segment{0, 2, "Anna will send the budget by Friday."};
  }

 private:
  std::shared_future<void> _gate;
  bool _done = false;
};

class GatedModel : public SpeechModel {
 public:
  std::unique_ptr<SpeechStream> transcribe(const fs::path&, const SpeechRequest&) override {
    // Transcription starts on another thread while the test swaps the gate for each round, so both
    // sides take the mutex. The stream gets its own copy of the shared future and needs no lock
    // while it waits.
    std::lock_guard lock(mutex);
    return std::make_unique<GatedLine>(gate);
  }
  std::mutex mutex;
  std::shared_future<void> gate;
};

class McpProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program())) GTEST_SKIP() << "the program is not built: " << program();
  }
  // This member comes first because the locations and the environment below are computed from its
  // path.
  TempDir home{"qvlf-mcp-home"};
  Locations locations = home_locations(home.path());
  std::map<std::string, std::string> env{{"HOME", home.path().string()}, {"QVLF_BRAND", ""}};

  std::shared_ptr<GatedModel> speech = std::make_shared<GatedModel>();

  std::unique_ptr<Meetings> window_engine() {
    MeetingsHooks hooks;
    hooks.audio = std::make_shared<FeedAudio>();
    hooks.list_inputs = [] { return std::vector<Device>{}; };
    // The hook hands out the fixture's own model, so the test can set the gate while the engine is
    // using it. No real speech model is loaded.
    hooks.load_speech = [this](const std::string&, const fs::path&) { return speech; };
    return std::make_unique<Meetings>(locations, Settings{.notes_backend = "off"}, hooks);
  }
};

TEST_F(McpProcess, StandardOutputCarriesOnlyTheResponses) {
  {
    // The block closes this engine before the process starts, so the process reads what was stored
    // and not a library still held open here.
    auto engine = window_engine();
    const auto id = engine->store.create_meeting("Café sync", 1741097109.0, locations.recordings_dir / "a.wav");
    engine->store.replace_segments(id, {{3, 5, "Anna will send the budget by Friday.", 0}});
    engine->store.save_notes(id, "Budget talk.", {}, {"Anna will send the budget by Friday."}, "");
  }
  // A settings file that cannot be read: its complaint must not reach standard output.
  testing::write_file(locations.settings_path, "{ not json");

  std::string input = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
                      "garbage\n\n[]\n"
                      R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})" "\n"
                      R"({"jsonrpc":"2.0","method":"ping"})" "\n"
                      R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})" "\n";
  input += call(1, "meetings_list") + call(2, "meetings_get", {{"meeting_id", 1}, {"transcript", true}}) +
           call(3, "meetings_search", {{"query", "budget"}}) + call(4, "meetings_actions") +
           call(5, "meetings_status") + call(6, "meetings_list", {{"limit", "abc"}});

  const testing::ProcessResult result = testing::run_process({program().string(), "--mcp"}, input, env);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("[Config]"));

  // The same requests answered in-process over the same library give every byte the process may write.
  Meetings reader(locations, Settings{});
  // The settings are the defaults, which is also what the process falls back to after its
  // unreadable file. Otherwise an answer that depends on the settings could differ.
  Server server(reader, "Quiverleaf Meeting Notes");
  std::istringstream in(input);
  std::ostringstream expected;
  serve(server, in, expected);
  EXPECT_EQ(result.out, expected.str());

  std::istringstream lines(result.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(parse_json(line).is_object()) << line;
    // The unsigned type is needed: where plain char is signed, a byte from 80 upwards is negative
    // and would pass the comparison.
    for (const unsigned char c : line) ASSERT_LT(c, 0x80) << line;
  }
  // Nine answers belong to the requests with an id: initialize, tools/list, resources/list and the
  // six calls. The two notifications, the garbage, the blank line and the empty array get none.
  EXPECT_EQ(count, 9);
  EXPECT_THAT(result.out, HasSubstr(R"(Caf\u00e9 sync)"));
}

TEST_F(McpProcess, EndsWithAFailureWhenTheLibraryCannotBeOpened) {
  testing::write_file(home / "blocked", "");
  auto blocked = env;
  blocked["HOME"] = (home / "blocked").string();  // a file: no folder can be made below it
  const auto result = testing::run_process({program().string(), "--mcp"},
                                           R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n", blocked);
  EXPECT_NE(result.status, 0);
  // The waiting ping gets no answer, so the client sees an ended process and not a malformed
  // reply; the reason goes to standard error.
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err, "");
}

TEST_F(McpProcess, TwoAgentsAnswerWhileTheWindowRecordsAndTranscribes) {
  auto engine = window_engine();
  ChildProcess first({program().string(), "--mcp"}, env);
  ChildProcess second({program().string(), "--mcp"}, env);
  int id = 0, answered = 0;
  const auto ask_all = [&](ChildProcess& agent) {
    const std::string requests[] = {call(++id, "meetings_list", {{"limit", 200}}),
                                    call(++id, "meetings_get", {{"meeting_id", id / 7 + 1}, {"transcript", true}}),
                                    call(++id, "meetings_search", {{"query", "budget"}}),
                                    call(++id, "meetings_actions", {{"limit", 100}})};
    // Each answer is read before the next request is sent, so an agent blocked by the window's
    // work would stall here and not go unnoticed.
    for (const std::string& request : requests) {
      agent.write(request);
      const std::optional<std::string> line = agent.read_line();
      // A failed ASSERT leaves only this lambda and the rounds go on. The total of answers checked
      // at the end shows whether any were cut short.
      ASSERT_TRUE(line) << agent.err();
      const Json response = parse_json(*line);
      EXPECT_FALSE(response.at("result").contains("isError")) << *line;
      ++answered;
    }
  };
  for (int round = 0; round < 12; ++round) {
    const Meeting started = engine->start_recording();
    ask_all(first);
    const std::vector<float> audio(8000, 0.1f);
    engine->recorder._on_audio(audio.data(), audio.size(), 1);
    ask_all(second);
    const auto stopped = engine->stop_recording();
    ASSERT_TRUE(stopped);
    std::promise<void> gate;
    {
      // The new gate must be in place before process starts, or the model would hand out the
      // opened gate of the round before and the agent would not be asked during the transcription.
      std::lock_guard lock(speech->mutex);
      speech->gate = gate.get_future().share();
    }
    auto job = std::async(std::launch::async, [&] { return engine->process(started.id); });
    ask_all(first);  // while the worker transcribes
    // This has to come before job.get, which waits for the worker that is waiting for the gate.
    gate.set_value();
    EXPECT_FALSE(job.get().actions.empty());
    engine->rename(started.id, "Round " + std::to_string(round));
    ask_all(second);
    // Rounds 2, 5, 8 and 11 delete their meeting, so 8 of the 12 remain for the last check.
    if (round % 3 == 2) engine->delete_meeting(started.id);
  }
  // Twelve rounds ask an agent four times with four requests each, which makes 192 answers.
  EXPECT_EQ(answered, 12 * 4 * 4);
  EXPECT_EQ(first.finish(), 0) << first.err();
  EXPECT_EQ(second.finish(), 0) << second.err();
  EXPECT_EQ(engine->meetings().size(), 8u);
}

}  // namespace
}  // namespace qvlf
