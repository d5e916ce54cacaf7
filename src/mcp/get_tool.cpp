// meetings_get: one meeting's notes document, and its transcript when asked for.
#include <optional>
#include <string>
#include <vector>

#include "core/notes/export.h"
#include "core/meetings.h"
#include "mcp/arguments.h"
#include "mcp/dispatch.h"

namespace qvlf {

std::string Server::get_meeting(const Json& arguments) {
  // An absent meeting_id becomes 0 and is looked up like any other id. An unknown id gives a plain
  // answer, not a thrown error, so the result carries no isError.
  const std::int64_t id = _integer_argument(arguments, "meeting_id", 0);
  const std::optional<Meeting> found = meetings.meeting(id);
  if (!found) return "No meeting with id " + std::to_string(id) + ".";
  std::string text = notes_markdown(*found, meetings.notes_for(id));
  if (_truthy(mcp::member(arguments, "transcript"))) {
    const std::vector<Segment> segments = meetings.segments(id);
    // A meeting without segments gets no transcript heading, even when the transcript was asked
    // for.
    if (!segments.empty()) {
      text += "\n## Transcript\n\n";
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) text += "\n\n";
        text += "**" + segments[i].timestamp() + "** " + labelled(segments[i].side, segments[i].text);
      }
      text += "\n";
    }
  }
  return text;
}

}  // namespace qvlf
