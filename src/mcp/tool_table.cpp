/*
 * Builds the JSON table that describes the tools to an agent: name, description, input schema and
 * behaviour hints for each. The small helpers make the parts, build_tools puts them together in a
 * fixed order, and TOOLS keeps the one finished copy. The table only describes: defaults quoted in
 * its texts are plain words, so they must be changed by hand along with the constants the tools
 * use.
 */
#include "mcp/tool_table.h"

#include <string>
#include <utility>
#include <vector>

namespace qvlf {
namespace {

// Schema for one argument. With no description the key is left out altogether, rather than written
// as null.
Json property(const char* type, const char* description = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  if (description) p["description"] = description;
  return p;
}

// What a host may assume of every tool here: it only reads the local library (so it can run without asking each
// time) and reaches nothing outside this computer.
Json annotations(const char* title) {
  Json a = Json::object();
  a["title"] = title;
  a["readOnlyHint"] = true;
  a["openWorldHint"] = false;
  return a;
}

// One table entry. The argument schema is taken by value and moved into place, and `title` ends up
// inside the annotations, not beside the name.
Json tool(const char* name, const char* title, const char* description, Json properties,
          std::vector<std::string> required = {}) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // With nothing required the key is absent, which in JSON Schema leaves every property optional.
  if (!required.empty()) schema["required"] = required;
  Json entry = Json::object();
  entry["name"] = name;
  entry["description"] = description;
  entry["inputSchema"] = std::move(schema);
  entry["annotations"] = annotations(title);
  return entry;
}

Json build_tools() {
  Json tools = Json::array();
  Json list = Json::object();
  list["limit"] = property("integer", "How many meetings to return (default 20).");
  tools.push_back(tool("meetings_list", "List meetings",
                       "List the user's recorded meetings, newest first, with their date, length and whether they "
                       "have been transcribed. Everything is read from the local database; nothing is fetched from "
                       "the web.",
                       std::move(list)));
  Json get = Json::object();
  get["meeting_id"] = property("integer");
  get["transcript"] = property("boolean", "Include the full transcript (default false).");
  tools.push_back(tool("meetings_get", "Read a meeting",
                       "Read one meeting: its summary, the decisions, the action items, and optionally the full "
                       "transcript with timestamps.",
                       std::move(get), {"meeting_id"}));
  Json search = Json::object();
  search["query"] = property("string");
  // The 20 repeats SEARCH_DEFAULT in search_tool.cpp, which also caps the limit at 100.
  search["limit"] = property("integer", "Max lines (default 20).");
  tools.push_back(tool("meetings_search", "Search transcripts",
                       "Find the moments across all meetings where something was said. Returns the line, the meeting "
                       "it is in, and the timestamp.",
                       std::move(search), {"query"}));
  Json actions = Json::object();
  actions["limit"] = property("integer", "How many meetings to read back through (default 10).");
  tools.push_back(tool("meetings_actions", "Open action items",
                       "Every open action item across recent meetings, with the meeting it came from, the timestamp, "
                       "and any deadline that was said out loud. Use this to build a follow-up list.",
                       std::move(actions)));
  tools.push_back(tool("meetings_status", "Library status", "How many meetings are stored, which input and speech model are set.",
                       Json::object()));
  return tools;
}

}  // namespace

const Json& TOOLS() {
  // Built on the first call and kept until the program exits, so the returned reference stays good
  // and later calls cost nothing. C++ makes this initialisation safe even if threads race to it.
  static const Json tools = build_tools();
  return tools;
}

}  // namespace qvlf
