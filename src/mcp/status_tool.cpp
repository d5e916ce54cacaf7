// meetings_status: five lines on the library, the input and the speech model.
#include <string>
#include <vector>

#include "core/meetings.h"
#include "frame/brand.h"
#include "mcp/dispatch.h"
#include "mcp/tool_text.h"

namespace qvlf {

std::string Server::status(const Json&) {
  const Json s = meetings.status();
  const std::string device = s.value("device", std::string());
  const std::string model = s.value("model", std::string());
  std::vector<std::string> lines{
      _app_name + " " + VERSION,
      "Meetings: " + _grouped(s.value("meetings", std::int64_t{0})),
      "Recorded: " + format_clock(s.value("seconds", 0.0)),
      "Input: " + (device.empty() ? std::string("none found") : device) +
          (s.value("both_sides", false) ? " (both sides)" : " (this room only)"),
      "Speech model: " + model + (s.value("model_ready", false) ? "" : " (not downloaded yet)")};
  return mcp::join(lines);
}

}  // namespace qvlf
