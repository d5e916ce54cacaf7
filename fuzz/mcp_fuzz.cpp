// Fuzzes the agent server: the line loop over arbitrary bytes, and `handle` over whatever JSON they hold. Every
// reply must be one line holding one ASCII JSON object; anything else, or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "mcp/dispatch.h"
#include "mcp/message_loop.h"
#include "core/meetings.h"

namespace {

using namespace qvlf;

class NoAudio : public AudioSource {
 public:
  void ready() override { throw RecorderError("no audio while fuzzing"); }
  std::unique_ptr<InputStream> open(std::optional<int>, int, Recorder&) override { return nullptr; }
};

// One small library for the whole run, so every input meets meetings, notes, segments and search hits.
Server& server() {
  static Meetings* meetings = [] {
    char pattern[] = "/tmp/qvlf-mcp-fuzz-XXXXXX";
    const std::filesystem::path home = mkdtemp(pattern);
    MeetingsHooks hooks;
    hooks.audio = std::make_shared<NoAudio>();
    hooks.list_inputs = [] { return std::vector<Device>{Device{0, "BlackHole 2ch", 2, true}}; };
    auto* engine = new Meetings(Locations::under(home), Json::object(), hooks);
    for (int i = 0; i < 3; ++i) {
      const auto id = engine->store.create_meeting("Sync caf\u00e9 " + std::to_string(i), 1.7e9 + i * 60.0,
                                                   home / "Recordings" / "x.wav");
      engine->store.replace_segments(id, {{1, 2, "We decided to ship the budget on Friday.", 0},
                                          {3, 4, "Anna will send the deck by Monday.", 1}});
      engine->store.save_notes(id, "Budget.", {"We decided to ship the budget on Friday."},
                               {"Anna will send the deck by Monday."}, i ? "ollama" : "");
    }
    return engine;
  }();
  static Server instance(*meetings, "Quiverleaf Meeting Notes");
  return instance;
}

void check_replies(const std::string& out) {
  std::size_t begin = 0;
  while (begin < out.size()) {
    const std::size_t end = out.find('\n', begin);
    if (end == std::string::npos) std::abort();  // a reply without its line feed
    const std::string line = out.substr(begin, end - begin);
    for (const unsigned char c : line)
      if (c >= 0x80 || c < 0x20) std::abort();
    if (!parse_json(line).is_object()) std::abort();
    begin = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Server& agent = server();

  std::istringstream in(input);
  std::ostringstream out;
  serve(agent, in, out);
  check_replies(out.str());

  // The same bytes as one message, bypassing the loop's skipping of what is not an object.
  try {
    const Json message = parse_json(input);
    if (const std::optional<Json> reply = agent.handle(message)) check_replies(dumps(*reply) + "\n");
    agent.call_tool("meetings_search", message);
    agent.call_tool("meetings_list", message);
    agent.call_tool("meetings_get", message);
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
