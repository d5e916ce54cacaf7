// meetings_search: the transcript lines that match a query, newest meeting first.
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/unicode.h"
#include "core/meetings.h"
#include "mcp/arguments.h"
#include "mcp/dispatch.h"
#include "mcp/tool_text.h"

namespace qvlf {
namespace {
constexpr std::int64_t SEARCH_DEFAULT = 20, SEARCH_MAX = 100;
}  // namespace

std::string Server::search(const Json& arguments) {
  // Queries that are null, false, 0 or "" count as unset and reach the "No query" reply, while a
  // truthy value that isn't a string, such as 5, throws.
  const Json* value = mcp::member(arguments, "query");
  std::string query;
  if (_truthy(value)) {
    if (!value->is_string()) throw InvalidArgumentError("query must be text, not " + mcp::shown(*value) + ".");
    query = unicode::strip(value->get_ref<const std::string&>());
  } else if (value && (value->is_array() || value->is_object())) {
    throw InvalidArgumentError("query must be text, not " + mcp::shown(*value) + ".");
  }
  // A query of nothing but whitespace also ends here, since it was stripped first. The limit is
  // read afterwards, so a bad limit goes unreported when there is no query.
  if (query.empty()) return "No query was supplied.";
  const std::int64_t limit = _limit_argument(arguments, SEARCH_DEFAULT, SEARCH_MAX);
  const std::vector<SearchHit> hits = meetings.search(query, limit);
  const std::string quoted = _quoted(query);
  if (hits.empty()) return "Nothing in any meeting matches " + quoted + ".";
  std::vector<std::string> lines{std::to_string(hits.size()) + " lines matching " + quoted + ":", ""};
  for (const SearchHit& hit : hits) {
    lines.push_back("[" + std::to_string(hit.meeting_id) + "] " + hit.title + " at " + hit.timestamp());
    lines.push_back("    " + labelled(hit.side, unicode::strip(hit.text)));
  }
  return mcp::join(lines);
}

}  // namespace qvlf
