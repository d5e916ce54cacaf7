// meetings_status: five lines on the library, the input and the speech model.
#include <string>
#include <vector>

#include "core/meetings.h"
#include "frame/brand.h"
#include "mcp/dispatch.h"
#include "mcp/tool_text.h"

namespace qvlf {

std::string Server::status(const Json&) {
  const MeetingsStatus s = meetings.status();
  std::vector<std::string> lines{
      _app_name + " " + VERSION,
      "Meetings: " + _grouped(s.meetings),
      "Recorded: " + format_clock(s.seconds),
      "Input: " + (s.device.empty() ? std::string("none found") : s.device) +
          (s.both_sides ? " (both sides)" : " (this room only)"),
      "Speech model: " + s.model + (s.model_ready ? "" : " (not downloaded yet)")};
  return mcp::join(lines);
}

}  // namespace qvlf
