/*
 * Serves the meeting library to an agent as JSON-RPC messages, one per line. serve() reads a line,
 * repairs and parses it, and gives the object to Server::handle(), which replies directly or sends
 * a tool call through call_tool() to one of five members. Those members read their arguments by
 * shared leniency rules, query the Meetings object the server refers to, and return plain text
 * that is wrapped as a tool result. Failures stay local: a bad line is skipped, a failing tool
 * yields a result marked isError, and the loop goes on until the input ends or the output fails.
 */
#include "mcp/mcp_tools.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <istream>
#include <limits>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

#include "frame/brand.h"
#include "base/errors.h"
#include "base/unicode.h"
#include "core/export.h"
#include "core/meetings.h"
#include "core/notes.h"

namespace qvlf {
namespace {

// In each pair the first value applies when `limit` counts as unset, and the second is where
// larger requests are cut without an error. The defaults are also spelled out in the descriptions
// in build_tools(), so change both together.
constexpr std::int64_t LIST_DEFAULT = 20, LIST_MAX = 200;
constexpr std::int64_t SEARCH_DEFAULT = 20, SEARCH_MAX = 100;
constexpr std::int64_t ACTIONS_DEFAULT = 10, ACTIONS_MAX = 100;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr const char* DOT = " \u00B7 ";

// Success and failure share this shape; the isError member is present only on failure, never as
// false.
Json text_content(const std::string& text, bool is_error = false) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = text;
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  if (is_error) result["isError"] = true;
  return result;
}

// Returns a pointer into `object`, not a copy, so it must not be used after that value is changed
// or gone.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Line feeds go between entries only. The text therefore ends with one only when the last entry is
// empty, as in actions().
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string local_format(double seconds, const char* format) {
  // Rounding down keeps times before 1970 in the right second: -0.5 becomes -1, where a bare cast
  // would give 0.
  const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[64];
  // strftime returns 0 when the result does not fit, which would give an empty text; the formats
  // used here need 16 characters at most.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

// A value as an error message shows it: texts in their quoted form, anything else as JSON.
std::string shown(const Json& value) { return value.is_string() ? _quoted(value.get_ref<const std::string&>()) : dumps(value); }

std::int64_t saturated(double value) {
  // Kept just under 2^63, because a cast from a double outside the int64 range is undefined.
  // Anything from 9.2e18 upward becomes the maximum, so 1e19 does too.
  constexpr double LIMIT = 9.2e18;
  if (value >= LIMIT) return std::numeric_limits<std::int64_t>::max();
  if (value <= -LIMIT) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

// Accepts an optional sign and then ASCII digits only: "+7" gives 7, while "7.0", "-" and the
// empty text give nothing. The caller strips surrounding whitespace first.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    // Asks whether value * 10 + digit would pass MAX without computing it. The loop continues
    // after an overflow so that the remaining characters are still checked to be digits.
    if (value > (MAX - digit) / 10) overflow = true;
    else value = value * 10 + digit;
  }
  // The lowest int64 also arrives here, since its magnitude is one more than MAX, and the
  // saturated result is exactly that number.
  if (overflow) return negative ? std::numeric_limits<std::int64_t>::min() : MAX;
  return negative ? -value : value;
}

// The error kinds an agent sees, named after our typed errors.
std::string kind_of(const std::exception& e) {
  if (dynamic_cast<const InvalidArgumentError*>(&e)) return "InvalidArgumentError";
  if (dynamic_cast<const NotFoundError*>(&e)) return "NotFoundError";
  if (dynamic_cast<const StoreError*>(&e)) return "StoreError";
  if (dynamic_cast<const FormatError*>(&e)) return "FormatError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "FileSystemError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "Error";
}

Json property(const char* type, const char* description = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  if (description) p["description"] = description;
  return p;
}

// Builds one entry of the tools/list reply. The schema only informs the client: nothing here
// checks a call against it, so "required" is not enforced and each tool must cope with absent
// arguments.
Json tool(const char* name, const char* description, Json properties, std::vector<std::string> required = {}) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = required;
  Json entry = Json::object();
  entry["name"] = name;
  entry["description"] = description;
  entry["inputSchema"] = std::move(schema);
  return entry;
}

// The names given here have to match those in TOOL_OPS, which is what call_tool() searches.
Json build_tools() {
  Json tools = Json::array();
  Json list = Json::object();
  list["limit"] = property("integer", "How many meetings to return (default 20).");
  tools.push_back(tool("meetings_list",
                       "List the user's recorded meetings, newest first, with their date, length and whether they "
                       "have been transcribed. Everything is read from the local database; nothing is fetched from "
                       "the web.",
                       std::move(list)));
  Json get = Json::object();
  get["meeting_id"] = property("integer");
  get["transcript"] = property("boolean", "Include the full transcript (default false).");
  tools.push_back(tool("meetings_get",
                       "Read one meeting: its summary, the decisions, the action items, and optionally the full "
                       "transcript with timestamps.",
                       std::move(get), {"meeting_id"}));
  Json search = Json::object();
  search["query"] = property("string");
  search["limit"] = property("integer", "Max lines (default 20).");
  tools.push_back(tool("meetings_search",
                       "Find the moments across all meetings where something was said. Returns the line, the meeting "
                       "it is in, and the timestamp.",
                       std::move(search), {"query"}));
  Json actions = Json::object();
  actions["limit"] = property("integer", "How many meetings to read back through (default 10).");
  tools.push_back(tool("meetings_actions",
                       "Every open action item across recent meetings, with the meeting it came from, the timestamp, "
                       "and any deadline that was said out loud. Use this to build a follow-up list.",
                       std::move(actions)));
  tools.push_back(tool("meetings_status", "How many meetings are stored, which input and speech model are set.",
                       Json::object()));
  return tools;
}

using ToolOp = std::string (Server::*)(const Json&);
struct ToolEntry {
  std::string_view name;
  ToolOp op;
};
// A linear search over these five names routes each call. The members all take the arguments map,
// even status(), which ignores it, so that one pointer type fits.
constexpr ToolEntry TOOL_OPS[] = {{"meetings_list", &Server::list_meetings},
                                  {"meetings_get", &Server::get_meeting},
                                  {"meetings_search", &Server::search},
                                  {"meetings_actions", &Server::actions},
                                  {"meetings_status", &Server::status}};

// Reads one line (without its line feed) into `line`; false at the end of input. A line past MAX_LINE_BYTES
// comes back empty, so it is skipped like a blank one.
bool read_line(std::istream& in, std::string& line) {
  line.clear();
  // `any` tells a blank line, which returns true, from the end of input, which returns false. It
  // also lets a last line without a line feed be delivered before the end is reported.
  bool any = false, too_long = false;
  char buffer[1 << 16];
  for (;;) {
    in.getline(buffer, sizeof buffer);
    std::size_t n = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return false;
    const bool at_end = in.eof();
    // getline sets failbit without eofbit when the buffer fills before a line feed, meaning that
    // more of the same line follows.
    const bool buffer_full = in.fail() && !at_end;
    const bool line_feed = !in.fail() && !at_end;
    if (line_feed) --n;  // counted by gcount, not stored
    any = any || n > 0 || line_feed;
    // Checked before appending, so the stored line never grows past the limit.
    if (!too_long && line.size() + n > MAX_LINE_BYTES) {
      too_long = true;
      // Swapping with a temporary gives the memory back, which clear() need not do. The rest of
      // the line is still read, but thrown away.
      std::string().swap(line);
    }
    if (!too_long) line.append(buffer, n);
    if (buffer_full) {
      // Without clearing failbit the next getline would extract nothing.
      in.clear();
      continue;
    }
    return any;
  }
}

// The code point starting at `i` of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  // Goes through unsigned char because char may be signed, and a negative lead byte would pass the
  // < 0x80 test.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // The lead byte alone tells the length. For C2 A0, 0x02 << 6 gives 0x80, and adding 0x20 gives
  // U+00A0.
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
              (byte(3) & 0x3F),
          4};
}

// unicode::strip for valid UTF-8 that looks only at the ends, so a long line costs no more than one pass.
std::string_view strip_ends(std::string_view text) {
  // Both ends are kept as byte offsets that stay on code point boundaries. If everything is
  // whitespace, the first loop brings begin up to end and the result is empty.
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const auto [cp, n] = code_point_at(text, begin);
    if (!unicode::is_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte: for a text ending in E3 80
    // 80, start moves back two bytes to E3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!unicode::is_space(code_point_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

// Built on the first call and kept for the life of the process; tools/list copies it into each
// reply.
const Json& TOOLS() {
  static const Json tools = build_tools();
  return tools;
}

// A message without an id, or with a null one, expects no reply, so the finished result is
// discarded here. Callers need not check the id themselves.
std::optional<Json> _result(const Json* id, Json result) {
  if (!id || id->is_null()) return std::nullopt;
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = *id;
  response["result"] = std::move(result);
  return response;
}

// Each number type is read in its own width, so a large unsigned value is not narrowed before the
// comparison. Strings count by emptiness alone: "false" passed as `transcript` turns the
// transcript on.
bool _truthy(const Json* value) {
  if (!value) return false;
  switch (value->type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value->get<bool>();
    case Json::value_t::number_integer: return value->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value->get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value->get<double>() != 0.0;
    case Json::value_t::string: return !value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value->empty();
    default: return true;
  }
}

std::int64_t _integer_argument(const Json& arguments, const char* name, std::int64_t fallback) {
  const Json* value = member(arguments, name);
  // Also removes the null pointer case before value->type() is read below.
  if (!_truthy(value)) return fallback;
  switch (value->type()) {
    case Json::value_t::boolean: return 1;
    case Json::value_t::number_integer: return value->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const std::uint64_t v = value->get<std::uint64_t>();
      constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return v > MAX ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: return saturated(value->get<double>());
    case Json::value_t::string:
      // A string of nothing but spaces counts as set, yet strips to an empty text and so ends in
      // the error, not in the fallback.
      if (const auto parsed = parse_decimal(unicode::strip(value->get_ref<const std::string&>()))) return *parsed;
      break;
    default: break;
  }
  throw InvalidArgumentError(std::string(name) + " must be a whole number, not " + shown(*value) + ".");
}

std::int64_t _limit_argument(const Json& arguments, std::int64_t fallback, std::int64_t maximum) {
  const std::int64_t value = _integer_argument(arguments, "limit", fallback);
  // Out-of-range limits are adjusted silently: -5 gives 1, and 1000 with a maximum of 200 gives
  // 200.
  return value < 1 ? 1 : value > maximum ? maximum : value;
}

std::string _quoted(std::string_view text) {
  const std::u32string cps = unicode::decode(text);
  const bool has_single = cps.find(U'\'') != std::u32string::npos;
  const bool has_double = cps.find(U'"') != std::u32string::npos;
  // Double quotes are used only when the text has a single quote and no double one, so it's
  // appears as "it's". With both kinds present, single quotes enclose it and the inner ones are
  // escaped.
  const char32_t quote = has_single && !has_double ? U'"' : U'\'';
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(1, static_cast<char>(quote));
  const auto hex = [&](char prefix, char32_t cp, int digits) {
    out += '\\';
    out += prefix;
    // Emits the highest hex digit first: for 0x1F and two digits the shifts are 4 and 0, which
    // gives \x1f.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
  };
  for (const char32_t cp : cps) {
    if (cp == U'\\' || cp == quote) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (!unicode::is_printable(cp)) {
      // The shortest escape that holds the code point is chosen: two, four or eight digits.
      if (cp < 0x100) hex('x', cp, 2);
      else if (cp < 0x10000) hex('u', cp, 4);
      else hex('U', cp, 8);
    } else {
      unicode::append_utf8(out, cp);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

// Works on the decimal text rather than the number, so the lowest int64 needs no negation. The
// sign is copied first and left out of the count.
std::string _grouped(std::int64_t value) {
  const std::string digits = std::to_string(value);
  const std::size_t sign = value < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  const std::size_t count = digits.size() - sign;
  for (std::size_t i = 0; i < count; ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that
    // is at i = 1 (six left) and i = 4 (three left), giving 1,234,567.
    if (i && (count - i) % 3 == 0) out += ',';
    out += digits[sign + i];
  }
  return out;
}

Server::Server(Meetings& meetings_, std::string app_name) : meetings(meetings_), _app_name(std::move(app_name)) {}

// Silence and an error reply are distinct outcomes: a message that cannot be read as a call gets
// nothing, while a readable one with an unknown method gets an error if it has an id.
std::optional<Json> Server::handle(const Json& message) {
  try {
    if (!message.is_object()) return std::nullopt;
    const Json* method_value = member(message, "method");
    if (method_value && !method_value->is_null() && !method_value->is_string()) return std::nullopt;
    const bool has_method = method_value && method_value->is_string();
    const std::string method = has_method ? method_value->get<std::string>() : std::string();
    const Json* id = member(message, "id");

    if (has_method && method == "initialize") {
      Json info = Json::object();
      info["name"] = SERVER_NAME;
      info["version"] = VERSION;
      Json capabilities = Json::object();
      // An empty object is enough to announce that tools are offered.
      capabilities["tools"] = Json::object();
      Json result = Json::object();
      result["protocolVersion"] = PROTOCOL_VERSION;
      result["capabilities"] = std::move(capabilities);
      result["serverInfo"] = std::move(info);
      return _result(id, std::move(result));
    }
    if (has_method && method == "tools/list") {
      Json result = Json::object();
      result["tools"] = TOOLS();
      return _result(id, std::move(result));
    }
    if (has_method && method == "tools/call") {
      const Json* params = member(message, "params");
      const Json empty = Json::object();
      // `empty` stands in for unset params here and for unset arguments below, so it has to stay
      // in scope until the call returns.
      if (!_truthy(params)) params = &empty;
      if (!params->is_object()) return std::nullopt;  // not a call we can read; skipped like a bad line
      const Json* name = member(*params, "name");
      // A name that is not a string is turned into its JSON text, so 5 is answered with "Unknown
      // tool: 5".
      const std::string tool_name = !name || name->is_null() ? std::string()
                                    : name->is_string()      ? name->get<std::string>()
                                                             : dumps(*name);
      const Json* arguments = member(*params, "arguments");
      // call_tool() runs before _result() looks at the id, so a call without one still does its
      // work.
      return _result(id, call_tool(tool_name, _truthy(arguments) ? *arguments : empty));
    }
    if (has_method && method == "ping") return _result(id, Json::object());
    if (has_method && method.starts_with("notifications/")) return std::nullopt;
    // Reached by unknown or missing methods; without an id there is nobody to send the error to.
    if (!id || id->is_null()) return std::nullopt;

    Json error = Json::object();
    error["code"] = METHOD_NOT_FOUND;
    error["message"] = has_method ? "Method not found: " + method : std::string("Method not found: no method given");
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = *id;
    response["error"] = std::move(error);
    return response;
  } catch (...) {
    return std::nullopt;  // only allocation can fail here; the loop carries on with the next line
  }
}

// Tool failures are returned as results the agent can read, not as JSON-RPC errors. The argument
// check sits inside the try so that its exception takes the same path.
Json Server::call_tool(const std::string& name, const Json& arguments) {
  for (const ToolEntry& entry : TOOL_OPS) {
    if (entry.name != name) continue;
    try {
      if (!arguments.is_object()) throw InvalidArgumentError("arguments must be an object, not " + shown(arguments) + ".");
      return text_content((this->*entry.op)(arguments));
    } catch (const std::exception& e) {
      return text_content(kind_of(e) + ": " + e.what(), true);
    } catch (...) {
      return text_content("Error: the tool failed.", true);
    }
  }
  return text_content("Unknown tool: " + name, true);
}

std::string Server::list_meetings(const Json& arguments) {
  const std::int64_t limit = _limit_argument(arguments, LIST_DEFAULT, LIST_MAX);
  const std::vector<Meeting> found = meetings.meetings(limit);
  if (found.empty()) return "No meetings have been recorded yet.";
  // The empty entry becomes the blank line between heading and list.
  std::vector<std::string> lines{std::to_string(found.size()) + " meetings, newest first:", ""};
  for (const Meeting& m : found) {
    lines.push_back("[" + std::to_string(m.id) + "] " + m.title);
    lines.push_back("    " + local_format(m.started_at, "%Y-%m-%d %H:%M") + DOT + m.clock() + DOT +
                    (m.has_notes() ? std::string("notes ready") : m.state));
  }
  return join(lines);
}

std::string Server::get_meeting(const Json& arguments) {
  // 0 stands for a missing id and is looked up normally. The not-found answer is returned rather
  // than thrown, so it is not marked isError.
  const std::int64_t id = _integer_argument(arguments, "meeting_id", 0);
  const std::optional<Meeting> found = meetings.meeting(id);
  if (!found) return "No meeting with id " + std::to_string(id) + ".";
  std::string text = notes_markdown(*found, meetings.notes_for(id));
  if (_truthy(member(arguments, "transcript"))) {
    const std::vector<Segment> segments = meetings.segments(id);
    // No heading is written for a meeting that has no segments.
    if (!segments.empty()) {
      text += "\n## Transcript\n\n";
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) text += "\n\n";
        text += "**" + segments[i].timestamp() + "** " + segments[i].text;
      }
      text += "\n";
    }
  }
  return text;
}

std::string Server::search(const Json& arguments) {
  const Json* value = member(arguments, "query");
  std::string query;
  // A missing query, null, false, 0 and "" all leave the query empty and get the mild answer
  // below, while true or 5 is refused as not being text.
  if (_truthy(value)) {
    if (!value->is_string()) throw InvalidArgumentError("query must be text, not " + shown(*value) + ".");
    query = unicode::strip(value->get_ref<const std::string&>());
  } else if (value && (value->is_array() || value->is_object())) {
    throw InvalidArgumentError("query must be text, not " + shown(*value) + ".");
  }
  // Also catches a query of whitespace only. The limit is read afterwards, so a bad limit goes
  // unreported when there is no query.
  if (query.empty()) return "No query was supplied.";
  const std::int64_t limit = _limit_argument(arguments, SEARCH_DEFAULT, SEARCH_MAX);
  const std::vector<SearchHit> hits = meetings.search(query, limit);
  const std::string quoted = _quoted(query);
  if (hits.empty()) return "Nothing in any meeting matches " + quoted + ".";
  std::vector<std::string> lines{std::to_string(hits.size()) + " lines matching " + quoted + ":", ""};
  for (const SearchHit& hit : hits) {
    lines.push_back("[" + std::to_string(hit.at("meeting_id").get<std::int64_t>()) + "] " +
                    hit.at("title").get<std::string>() + " at " + hit.at("at").get<std::string>());
    lines.push_back("    " + unicode::strip(hit.at("text").get<std::string>()));
  }
  return join(lines);
}

std::string Server::actions(const Json& arguments) {
  // Counts the meetings read, not the items shown; meetings without actions use it up too.
  const std::int64_t limit = _limit_argument(arguments, ACTIONS_DEFAULT, ACTIONS_MAX);
  std::vector<std::string> lines;
  for (const Meeting& m : meetings.meetings(limit)) {
    if (m.actions.empty()) continue;  // notes_for would rebuild nothing; spare the transcript read
    const Notes notes = meetings.notes_for(m.id);
    if (notes.actions.empty()) continue;
    lines.push_back(m.title + " (" + local_format(m.started_at, "%Y-%m-%d") + ", meeting " + std::to_string(m.id) + ")");
    for (const DueNote& item : mark_due_dates(notes.actions)) {
      std::string line = "  - " + item.text + "  (at " + item.at + ")";
      if (!item.due.empty()) line += "  [due " + item.due + "]";
      lines.push_back(std::move(line));
    }
    // Separates one meeting's block from the next.
    lines.emplace_back();
  }
  if (lines.empty()) return "No action items were found in the meetings read.";
  return "Open action items:\n\n" + join(lines);
}

std::string Server::status(const Json&) {
  // Each field is read with a default, so an absent key shows as zero, "none found" or "not
  // downloaded yet" instead of failing the tool.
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
  return join(lines);
}

// Handles one message fully before reading the next, so replies leave in the order of their
// requests.
void serve(Server& server, std::istream& in, std::ostream& out) {
  std::string raw;
  while (read_line(in, raw)) {
    std::optional<Json> response;
    try {
      // Has to come before strip_ends(), which trusts lead bytes to tell how many bytes follow.
      if (!unicode::is_valid(raw)) raw = unicode::sanitize(raw);  // bad bytes become U+FFFD
      // A view into `raw`, valid only until the next read_line() call refills it; parsing finishes
      // before that.
      const std::string_view line = strip_ends(raw);
      if (line.empty()) continue;
      const Json message = parse_json(line);
      if (!message.is_object()) continue;
      response = server.handle(message);
    } catch (...) {
      continue;  // not JSON, too deep, or out of memory: no reply, next line
    }
    if (!response) continue;
    out << dumps(*response) << '\n';
    // The client may be waiting for this reply before it sends anything more, so it cannot be left
    // in the buffer.
    out.flush();
    if (!out) return;  // the client has gone
  }
}

}  // namespace qvlf
