// meetings_actions: the open action items of the newest meetings, with any deadline said out loud.
#include <string>
#include <utility>
#include <vector>

#include "base/local_time.h"
#include "core/meetings.h"
#include "core/notes/notes.h"
#include "mcp/arguments.h"
#include "mcp/dispatch.h"
#include "mcp/tool_text.h"

namespace qvlf {
namespace {
constexpr std::int64_t ACTIONS_DEFAULT = 10, ACTIONS_MAX = 100;
}  // namespace

std::string Server::actions(const Json& arguments) {
  const std::int64_t limit = _limit_argument(arguments, ACTIONS_DEFAULT, ACTIONS_MAX);
  std::vector<std::string> lines;
  for (const Meeting& m : meetings.meetings(limit)) {
    if (m.actions.empty()) continue;  // notes_for would rebuild nothing; spare the transcript read
    const Notes notes = meetings.notes_for(m.id);
    if (notes.actions.empty()) continue;
    lines.push_back(m.title + " (" + format_local_time(m.started_at, "%Y-%m-%d") + ", meeting " +
                    std::to_string(m.id) + ")");
    for (const DueNote& item : mark_due_dates(notes.actions)) {
      std::string line = "  - " + item.text + "  (at " + item.at + ")";
      if (!item.due.empty()) line += "  [due " + item.due + "]";
      lines.push_back(std::move(line));
    }
    lines.emplace_back();
  }
  if (lines.empty()) return "No action items were found in the meetings read.";
  return "Open action items:\n\n" + mcp::join(lines);
}

}  // namespace qvlf
