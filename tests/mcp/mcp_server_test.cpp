/*
 * Checks an MCP server that answers questions about a library of recorded meetings. Tests enter at
 * three depths: a tool called directly, a parsed message passed to handle(), and raw text run
 * through the line loop. The fixture gives each test its own temporary library, seeds it through
 * the engine's store, and compares the reply text, often to the last character. The argument tests
 * need no library and call the parsing helpers alone. Because replies print local times, the whole
 * run depends on the time zone being fixed before the first test starts.
 */
#include "mcp/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "base/errors.h"
#include "core/notes/export.h"
#include "core/meetings.h"
#include "mcp/arguments.h"
#include "mcp/message_loop.h"
#include "mcp/tool_table.h"
#include "mcp/tool_text.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// The nine seconds disappear in output that shows minutes, so this prints as 14:05. Adding or
// subtracting 86400 moves a meeting by exactly one day, since UTC has no clock changes.
constexpr double TUESDAY_1405 = 1741097109.0;  // 2025-03-04 14:05:09 UTC
constexpr const char* APP = "Quiverleaf Meeting Notes";

// Pins the process to UTC for the whole run. Without it the dates in the expected texts would hold
// only on machines that happen to run in that zone.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The final 1 overwrites a TZ inherited from the shell; tzset then makes the C library take up
    // the new value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// The initialiser does the work: it registers the environment during static initialisation, before
// RUN_ALL_TESTS can start. googletest takes ownership of the object, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Many rows at once, in one transaction beside the engine's own connection.
void insert_meetings(const fs::path& db, int count, double started_at, double duration) {
  sqlite3* raw = nullptr;
  // An ASSERT in a helper returns from the helper alone; the calling test carries on and is marked
  // as failed.
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // The engine has its own connection to this file, so wait up to five seconds for a lock instead
  // of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(raw, 5000);
  // A single transaction means one commit for the whole batch rather than one for each row.
  std::string sql = "BEGIN;";
  for (int i = 0; i < count; ++i) {
    // Each row starts one second after the previous one, so the start times are distinct and
    // newest-first has one possible order.
    sql += "INSERT INTO meetings (title, started_at, duration, audio_path, state, created_at) VALUES ('Bulk " +
           std::to_string(i) + "', " + std::to_string(started_at + i) + ", " + std::to_string(duration) +
           ", '/nowhere.wav', 'recorded', 0);";
  }
  sql += "COMMIT;";
  // EXPECT rather than ASSERT, so that a failed statement is reported and the connection is still
  // closed below.
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

// Member order matters here: the locations need the directory, the engine needs the locations, and
// the server needs the engine. Destruction runs the other way round, so the directory outlives
// everything opened inside it.
class Mcp : public ::testing::Test {
 protected:
  TempDir dir{"qvlf-mcp"};
  Locations locations = Locations::under(dir / "home");
  // The engine's hook reads this list when it is called, so a test can change the devices after
  // the engine has been built.
  std::vector<Device> inputs;
  std::unique_ptr<Meetings> meetings = make_engine();
  // Built on the first engine. A test that replaces `meetings` has to make its own Server for the
  // new one.
  Server server{*meetings, APP};

  // Calling this again opens a second engine on the same locations with default settings, which is
  // how tests imitate a restart on an existing library.
  std::unique_ptr<Meetings> make_engine() {
    MeetingsHooks hooks;
    hooks.list_inputs = [this] { return inputs; };
    return std::make_unique<Meetings>(locations, Settings{}, hooks);
  }

  // Takes a meeting through the same store steps as a recording: create, finish with a length,
  // then optionally attach transcript lines. The default of 90 seconds prints as 1:30. Ids count
  // up from 1 in a fresh library, which some expected texts rely on.
  std::int64_t add(const std::string& title, double started_at, double duration = 90,
                   const std::vector<Segment>& segments = {}) {
    // This helper only records the audio path; it does not create the file.
    const std::int64_t id = meetings->store.create_meeting(title, started_at, dir / "r.wav");
    meetings->store.finish_recording(id, duration);
    if (!segments.empty()) meetings->store.replace_segments(id, segments);
    return id;
  }

  // The tool's text, or the error text prefixed with "ERROR " when the result is marked as an error.
  std::string call(const std::string& name, const Json& arguments = Json::object()) {
    // Goes straight to the tool and skips the JSON-RPC envelope, which the protocol tests cover.
    const Json result = server.call_tool(name, arguments);
    const std::string text = result.at("content").at(0).at("text");
    // The presence of the key marks an error; its value is not looked at here.
    return result.contains("isError") ? "ERROR " + text : text;
  }

  // Feeds the text to the line loop as if it were the whole of standard input. The loop ends when
  // the stream does, and all replies come back joined.
  std::string wire(const std::string& line) {
    std::istringstream in(line);
    std::ostringstream out;
    serve(server, in, out);
    return out.str();
  }
};

std::size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  std::istringstream lines(text);
  // rfind with position 0 can match at the start of the line alone, which makes it a prefix test;
  // the resulting bool adds 0 or 1.
  for (std::string line; std::getline(lines, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

// ---------------------------------------------------------------------------------------------------------------
// Protocol

TEST_F(Mcp, AnswersTheProtocolMethodsByteForByte) {
  // Requests are parsed before they reach the server, while responses are compared as serialised
  // text. Key order and the spaces after commas and colons are therefore part of the expectation.
  struct Case {
    const char* name;
    const char* request;
    const char* response;  // "" for no reply
  };
  // Two kinds of failure are kept apart: an unknown method gives a JSON-RPC error with code
  // -32601, while an unknown tool or a bad argument gives an ordinary result marked isError. The
  // initialize case asks for protocol 1999-01-01 and gets the server's own version back, not an
  // echo.
  const Case cases[] = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, )"
       R"("serverInfo": {"name": "quiverleaf-meeting-notes", "version": "0.1.0"}}})"},
      {"initialize without id", R"({"jsonrpc":"2.0","method":"initialize"})", ""},
      {"null id counts as absent", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {"string id comes back unchanged", R"({"id":"a-1","method":"ping"})",
       R"({"jsonrpc": "2.0", "id": "a-1", "result": {}})"},
      {"fractional id comes back unchanged", R"({"id":2.5,"method":"ping"})",
       R"({"jsonrpc": "2.0", "id": 2.5, "result": {}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"notification with id", R"({"id":3,"method":"notifications/cancelled"})", ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "Method not found: resources/list"}})"},
      {"unknown method without id", R"({"method":"resources/list"})", ""},
      {"no method", R"({"id":8})",
       R"({"jsonrpc": "2.0", "id": 8, "error": {"code": -32601, "message": "Method not found: no method given"}})"},
      {"method not a string", R"({"id":9,"method":42})", ""},
      {"params not an object", R"({"id":10,"method":"tools/call","params":[1,2]})", ""},
      {"params empty array counts as empty", R"({"id":11,"method":"tools/call","params":[]})",
       R"({"jsonrpc": "2.0", "id": 11, "result": {"content": [{"type": "text", "text": "Unknown tool: "}], )"
       R"("isError": true}})"},
      {"unknown tool", R"({"id":12,"method":"tools/call","params":{"name":"meetings_delete","arguments":{"meeting_id":1}}})",
       R"({"jsonrpc": "2.0", "id": 12, "result": {"content": [{"type": "text", "text": "Unknown tool: meetings_delete"}], )"
       R"("isError": true}})"},
      {"tool without arguments", R"({"id":13,"method":"tools/call","params":{"name":"meetings_list"}})",
       R"({"jsonrpc": "2.0", "id": 13, "result": {"content": [{"type": "text", "text": "No meetings have been recorded yet."}]}})"},
      {"arguments not an object", R"({"id":14,"method":"tools/call","params":{"name":"meetings_list","arguments":[5]}})",
       R"({"jsonrpc": "2.0", "id": 14, "result": {"content": [{"type": "text", "text": )"
       R"("InvalidArgumentError: arguments must be an object, not [5]."}], "isError": true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means that no reply is to be sent; the next line maps it to "" so that
    // silence and text share one comparison.
    const std::optional<Json> response = server.handle(parse_json(c.request));
    EXPECT_EQ(response ? dumps(*response) : std::string(), c.response);
  }
  // A top-level array, and so a JSON-RPC batch, gets no reply.
  EXPECT_FALSE(server.handle(Json::array({1, 2})));
}

// Clients see these descriptions and schemas word for word, so any change to wording, key order or
// required arguments has to be repeated here. A limit is optional wherever it appears; meeting_id
// and query are the required arguments.
TEST_F(Mcp, ListsTheFiveToolsExactly) {
  const std::optional<Json> response = server.handle(parse_json(R"({"id":1,"method":"tools/list"})"));
  // Stops the test here, because the next statement dereferences the optional.
  ASSERT_TRUE(response);
  EXPECT_EQ(
      dumps(response->at("result")),
      R"({"tools": [{"name": "meetings_list", "description": "List the user's recorded meetings, newest first, with )"
      R"(their date, length and whether they have been transcribed. Everything is read from the local database; )"
      R"(nothing is fetched from the web.", "inputSchema": {"type": "object", "properties": {"limit": {"type": )"
      R"("integer", "description": "How many meetings to return (default 20)."}}}, )"
      R"("annotations": {"title": "List meetings", "readOnlyHint": true, "openWorldHint": false}}, )"
      R"({"name": "meetings_get", )"
      R"("description": "Read one meeting: its summary, the decisions, the action items, and optionally the full )"
      R"(transcript with timestamps.", "inputSchema": {"type": "object", "properties": {"meeting_id": {"type": )"
      R"("integer"}, "transcript": {"type": "boolean", "description": "Include the full transcript (default )"
      R"(false)."}}, "required": ["meeting_id"]}, )"
      R"("annotations": {"title": "Read a meeting", "readOnlyHint": true, "openWorldHint": false}}, )"
      R"({"name": "meetings_search", "description": "Find the moments )"
      R"(across all meetings where something was said. Returns the line, the meeting it is in, and the )"
      R"(timestamp.", "inputSchema": {"type": "object", "properties": {"query": {"type": "string"}, "limit": )"
      R"({"type": "integer", "description": "Max lines (default 20)."}}, "required": ["query"]}, )"
      R"("annotations": {"title": "Search transcripts", "readOnlyHint": true, "openWorldHint": false}}, {"name": )"
      R"("meetings_actions", "description": "Every open action item across recent meetings, with the meeting it )"
      R"(came from, the timestamp, and any deadline that was said out loud. Use this to build a follow-up list.", )"
      R"("inputSchema": {"type": "object", "properties": {"limit": {"type": "integer", "description": "How many )"
      R"(meetings to read back through (default 10)."}}}, )"
      R"("annotations": {"title": "Open action items", "readOnlyHint": true, "openWorldHint": false}}, )"
      R"({"name": "meetings_status", "description": "How many )"
      R"(meetings are stored, which input and speech model are set.", "inputSchema": {"type": "object", )"
      R"("properties": {}}, "annotations": {"title": "Library status", "readOnlyHint": true, )"
      R"("openWorldHint": false}}]})");
}

// Puts unreadable lines and answerable ones into a single stream, so a loop that gives up early
// loses the replies that should follow. Each answerable line carries the same id and yields the
// same pong.
TEST_F(Mcp, TheLineLoopSkipsWhatItCannotReadAndGoesOn) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string pong = R"({"jsonrpc": "2.0", "id": 1, "result": {}})";
  std::string input;
  input += "\n   \n";                                  // blank lines
  input += "this is not json\n";
  input += "[1, 2, 3]\n42\n\"text\"\nnull\n";          // JSON, but not a message
  // Still answered: the invalid bytes sit in a field that ping does not use, and they do not make
  // the line unreadable.
  input += R"({"id": 1, "method": "ping", "x": ")" + std::string("\xff\xfe") + "\"}\n";  // bad UTF-8 inside
  // A parser that recurses once per bracket could exhaust the stack on this line and take the
  // process down with it.
  input += std::string(100000, '[') + "\n";            // deeper than any parser stack
  // 10 << 20 is 10,485,760 characters of padding in an otherwise valid ping, so length alone must
  // not cause a line to be dropped.
  input += "{\"id\": 1, \"method\": \"ping\", \"pad\": \"" + std::string(10 << 20, 'a') + "\"}\n";  // 10 MB
  input += std::string(10 << 20, '{') + "\n";           // 10 MB of garbage
  input += "\t" + ping + "\r\n";                        // surrounding whitespace, CRLF
  input += "\u3000\u00a0" + ping + "\u2028\n";          // Unicode whitespace around it
  input += ping;                                        // last line without a line feed
  // Five replies: the line with bad UTF-8, the 10 MB one, the one with a tab and CRLF, the one in
  // Unicode spaces, and the last one without a line feed.
  EXPECT_EQ(wire(input), pong + "\n" + pong + "\n" + pong + "\n" + pong + "\n" + pong + "\n");
}

TEST_F(Mcp, NonAsciiTextsTravelAsEscapes) {
  add("Café ☕ 𝄞", TUESDAY_1405);
  const std::string out = wire(R"({"id":1,"method":"tools/call","params":{"name":"meetings_list","arguments":{}}})");
  EXPECT_THAT(out, HasSubstr(R"([1] Caf\u00e9 \u2615 \ud834\udd1e\n    2025-03-04 14:05 \u00b7 1:30 \u00b7 recorded")"));
  EXPECT_EQ(out.find('\n'), out.size() - 1);  // one line per response
  // The loop variable is unsigned because plain char may be signed; bytes from 0x80 up would then
  // be negative and pass the check unnoticed.
  for (const unsigned char c : out) EXPECT_LT(c, 0x80);
}

// ---------------------------------------------------------------------------------------------------------------
// Argument rules

TEST(McpArguments, IntegersFollowOneRule) {
  struct Case {
    const char* json;  // the argument's value
    std::int64_t want;
  };
  // Falsy values give the default of 20, but the string "0" is not empty and reads as 0. Fractions
  // are cut towards zero, so 3.9 becomes 3, -3.9 becomes -3, and 0.5 becomes 0 rather than the
  // default. Numbers too large for 64 bits stop at INT64_MAX.
  const Case cases[] = {
      {"null", 20},   {"false", 20},  {"0", 20},      {"0.0", 20},     {"\"\"", 20},       {"[]", 20},
      {"{}", 20},     {"true", 1},    {"3.9", 3},     {"-3.9", -3},    {"\"7\"", 7},       {"\" -12 \"", -12},
      {"\"+5\"", 5},  {"\"0\"", 0},   {"0.5", 0},     {"500", 500},    {"1e300", INT64_MAX}, {"18446744073709551615", INT64_MAX},
      {"\"99999999999999999999\"", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(_integer_argument(parse_json(std::string(R"({"limit": )") + c.json + "}"), "limit", 20), c.want);
  }
  // A missing key behaves like null.
  EXPECT_EQ(_integer_argument(Json::object(), "limit", 20), 20);

  // Strings are held to a stricter rule than numbers: 7.5 in quotes is refused although a bare 3.9
  // is accepted. A lone space is refused too, unlike the empty string, which gives the default.
  const char* bad[] = {"\"abc\"", "\"7.5\"", "\" \"", "\"1_000\"", "[1]", "{\"a\": 1}", "\"--1\"", "\"+\""};
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    EXPECT_THROW(_integer_argument(parse_json(std::string(R"({"limit": )") + json + "}"), "limit", 20),
                 InvalidArgumentError);
  }
}

TEST(McpArguments, TheQuotedFormOfAQuery) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"budget", "'budget'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", R"('it\'s "x"')"},
      {"a\\b", R"('a\\b')"},
      {"a\nb\rc\td", R"('a\nb\rc\td')"},
      {"bell\a", R"('bell\x07')"},
      {"del\x7f", R"('del\x7f')"},
      {"nb\u00a0sp", R"('nb\xa0sp')"},
      {"zero\u200bwidth", R"('zero\u200bwidth')"},
      {"line\u2028sep", R"('line\u2028sep')"},
      {"private\ue000", R"('private\ue000')"},
      {"unassigned\U0010ffff", R"('unassigned\U0010ffff')"},
      {"ideographic\u3000space", R"('ideographic\u3000space')"},
      {"café 日本 😀", "'café 日本 😀'"},
      {"bad\xff", "'bad\xef\xbf\xbd'"},  // U+FFFD is printable
  };
  for (const Case& c : cases) EXPECT_EQ(_quoted(c.query), c.want) << c.query;
}

TEST(McpArguments, ThousandsAreGrouped) {
  // 999 and 1000 sit on either side of the first comma, and -1234 shows that the sign is not
  // counted as a digit when grouping.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1234567, "1,234,567"}, {-1234, "-1,234"}};
  for (const auto& [value, want] : cases) EXPECT_EQ(_grouped(value), want);
}

TEST(McpArguments, TruthyLikeTheRestOfTheRules) {
  // A container or string counts by whether it is empty, not by what it holds, so "no" and [0] are
  // both true.
  const char* yes[] = {"true", "1", "-0.5", "\"no\"", "[0]", "{\"a\": 0}"};
  const char* no[] = {"false", "0", "0.0", "\"\"", "[]", "{}", "null"};
  for (const char* json : yes) {
    // The helper takes a pointer, so the parsed value needs a named variable that lives through
    // the call.
    const Json v = parse_json(json);
    EXPECT_TRUE(_truthy(&v)) << json;
  }
  for (const char* json : no) {
    const Json v = parse_json(json);
    EXPECT_FALSE(_truthy(&v)) << json;
  }
  // A null pointer stands for an argument that was not given.
  EXPECT_FALSE(_truthy(nullptr));
}

// ---------------------------------------------------------------------------------------------------------------
// Tools

TEST_F(Mcp, ListShowsNewestFirstWithStateOrNotes) {
  // 3723 seconds is 1 hour, 2 minutes and 3 seconds, so this one covers the form with hours.
  add("Older", TUESDAY_1405, 3723);
  // 59.9 seconds prints as 0:59: lengths are cut, not rounded up to a minute.
  const auto newer = add("Newer", TUESDAY_1405 + 86400, 59.9);
  // Saving notes is what turns this entry's last column from "recorded" into "notes ready".
  meetings->store.save_notes(newer, "We talked.", {}, {}, "");
  // Added last but started first. It gets id 3 and still ends the list, which shows that the order
  // follows the start time and not the id.
  const auto failed = add("Broken", TUESDAY_1405 - 86400);
  meetings->store.set_state(failed, MeetingState::failed);
  EXPECT_EQ(call("meetings_list"),
            "3 meetings, newest first:\n"
            "\n"
            "[2] Newer\n"
            "    2025-03-05 14:05 \u00b7 0:59 \u00b7 notes ready\n"
            "[1] Older\n"
            "    2025-03-04 14:05 \u00b7 1:02:03 \u00b7 recorded\n"
            "[3] Broken\n"
            "    2025-03-03 14:05 \u00b7 1:30 \u00b7 failed");
  // The header counts the meetings shown, not those stored, and keeps the plural for one.
  EXPECT_EQ(call("meetings_list", {{"limit", 1}}), "1 meetings, newest first:\n\n[2] Newer\n    2025-03-05 14:05 \u00b7 0:59 \u00b7 notes ready");
}

TEST_F(Mcp, ListLimitsAreClamped) {
  // 205 rows are more than the ceiling of 200, so the clamp on a limit of 500 is visible in the
  // result.
  insert_meetings(locations.meetings_db, 205, TUESDAY_1405, 60);
  struct Case {
    Json limit;
    std::size_t listed;
  };
  // 0 counts as not given and yields the default of 20, while -5 is a real number and is raised to
  // the minimum of 1. The null entry means the key is left out altogether.
  const Case cases[] = {{Json(), 20}, {0, 20}, {500, 200}, {-5, 1}, {3.9, 3}, {"7", 7}, {true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(dumps(c.limit));
    Json arguments = Json::object();
    if (!c.limit.is_null()) arguments["limit"] = c.limit;
    const std::string text = call("meetings_list", arguments);
    EXPECT_THAT(text, StartsWith(std::to_string(c.listed) + " meetings, newest first:\n\n"));
    // Each entry's first line opens with its id in brackets and its second line is indented, so
    // this counts entries independently of the header.
    EXPECT_EQ(count_lines_starting(text, "["), c.listed);
  }
  // Text that is no number is refused with an error instead of being clamped or replaced by the
  // default.
  EXPECT_EQ(call("meetings_list", {{"limit", "abc"}}),
            "ERROR InvalidArgumentError: limit must be a whole number, not 'abc'.");
}

TEST_F(Mcp, GetGivesTheNotesDocumentAndOptionallyTheTranscript) {
  // Without a meeting_id the id falls back to 0, which no meeting has. An unknown id gets a plain
  // answer, not an error result.
  EXPECT_EQ(call("meetings_get"), "No meeting with id 0.");
  EXPECT_EQ(call("meetings_get", {{"meeting_id", "42"}}), "No meeting with id 42.");
  EXPECT_EQ(call("meetings_get", {{"meeting_id", "x"}}),
            "ERROR InvalidArgumentError: meeting_id must be a whole number, not 'x'.");

  const auto bare = add("Bare", TUESDAY_1405);
  // The expected document comes from the exporter itself, so this test pins what the tool adds to
  // it and not the document's layout.
  const std::string bare_doc = notes_markdown(*meetings->meeting(bare), meetings->notes_for(bare));
  // This meeting has no transcript lines, so asking for the transcript adds nothing, not even a
  // heading.
  EXPECT_EQ(call("meetings_get", {{"meeting_id", bare}, {"transcript", true}}), bare_doc);

  // The spaces around "Bye." are deliberate: the transcript prints a line's text untrimmed, hence
  // the two spaces after **1:05** in the expected text.
  const auto id = add("Sync", TUESDAY_1405, 90, {{1, 2, "We decided to ship on Friday.", 0}, {65, 70, " Bye. ", 1}});
  // The decision is stored without a time and in lower case, yet it is matched to the line spoken
  // at second 1.
  meetings->store.save_notes(id, "Shipping.", {"we decided to ship on friday."}, {}, "");
  const std::string doc = notes_markdown(*meetings->meeting(id), meetings->notes_for(id));
  EXPECT_THAT(doc, HasSubstr("0:01"));  // the decision got its time back
  struct Case {
    Json transcript;
    bool included;
  };
  // The flag follows the truthiness rule tested above, so "yes" and 1 turn the transcript on while
  // 0 and "" leave it off.
  const Case cases[] = {{Json(), false}, {false, false}, {0, false}, {"", false}, {true, true}, {"yes", true}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(dumps(c.transcript));
    Json arguments = {{"meeting_id", id}};
    if (!c.transcript.is_null()) arguments["transcript"] = c.transcript;
    EXPECT_EQ(call("meetings_get", arguments),
              c.included ? doc + "\n## Transcript\n\n**0:01** We decided to ship on Friday.\n\n**1:05**  Bye. \n" : doc);
  }
  // A call's lines say their side, in the notes and the transcript alike.
  const auto call_id = add("Call", TUESDAY_1405, 90,
                           {{1, 2, "Can you send the budget by Friday?", 0, Side::others}, {5, 6, "Sure.", 1, Side::you}});
  // The action is saved without a speaker; the "Others:" in the result comes from the transcript
  // line it matches.
  meetings->store.save_notes(call_id, "Budget.", {}, {"can you send the budget by friday?"}, "");
  const std::string call_text = call("meetings_get", {{"meeting_id", call_id}, {"transcript", true}});
  EXPECT_THAT(call_text, HasSubstr("- [ ] Others: can you send the budget by friday? `[0:01]`"));
  EXPECT_THAT(call_text, HasSubstr("## Transcript\n\n**0:01** Others: Can you send the budget by Friday?\n\n"
                                   "**0:05** You: Sure.\n"));
}

TEST_F(Mcp, SearchFindsLinesAndQuotesTheQuery) {
  // "Budget" against the query "budget" checks that case is ignored, and the padding checks that
  // search results trim the line, unlike the transcript.
  const auto older = add("Planning", TUESDAY_1405, 90, {{5, 6, "  The Budget is tight.  ", 0}, {75, 80, "No budget talk.", 1}});
  const auto newer = add("Review", TUESDAY_1405 + 3600, 90, {{3725, 3730, "budget again", 0}});
  // Meetings come newest first, and the lines within a meeting run in spoken order. The query is
  // trimmed before it is quoted, and 3725 seconds prints as 1:02:05.
  EXPECT_EQ(call("meetings_search", {{"query", "  budget "}}),
            "3 lines matching 'budget':\n\n"
            "[" + std::to_string(newer) + "] Review at 1:02:05\n    budget again\n"
            "[" + std::to_string(older) + "] Planning at 0:05\n    The Budget is tight.\n"
            "[" + std::to_string(older) + "] Planning at 1:15\n    No budget talk.");
  // A limit of -1 is raised to 1, and the header then counts the one line shown instead of the
  // three that match.
  EXPECT_EQ(call("meetings_search", {{"query", "budget"}, {"limit", -1}}),
            "1 lines matching 'budget':\n\n[" + std::to_string(newer) + "] Review at 1:02:05\n    budget again");
  EXPECT_EQ(call("meetings_search", {{"query", "it's"}}), "Nothing in any meeting matches \"it's\".");
  const auto call_id = add("Call", TUESDAY_1405 - 3600, 90, {{65, 66, "Send the budget, please.", 0, Side::others}});
  EXPECT_THAT(call("meetings_search", {{"query", "please"}}),
              HasSubstr("[" + std::to_string(call_id) + "] Call at 1:05\n    Others: Send the budget, please."));

  struct Case {
    Json query;
    const char* want;
  };
  // Null, blank text, false and 0 all count as no query and get a plain answer. An empty array
  // does not: like true and 5, it is refused as not being text.
  const Case cases[] = {
      {Json(), "No query was supplied."},
      {"   ", "No query was supplied."},
      {false, "No query was supplied."},
      {0, "No query was supplied."},
      {true, "ERROR InvalidArgumentError: query must be text, not true."},
      {5, "ERROR InvalidArgumentError: query must be text, not 5."},
      {Json::array(), "ERROR InvalidArgumentError: query must be text, not []."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dumps(c.query));
    // The query is judged first: with an empty one the limit is not even read.
    EXPECT_EQ(call("meetings_search", {{"query", c.query}, {"limit", "bad"}}), c.want);
    EXPECT_EQ(call("meetings_search", {{"query", c.query}}), c.want);
  }
}

// Text no line holds finds nothing (a NUL once cut the pattern to "ing"); text no search can take is refused.
TEST_F(Mcp, SearchAnswersControlCharactersAndOverlongQueries) {
  add("Hiring", TUESDAY_1405, 90, {{5, 6, "we are hiring", 0}});
  // The explicit length of 7 keeps the NUL and what follows it; built from the literal alone, the
  // string would end at "ing" and match "hiring".
  EXPECT_THAT(call("meetings_search", {{"query", std::string("ing\0qqq", 7)}}), StartsWith("Nothing in any meeting"));
  EXPECT_THAT(call("meetings_search", {{"query", "ing\u0001"}}), StartsWith("Nothing in any meeting"));
  // 51,200 characters against a limit of 1,000. The refusal reaches the caller as an error result,
  // and the next search shows that the store still works.
  EXPECT_EQ(call("meetings_search", {{"query", std::string(50 * 1024, 'a')}}),
            "ERROR InvalidArgumentError: The search is too long: at most 1,000 characters.");
  EXPECT_THAT(call("meetings_search", {{"query", "hiring"}}), StartsWith("1 lines matching 'hiring'"));
}

// A library saved by a newer version is served as it is: an agent reads it, and its mark stays.
TEST_F(Mcp, ALibraryFromANewerVersionIsServedUnchanged) {
  const auto id = add("Sync", TUESDAY_1405, 90, {{1, 2, "Anna will send the deck.", 0}});
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(locations.meetings_db.c_str(), &raw), SQLITE_OK);
  // Raises the mark through a separate connection, behind the engine's back. The value 3 is higher
  // than this engine supports, as read_only() shows below.
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE meta SET value = '3' WHERE key = 'schema_version'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // The new engine is built before the old one is destroyed, so both have the file open for a
  // moment. The fixture's server belonged to the old engine, hence the separate reader.
  meetings = make_engine();  // a fresh engine, as an agent process opens it
  Server reader(*meetings, APP);
  EXPECT_TRUE(meetings->store.read_only());
  const auto text = [&](const char* name, const Json& arguments) {
    return reader.call_tool(name, arguments).at("content").at(0).at("text").get<std::string>();
  };
  EXPECT_THAT(text("meetings_list", Json::object()), HasSubstr("Sync"));
  EXPECT_THAT(text("meetings_search", {{"query", "deck"}}), StartsWith("1 lines matching 'deck'"));
  EXPECT_THAT(text("meetings_get", {{"meeting_id", id}, {"transcript", true}}), HasSubstr("Anna will send the deck."));
  // This replaces the engine that `reader` was built on, so `reader` must not be used after this
  // line.
  meetings = make_engine();  // and again: the mark was not lowered by the first start
  EXPECT_TRUE(meetings->store.read_only());
}

TEST_F(Mcp, ActionsCollectTheOpenItemsOfRecentMeetings) {
  EXPECT_EQ(call("meetings_actions"), "No action items were found in the meetings read.");
  // Ten seconds later than the busy meeting below, which makes this the newest one and the one a
  // limit of 1 reaches.
  const auto quiet = add("Quiet", TUESDAY_1405 + 10);
  // Holds a decision but no action, so it must add nothing to the list, not even its title.
  meetings->store.save_notes(quiet, "Nothing to do.", {"We agreed."}, {}, "");
  EXPECT_EQ(call("meetings_actions"), "No action items were found in the meetings read.");

  const auto busy = add("Busy", TUESDAY_1405, 90,
                        {{12, 14, "Anna will send the deck by Friday.", 0}, {30, 33, "Ben will check the numbers.", 1}});
  meetings->store.save_notes(busy, "", {}, {"Anna will send the deck by Friday.", "Ben will check the numbers."}, "");
  // The expected text is built from the same due-date marking as the tool's, so the wording of
  // deadlines is not fixed here.
  const std::vector<DueNote> items = mark_due_dates(meetings->notes_for(busy).actions);
  // Without this check, an empty list would leave the loop below with nothing to compare.
  ASSERT_EQ(items.size(), 2u);
  std::string expected = "Open action items:\n\nBusy (2025-03-04, meeting " + std::to_string(busy) + ")\n";
  for (const DueNote& item : items)
    expected += "  - " + item.text + "  (at " + item.at + ")" + (item.due.empty() ? "" : "  [due " + item.due + "]") + "\n";
  EXPECT_EQ(call("meetings_actions"), expected);
  // One time is pinned as a literal, because the rest of the expectation is computed from library
  // code: the line starting at second 12 gives 0:12.
  EXPECT_THAT(expected, HasSubstr("(at 0:12)"));
  // The limit counts meetings, newest first: one meeting reaches only the quiet one.
  EXPECT_EQ(call("meetings_actions", {{"limit", 1}}), "No action items were found in the meetings read.");
}

TEST_F(Mcp, StatusSummarisesLibraryInputAndModel) {
  // An argument the tool does not know is ignored, not refused.
  EXPECT_EQ(call("meetings_status", {{"ignored", 1}}),
            "Quiverleaf Meeting Notes 0.1.0\nMeetings: 0\nRecorded: 0:00\nInput: none found (this room only)\n"
            "Speech model: base (not downloaded yet)");
  // 1,234 meetings of 3 seconds make 3,702 seconds, which prints as 1:01:42.
  insert_meetings(locations.meetings_db, 1234, TUESDAY_1405, 3);
  // The engine is not rebuilt; its hook finds the new device at the next call.
  inputs = {Device{0, "BlackHole 2ch", 2, true}};
  meetings->update_config({.model_size = "tiny"});
  // A one-byte file at this path is enough to drop the "not downloaded yet" note, so the status
  // call does not load the model.
  testing::write_file(locations.models_dir / "models--Systran--faster-whisper-tiny" / "model.bin", "x");
  EXPECT_EQ(call("meetings_status"),
            "Quiverleaf Meeting Notes 0.1.0\nMeetings: 1,234\nRecorded: 1:01:42\nInput: BlackHole 2ch (both sides)\n"
            "Speech model: tiny");
  inputs = {Device{0, "USB Mic", 1, true}};
  EXPECT_THAT(call("meetings_status"), HasSubstr("\nInput: USB Mic (this room only)\n"));
}

TEST_F(Mcp, LibraryErrorsBecomeErrorResults) {
  // With the store closed, the next tool that reads it fails inside the library, and the server
  // has to turn that into an error result.
  meetings->store.close();
  const std::string text = call("meetings_list");
  EXPECT_THAT(text, StartsWith("ERROR StoreError: "));
  // Ping does not need the library, so the same server still answers it after the failure.
  EXPECT_EQ(wire(R"({"id":1,"method":"ping"})"), "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}\n");
}

TEST_F(Mcp, ToolsNeverWriteToTheLibrary) {
  const auto id = add("Sync", TUESDAY_1405, 90, {{1, 2, "Anna will send the deck.", 0}});
  meetings->store.save_notes(id, "S", {"D"}, {"Anna will send the deck."}, "ollama");
  // Opening an engine may itself touch the files, so this happens before the first snapshot is
  // taken.
  meetings = make_engine();  // a fresh engine, as an agent process opens it
  Server reader(*meetings, APP);
  const auto snapshot = [&] {
    std::string bytes;
    // In WAL mode SQLite writes commits to the -wal file first, so the main file alone could look
    // unchanged after a write. The -wal file may be absent, which the exists check allows for.
    for (const char* suffix : {"", "-wal"}) {
      const fs::path p = locations.meetings_db.string() + suffix;
      if (fs::exists(p)) bytes += testing::read_file(p);
    }
    return bytes;
  };
  const std::string before = snapshot();
  // Calls each listed tool once, plus a delete tool that does not exist. Id 1 is the meeting added
  // above, the first in a fresh library.
  const char* requests[] = {
      R"({"name":"meetings_list","arguments":{"limit":500}})",
      R"({"name":"meetings_get","arguments":{"meeting_id":1,"transcript":true}})",
      R"({"name":"meetings_search","arguments":{"query":"deck"}})",
      R"({"name":"meetings_actions","arguments":{}})",
      R"({"name":"meetings_status","arguments":{}})",
      R"({"name":"meetings_delete","arguments":{"meeting_id":1}})",
  };
  for (const char* params : requests) {
    Json message = {{"id", 1}, {"method", "tools/call"}, {"params", parse_json(params)}};
    // Any reply will do here; what counts is the state of the files afterwards.
    ASSERT_TRUE(reader.handle(message));
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(meetings->meeting(id));
}

}  // namespace
}  // namespace qvlf
