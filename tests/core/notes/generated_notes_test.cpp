/*
 * Pins down how a meeting transcript is put to a language model and how the reply becomes Notes.
 * The helpers come first, on tables of inputs: prompt text, transcript layout and length cut,
 * finding JSON in loose prose, reading clock texts, replacing dashes. The later tests run
 * generated_notes whole, mostly against ScriptedBackend, and compare the result with expected
 * items or with what extract_notes makes of the same MEETING. The last test repeats that path over
 * HTTP. A reply without a usable summary has to end in the extractive notes, not in an error.
 */
#include "core/notes/generated_notes.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "support/http_server.h"

namespace qvlf {
namespace {

// A backend that answers from a script, so every answer shape can be fed to the reader.
class ScriptedBackend : public Backend {
 public:
  // The script is a callable rather than a string, so a row can throw from inside complete as a
  // failing request would.
  explicit ScriptedBackend(std::function<std::string()> answer) : _answer(std::move(answer)) {}
  std::string name() const override { return "scripted"; }
  bool local() const override { return true; }
  bool available() const override { return true; }
  // The interface makes complete const, hence the mutable fields. They are filled before the
  // script runs, so the arguments are on record even when it throws.
  std::string complete(const std::string& system, const std::string& user, double temperature) const override {
    seen_system = system;
    seen_user = user;
    seen_temperature = temperature;
    return _answer();
  }

  mutable std::string seen_system;
  mutable std::string seen_user;
  // Starts at a value no test expects, so a call that never happened cannot pass for one made with
  // temperature 0.1.
  mutable double seen_temperature = -1;

 private:
  std::function<std::string()> _answer;
};

// The lambda keeps its own copy of the text, because the parameter is gone once this returns.
ScriptedBackend answering(std::string text) {
  return ScriptedBackend([text] { return text; });
}

// The fixture covers a padded first line, one decision, tasks with an owner, and a start past one
// minute (65 s reads as 1:05). No segment names a side, so the plain prompt without label
// instructions applies.
const std::vector<Segment> MEETING = {
    {0.0, 4.0, "  Okay, let's get started with the launch review. ", 0},
    {4.0, 9.0, "We decided to ship the beta on Friday.", 1},
    {9.0, 15.0, "Alice will send the release notes by Monday.", 2},
    {65.0, 70.0, "I'll update the pricing page before the launch.", 3},
};

// Compares the backend label and each confidence as well as the texts, so written notes that
// happen to read like the extractive ones still count as different.
void expect_same_notes(const Notes& got, const Notes& want) {
  EXPECT_EQ(got.summary, want.summary);
  EXPECT_EQ(got.backend, want.backend);
  // ASSERT_EQ returns only from this lambda. A size mismatch in the decisions therefore stops the
  // indexing there, while the actions are still compared.
  const auto same_list = [](const std::vector<Note>& a, const std::vector<Note>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].text, b[i].text);
      EXPECT_EQ(a[i].at, b[i].at);
      EXPECT_EQ(a[i].confidence, b[i].confidence);
    }
  };
  same_list(got.decisions, want.decisions);
  same_list(got.actions, want.actions);
}

// An expected note. It has no confidence field because expect_items demands "written" for each
// item that came from a model.
struct Item {
  std::string text;
  double at;
};

void expect_items(const std::vector<Note>& got, const std::vector<Item>& want) {
  // Must precede the loop, which indexes want by the size of got. On a mismatch only this helper
  // returns and the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].at, want[i].at);
    EXPECT_EQ(got[i].confidence, "written");
  }
}

// ---------------------------------------------------------------------------------------------------------------

TEST(SystemPrompt, IsOneLineOf655CodePointsHoldingTheReplyShape) {
  const std::string prompt(_SYSTEM);
  // The length is counted in code points and is exact, so any edit to the wording has to change
  // this number too. The checks below catch a line feed or doubled space, which slip in easily
  // where string literals are joined.
  EXPECT_EQ(unicode::length(prompt), 655u);
  EXPECT_EQ(prompt.find('\n'), std::string::npos);
  EXPECT_EQ(prompt.find("  "), std::string::npos);
  EXPECT_EQ(unicode::strip(prompt), prompt);
  EXPECT_TRUE(prompt.starts_with("You summarise meeting transcripts. You are given a transcript with timestamps. "));
  // These key names are the ones the reader looks up in the reply. Changing the shape in the
  // prompt without changing the reader would turn good answers into empty lists or the extractive
  // fallback.
  EXPECT_NE(prompt.find(R"(in this exact shape: {"summary": "...", "decisions": [{"text": "...", "at": "m:ss"}], )"
                        R"("actions": [{"text": "...", "at": "m:ss"}]}. The summary)"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Use only what is in the transcript. Never write an em dash or an en dash."));
}

TEST(TranscriptForModel, OneStrippedLinePerSegmentWithItsClock) {
  // Clocks drop the fraction instead of rounding: 0.4 gives 0:00 and 65.9 gives 1:05. Hours appear
  // only when needed: 3725 = 1*3600 + 2*60 + 5 gives 1:02:05.
  const std::vector<Segment> segments = {
      {0.4, 1, "  Hello. ", 0}, {65.9, 70, "\tWe'll ship on Friday.\n", 1}, {3725, 3730, "Late.", 2}};
  EXPECT_EQ(_transcript_for_model(segments), "[0:00] Hello.\n[1:05] We'll ship on Friday.\n[1:02:05] Late.");
  EXPECT_EQ(_transcript_for_model({}), "");
  // A call's lines carry their side, so written notes can say who said what without inventing names.
  const std::vector<Segment> sided = {{5, 6, "Can you send the budget?", 0, Side::others},
                                      {7, 8, " Sure. ", 1, Side::you}};
  EXPECT_EQ(_transcript_for_model(sided), "[0:05] Others: Can you send the budget?\n[0:07] You: Sure.");
}

// A transcript of exactly `chars` code points, made of 3-byte characters so a byte count would cut elsewhere.
std::vector<Segment> transcript_of_length(std::size_t chars) {
  // The clock prefix takes 7 of the requested code points. The caller must ask for at least that
  // many, since the unsigned subtraction in the loop would wrap below it.
  const std::size_t prefix = unicode::length("[0:00] ");
  std::string text;
  // Each seventh character is a one-byte x, so byte offsets are not a fixed multiple of code point
  // offsets and a cut made in bytes shows up.
  for (std::size_t i = 0; i < chars - prefix; ++i) text += (i % 7 == 6) ? "x" : "\xe2\x82\xac";  // euro signs
  return {{0, 1, text, 0}};
}

TEST(TranscriptForModel, LongTranscriptKeepsHeadAndTailAroundTheMarker) {
  const std::string marker = "\n\n[... middle of the meeting omitted for length ...]\n\n";
  ASSERT_EQ(unicode::length(marker), 54u);

  // 24,000 is the default limit and is inclusive: a text of exactly that length goes out whole,
  // and one code point more triggers the cut.
  const std::string whole = _transcript_for_model(transcript_of_length(24'000));
  EXPECT_EQ(unicode::length(whole), 24'000u);
  EXPECT_EQ(whole.find("omitted"), std::string::npos);

  const std::vector<Segment> longer = transcript_of_length(24'001);
  // A limit far above the length yields the uncut text, which serves as the reference for the head
  // and tail below.
  const std::string full = _transcript_for_model(longer, 1'000'000);
  const std::string cut = _transcript_for_model(longer);
  // 13,200 code points of head, 54 of marker and 9,600 of tail make 22,854. The tail starts at
  // 24,001 - 9,600 = 14,401, so 1,201 code points are left out.
  EXPECT_EQ(unicode::length(cut), 22'854u);
  EXPECT_EQ(cut, unicode::take(full, 13'200) + marker + unicode::slice(full, 24'001 - 9'600));

  // The cut is at a code point, not at a line or word.
  const std::vector<Segment> lines = {{0, 1, "abcdefghij", 0}, {1, 2, "klmnopqrst", 1}};
  // With a limit of 20 the head gets 11 code points, the 7 of the clock plus "abcd", and the tail
  // gets 8. The marker is not charged to the limit, so for a tiny limit the result is longer than
  // the limit itself.
  EXPECT_EQ(_transcript_for_model(lines, 20), "[0:00] abcd" + marker + "mnopqrst");
}

TEST(LoadJson, FindsTheValueInTheAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    // An empty optional means no JSON was found. Whether the value has a useful type is not judged
    // at this stage, which is why an array or a bare number comes back as it is.
    std::optional<Json> want;
  };
  const Json object = {{"summary", "s"}};
  // The 100,000 nested arrays are well-formed JSON and are still refused, so the parser has to
  // stop at some depth instead of recursing until the stack runs out. A bad byte, in contrast,
  // does not spoil the answer: it is replaced and the rest is kept.
  const Case cases[] = {
      {"bare object", R"({"summary": "s"})", object},
      {"surrounding whitespace", "\n  {\"summary\": \"s\"}  \n", object},
      {"fence with json tag", "```json\n{\"summary\": \"s\"}\n```", object},
      {"fence without tag", "```\n{\"summary\": \"s\"}\n```", object},
      {"fence without line feeds", "```{\"summary\": \"s\"}```", object},
      {"fence with upper-case tag", "```JSON\n{\"summary\": \"s\"}\n```", object},
      {"unclosed fence", "```json\n{\"summary\": \"s\"}", object},
      {"prose around one object", "Sure! Here are the notes:\n{\"summary\": \"s\"}\nHope that helps.", object},
      {"array is returned as it is", R"([{"summary": "s"}])", Json::array({object})},
      {"number is returned as it is", "42", Json(42)},
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"only a fence", "```", std::nullopt},
      {"no brace", "I could not summarise this meeting.", std::nullopt},
      {"braces in the wrong order", "} nothing here {", std::nullopt},
      {"braces around invalid JSON", "Notes: {summary: s} and {done}", std::nullopt},
      {"nested too deeply", std::string(5000, '{') + std::string(5000, '}'), std::nullopt},
      {"arrays nested too deeply", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt},
      {"bad bytes become U+FFFD", "{\"summary\": \"s\xff\"}", Json{{"summary", "s\xef\xbf\xbd"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> got = _load_json(c.answer);
    // Has to be an assertion that stops the test, because the comparison below dereferences both
    // optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ParseClock, ReadsClockTextsAndIntegers) {
  struct Case {
    const char* name;
    Json value;
    double want;
  };
  // Parts are folded from left to right in base 60: "1:02:03" is (1*60 + 2)*60 + 3 = 3723. Each
  // part may carry its own sign, so "+1:-30" is 60 - 30 = 30. Whatever cannot be read gives 0,
  // which a caller cannot tell from the start of the meeting. The 400 digits exceed the range of a
  // double and must give 0, not infinity.
  const Case cases[] = {
      {"h:mm:ss", "1:02:03", 3723},
      {"m:ss", "12:30", 750},
      {"seconds only", "12", 12},
      {"unpadded", "1:5", 65},
      {"spaces around parts", " 2 : 03 ", 123},
      {"signs", "+1:-30", 30},
      {"integer", 90, 90},
      {"negative integer", -5, -5},
      {"empty", "", 0},
      {"words", "soon", 0},
      {"fraction", "1:30.5", 0},
      {"empty part", "1::30", 0},
      {"leading colon", ":30", 0},
      {"sign alone", "-", 0},
      {"fractional number", 1.5, 0},
      {"null", nullptr, 0},
      {"boolean", true, 0},
      {"array", Json::array({1, 2}), 0},
      {"object", Json{{"m", 1}}, 0},
      {"absurdly long", std::string(400, '9'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_parse_clock(c.value), c.want);
  }
}

TEST(DeDash, EveryEmOrEnDashBecomesACommaAndASpace) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"em dash with spaces", "We ship Friday \u2014 maybe", "We ship Friday, maybe"},
      {"en dash without spaces", "2\u20133 days", "2, 3 days"},
      {"two dashes in a row", "a\u2014\u2014b", "a, , b"},
      {"two spaced dashes", "a \u2014 \u2013 b", "a, , b"},
      {"any whitespace", "a\t\u00a0\u2014\n\u2003b", "a, b"},
      {"at the ends", "\u2014start end\u2013", ", start end, "},
      {"hyphens stay", "well-known - fine -- ok", "well-known - fine -- ok"},
      {"other dashes stay", "a\u2012b\u2015c\u2212d", "a\u2012b\u2015c\u2212d"},
      {"nothing to do", "Plain text.", "Plain text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_de_dash(c.text), c.want);
  }
}

// ---------------------------------------------------------------------------------------------------------------

TEST(GeneratedNotes, FallsBackToTheExtractiveNotesOnEveryFailure) {
  // Computed once as the reference. Each failing row must reproduce it in full, including the
  // "extractive" label, whatever label was passed in.
  const Notes extractive = extract_notes(MEETING);
  ASSERT_EQ(extractive.backend, "extractive");
  ASSERT_FALSE(extractive.decisions.empty());  // the fixture must make the comparison meaningful

  struct Case {
    const char* name;
    std::function<std::string()> answer;
  };
  const auto says = [](std::string text) { return [text] { return text; }; };
  // Several rows carry valid decisions or actions beside a bad summary. Those items must be
  // dropped too: the fallback replaces the whole result and never mixes both kinds of notes. A
  // std::logic_error is absorbed just like a BackendError, and the blank summary includes a
  // no-break space, so trimming has to know more than ASCII whitespace.
  const Case cases[] = {
      {"request failed", [] () -> std::string { throw BackendError("HTTP 500: boom"); }},
      {"unexpected exception", [] () -> std::string { throw std::logic_error("bug"); }},
      {"array answer", says(R"([{"summary": "s"}])")},
      {"no JSON at all", says("I cannot help with that.")},
      {"braces around prose", says("{ not json }")},
      {"empty answer", says("")},
      {"missing summary", says(R"({"decisions": ["Ship Friday"], "actions": ["Alice writes notes"]})")},
      {"empty summary", says(R"({"summary": "", "decisions": ["Ship Friday"]})")},
      {"blank summary", says(R"({"summary": " \n\t\u00a0", "actions": [{"text": "Do it", "at": "0:04"}]})")},
      {"null summary", says(R"({"summary": null, "decisions": ["Ship Friday"]})")},
      {"summary is an object", says(R"({"summary": {"text": "s"}})")},
      {"deeply nested", [] { return "{\"summary\": \"s\", \"x\": " + std::string(200000, '[') + "}"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedBackend backend(c.answer);
    expect_same_notes(generated_notes(MEETING, &backend, "ollama"), extractive);
  }
  SCOPED_TRACE("no backend");
  // A null backend is a valid argument, and pairs with the label "off" that pick_answer_backend
  // returns when there is nothing to ask.
  expect_same_notes(generated_notes(MEETING, nullptr, "off"), extractive);
}

TEST(GeneratedNotes, AsksWithThePromptAndTheTranscript) {
  const ScriptedBackend backend = answering(R"({"summary": "Launch review."})");
  const Notes notes = generated_notes(MEETING, &backend, "openrouter");
  EXPECT_EQ(backend.seen_system, std::string(_SYSTEM));
  // Compared with the helper's own output, so the layout is pinned in one place, the
  // TranscriptForModel tests.
  EXPECT_EQ(backend.seen_user, _transcript_for_model(MEETING));
  // Exact comparison of doubles is fine here, as the value is handed on without arithmetic.
  EXPECT_EQ(backend.seen_temperature, 0.1);
  EXPECT_EQ(notes.summary, "Launch review.");
  // The label comes from the third argument. The backend's own name() is "scripted" and must not
  // end up in the notes.
  EXPECT_EQ(notes.backend, "openrouter");
  EXPECT_TRUE(notes.is_written());
  // Missing lists count as empty. Only the summary is required for an answer to be used.
  EXPECT_TRUE(notes.decisions.empty());
  EXPECT_TRUE(notes.actions.empty());
}

// Only a meeting with sides tells the model what the labels mean; one without is asked exactly as before.
TEST(GeneratedNotes, AMeetingWithSidesIsToldWhatItsLabelsMean) {
  std::vector<Segment> sided = MEETING;
  // Segments 0 and 2 become You, 1 and 3 Others, so both labels occur in the transcript.
  for (std::size_t i = 0; i < sided.size(); ++i) sided[i].side = i % 2 ? Side::others : Side::you;
  const ScriptedBackend backend = answering(R"({"summary": "Launch review."})");
  generated_notes(sided, &backend, "openrouter");
  EXPECT_EQ(backend.seen_user, _transcript_for_model(sided));
  // Stops the test if the prompt is not a prefix, since substr below throws when the offset lies
  // past the end. The label instructions are appended, so the fixed part stays identical for both
  // kinds of meeting.
  ASSERT_TRUE(backend.seen_system.starts_with(std::string(_SYSTEM)));
  const std::string told = backend.seen_system.substr(_SYSTEM.size());
  EXPECT_NE(told.find("\"You\""), std::string::npos);
  EXPECT_NE(told.find("\"Others\""), std::string::npos);
  EXPECT_NE(told.find("never invent a name"), std::string::npos);
}

TEST(GeneratedNotes, ReadsTheModelsAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string summary;
    std::vector<Item> decisions;
    std::vector<Item> actions;
  };
  const Case cases[] = {
      {"fenced answer",
       "```json\n{\"summary\": \" Launch review. \", \"decisions\": [{\"text\": \"Ship the beta Friday\", \"at\": "
       "\"0:04\"}], \"actions\": [{\"text\": \"Alice sends notes by Monday\", \"at\": \"1:02:03\"}]}\n```",
       "Launch review.", {{"Ship the beta Friday", 4}}, {{"Alice sends notes by Monday", 3723}}},
      {"prose around the object",
       "Here you go:\n{\"summary\": \"Review.\", \"decisions\": [], \"actions\": [{\"text\": \"Update pricing\"}]}\nDone.",
       "Review.", {}, {{"Update pricing", 0}}},
      {"dashes everywhere",
       R"({"summary": "We ship Friday \u2014 maybe", "decisions": ["2\u20133 days of QA"], )"
       R"("actions": [{"text": "Bob \u2014 fix login", "at": "soon"}]})",
       "We ship Friday, maybe", {{"2, 3 days of QA", 0}}, {{"Bob, fix login", 0}}},
      {"plain strings, blanks skipped",
       R"({"summary": "S", "decisions": ["  Ship Friday ", "", "   ", "Hire Dana"], "actions": "call Bob"})",
       "S", {{"Ship Friday", 0}, {"Hire Dana", 0}}, {}},
      {"malformed lists give no items",
       R"({"summary": "S", "decisions": {"text": "x"}, "actions": null, "extra": [1]})", "S", {}, {}},
      {"numbers where strings belong",
       R"({"summary": 2024, "decisions": [7, 1.5, true, null, ["x"], {"text": 3, "at": 65}], )"
       R"("actions": [{"text": 1.5, "at": "0:01"}, {"text": null}, {"at": "0:02"}, {"text": "real", "at": 1.5}]})",
       "2024", {{"7", 0}, {"3", 65}}, {{"real", 0}}},
      {"other keys ignored, order kept",
       R"({"actions": [{"text": "b", "at": "0:09"}, {"text": "a", "at": "0:01"}], "summary": "S", "mood": "good"})",
       "S", {}, {{"b", 9}, {"a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedBackend backend = answering(c.answer);
    const Notes notes = generated_notes(MEETING, &backend, "ollama");
    EXPECT_EQ(notes.summary, c.summary);
    EXPECT_EQ(notes.backend, "ollama");
    expect_items(notes.decisions, c.decisions);
    expect_items(notes.actions, c.actions);
  }
}

// Gives item i the clock 0:i, padded to two digits, so the time of a surviving note tells which
// position it had in the answer.
std::string actions_answer(const std::vector<std::string>& texts) {
  // Made an array explicitly, since a default Json is null and an empty input would then not
  // produce a list.
  Json actions = Json::array();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    actions.push_back(Json{{"text", texts[i]}, {"at", "0:" + std::string(i < 10 ? "0" : "") + std::to_string(i)}});
  }
  return dumps(Json{{"summary", "S"}, {"actions", actions}});
}

TEST(GeneratedNotes, LooksAtNoMoreThanFifteenItems) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("task " + std::to_string(i));
  {
    SCOPED_TRACE("20 items");
    const ScriptedBackend backend = answering(actions_answer(twenty));
    const Notes notes = generated_notes(MEETING, &backend, "ollama");
    ASSERT_EQ(notes.actions.size(), 15u);
    EXPECT_EQ(notes.actions.front().text, "task 0");
    EXPECT_EQ(notes.actions.back().text, "task 14");
    EXPECT_EQ(notes.actions.back().at, 14);
  }
  {
    SCOPED_TRACE("blanks among the first 15 lose their places");
    std::vector<std::string> gappy = twenty;
    // Positions 2, 7 and 14 are blank, so the first 15 places yield 15 - 3 = 12 notes ending at
    // "task 13". Dropping blanks before applying the limit would give 15 notes ending at "task
    // 17".
    gappy[2] = "";
    gappy[7] = "  ";
    gappy[14] = "";
    const ScriptedBackend backend = answering(actions_answer(gappy));
    const Notes notes = generated_notes(MEETING, &backend, "ollama");
    ASSERT_EQ(notes.actions.size(), 12u);
    EXPECT_EQ(notes.actions.back().text, "task 13");
  }
}

TEST(GeneratedNotes, HostileAnswersNeitherCrashNorHang) {
  const std::string huge(2'000'000, 'a');
  {
    SCOPED_TRACE("huge summary is kept whole");
    const ScriptedBackend backend = answering(R"({"summary": ")" + huge + R"("})");
    EXPECT_EQ(generated_notes(MEETING, &backend, "ollama").summary, huge);
  }
  {
    SCOPED_TRACE("invalid UTF-8 is replaced");
    // The lone \xc3 is a lead byte without its continuation: it becomes one U+FFFD and the space
    // after it survives. The bytes ed a0 80 encode a surrogate, which UTF-8 forbids; here only the
    // validity of the result is checked, not the number of replacements.
    const ScriptedBackend backend = answering("{\"summary\": \"caf\xc3 ok\", \"actions\": [\"\xed\xa0\x80x\"]}");
    const Notes notes = generated_notes(MEETING, &backend, "ollama");
    EXPECT_EQ(notes.summary, "caf\xef\xbf\xbd ok");
    ASSERT_EQ(notes.actions.size(), 1u);
    EXPECT_TRUE(unicode::is_valid(notes.actions[0].text));
  }
  {
    SCOPED_TRACE("a million braces");
    // The point is that parsing ends in an ordinary failure, without exhausting the stack or
    // scanning again from each brace.
    const ScriptedBackend backend = answering(std::string(1'000'000, '{') + std::string(1'000'000, '}'));
    EXPECT_EQ(generated_notes(MEETING, &backend, "ollama").backend, "extractive");
  }
}

// End to end through a real HTTP exchange with a local Ollama-shaped server.
TEST(GeneratedNotes, ThroughALocalOllamaServer) {
  testing::HttpServer server;
  const Json content = {{"summary", "Launch review \u2014 beta ships Friday."},
                        {"decisions", Json::array({Json{{"text", "Ship the beta on Friday"}, {"at", "0:04"}}})},
                        {"actions", Json::array({Json{{"text", "Alice: release notes by Monday"}, {"at", "0:09"}}})}};
  testing::HttpResponse reply;
  // The notes are serialised twice: once as the fenced text the model wrote, then as a string
  // inside the chat reply. OllamaBackend undoes the outer layer and the notes reader the inner
  // one.
  reply.body = dumps(Json{{"message", {{"role", "assistant"}, {"content", "```json\n" + dumps(content) + "\n```"}}}});
  server.route("POST", "/api/chat", reply);
  HttpOptions options;
  options.chat_timeout_s = 5;
  const OllamaBackend backend(server.url(), "llama3.1:8b", options);

  const Notes notes = generated_notes(MEETING, &backend, "ollama");
  EXPECT_EQ(notes.summary, "Launch review, beta ships Friday.");
  expect_items(notes.decisions, {{"Ship the beta on Friday", 4}});
  expect_items(notes.actions, {{"Alice: release notes by Monday", 9}});
  EXPECT_EQ(notes.backend, "ollama");

  // One set of notes costs exactly one request. This is checked before the second call below adds
  // another.
  ASSERT_EQ(server.requests().size(), 1u);
  const Json sent = Json::parse(server.requests()[0].body);
  EXPECT_EQ(sent["messages"][0]["content"], std::string(_SYSTEM));
  EXPECT_EQ(sent["messages"][1]["content"], _transcript_for_model(MEETING));

  testing::HttpResponse overloaded;
  overloaded.status = 503;
  overloaded.body = "overloaded";
  // Routing the same path again replaces the earlier reply, so the same backend object now meets a
  // 503 and the notes must fall back.
  server.route("POST", "/api/chat", overloaded);
  expect_same_notes(generated_notes(MEETING, &backend, "ollama"), extract_notes(MEETING));
}

}  // namespace
}  // namespace qvlf
