#pragma once
// The agent server's protocol and its five read-only tools, apart from process start-up so that tests, the
// fuzzer and the benchmark can drive it over any engine and any pair of streams.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qvlf {

class Meetings;

inline constexpr const char* PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* SERVER_NAME = "quiverleaf-meeting-notes";

// The tool table that tools/list returns, five entries in a fixed order.
const Json& TOOLS();

// Thread: one; messages are handled one at a time.
class Server {
 public:
  // `meetings` must outlive the server; `app_name` heads the status text.
  Server(Meetings& meetings, std::string app_name);

  // The response to one message, or absent when none is due. Never throws.
  std::optional<Json> handle(const Json& message);
  // A tool result: {"content": [{"type": "text", "text": ...}]}, plus "isError": true on failure. Never throws.
  Json call_tool(const std::string& name, const Json& arguments);

  // One operation per tool: the arguments map in, the tool's text out; throws on a bad argument.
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

// Reads `in` line by line until it ends, answering each message on `out` as one line, flushed at once. Lines
// that are blank, not JSON, or not a message are skipped without a reply.
void serve(Server& server, std::istream& in, std::ostream& out);

// Lines longer than this are read through and dropped, so one runaway line cannot exhaust memory.
inline constexpr std::size_t MAX_LINE_BYTES = 64u << 20;

// The integer rule for `limit` and `meeting_id`: missing, null, false, 0, "", [] and {} give `fallback`;
// numbers truncate toward zero; true is 1; a string of a signed decimal integer (whitespace around allowed) is
// that integer; anything else throws InvalidArgumentError naming the argument.
std::int64_t _integer_argument(const Json& arguments, const char* name, std::int64_t fallback);
// `_integer_argument` clamped to [1, maximum].
std::int64_t _limit_argument(const Json& arguments, std::int64_t fallback, std::int64_t maximum);
// Whether an argument counts as set: anything but missing, null, false, 0, "", [] and {}.
bool _truthy(const Json* value);
// A text the way Python's repr shows a str: in quotes, with backslash escapes for the unprintable.
std::string _quoted(std::string_view text);
// 1234567 -> "1,234,567".
std::string _grouped(std::int64_t value);

}  // namespace qvlf
