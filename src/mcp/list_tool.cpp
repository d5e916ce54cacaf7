// meetings_list: the newest meetings, two lines each.
#include <string>
#include <vector>

#include "base/local_time.h"
#include "core/meetings.h"
#include "mcp/arguments.h"
#include "mcp/dispatch.h"
#include "mcp/tool_text.h"

namespace qvlf {
namespace {
// The first applies when no limit is set; larger requests are cut to the second, so 5000 reads
// 200.
constexpr std::int64_t LIST_DEFAULT = 20, LIST_MAX = 200;
}  // namespace

std::string Server::list_meetings(const Json& arguments) {
  const std::int64_t limit = _limit_argument(arguments, LIST_DEFAULT, LIST_MAX);
  const std::vector<Meeting> found = meetings.meetings(limit);
  if (found.empty()) return "No meetings have been recorded yet.";
  // The empty second entry becomes the blank line under the heading once the lines are joined.
  std::vector<std::string> lines{std::to_string(found.size()) + " meetings, newest first:", ""};
  for (const Meeting& m : found) {
    lines.push_back("[" + std::to_string(m.id) + "] " + m.title);
    // The stored state is shown only while there are no notes.
    lines.push_back("    " + format_local_time(m.started_at, "%Y-%m-%d %H:%M") + mcp::DOT + m.clock() + mcp::DOT +
                    (m.has_notes() ? std::string("notes ready") : std::string(state_name(m.state))));
  }
  return mcp::join(lines);
}

}  // namespace qvlf
