#pragma once
// The agent server's protocol: one JSON-RPC message in, its response out, and tool calls routed to the five
// read-only tools. Apart from process start-up and the line loop, so that tests, the fuzzer and the benchmark can
// drive it over any engine.
#include <optional>
#include <string>

#include "base/json.h"

namespace qvlf {

class Meetings;

inline constexpr const char* PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* SERVER_NAME = "quiverleaf-meeting-notes";

// Thread: one; messages are handled one at a time.
class Server {
 public:
  // `meetings` must outlive the server; `app_name` heads the status text.
  Server(Meetings& meetings, std::string app_name);

  // The response to one message, or absent when none is due. Never throws.
  std::optional<Json> handle(const Json& message);
  // A tool result: {"content": [{"type": "text", "text": ...}]}, plus "isError": true on failure. Never throws.
  Json call_tool(const std::string& name, const Json& arguments);

  // One operation per tool: the arguments map in, the tool's text out; throws on a bad argument. Each lives in
  // its own file (list_tool.cpp, get_tool.cpp, search_tool.cpp, actions_tool.cpp, status_tool.cpp).
  std::string list_meetings(const Json& arguments);
  std::string get_meeting(const Json& arguments);
  std::string search(const Json& arguments);
  std::string actions(const Json& arguments);
  std::string status(const Json& arguments);

  Meetings& meetings;

 private:
  const std::string _app_name;
};

// {"jsonrpc": "2.0", "id": id, "result": result}, or absent when the id is absent (missing or null).
std::optional<Json> _result(const Json* id, Json result);

}  // namespace qvlf
