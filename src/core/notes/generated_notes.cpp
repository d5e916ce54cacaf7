#include "core/notes/generated_notes.h"

#include <algorithm>
#include <cmath>

#include "base/unicode.h"

namespace qvlf {

// One line: the reply shape sits inside the prompt verbatim, so the model sees exactly what we parse.
constexpr std::string_view _SYSTEM_TEXT =
    "You summarise meeting transcripts. "
    "You are given a transcript with timestamps. "
    "Reply with JSON only, no prose around it, in this exact shape: "
    R"({"summary": "...", "decisions": [{"text": "...", "at": "m:ss"}], "actions": [{"text": "...", "at": "m:ss"}]}.)"
    " The summary is one short paragraph of what the meeting was about and what came out of it. "
    "A decision is something the group settled; if nothing was settled, return an empty list rather than inventing "
    "one. "
    "An action is a task someone took on: name the person when the transcript names them, and include any deadline "
    "that was said. "
    "Use only what is in the transcript. "
    "Never write an em dash or an en dash.";
const std::string_view _SYSTEM = _SYSTEM_TEXT;

// Added for a call whose recording kept the two sides apart: the model may name an owner only by the labels.
constexpr std::string_view _SIDES_TEXT =
    " Each line of this transcript says which side of the call said it: \"You\" is the person these notes are for, "
    "\"Others\" is everyone else on the call. Say who said each decision and who took on each action as \"You\" or "
    "\"Others\", unless the transcript names the person; never invent a name.";

namespace {

constexpr std::string_view OMITTED_MARKER = "\n\n[... middle of the meeting omitted for length ...]\n\n";
constexpr std::string_view FENCE = "```";

// The text form of an answer value: strings as they are, integers as decimal digits. Nothing else is a plausible
// model output for a text field, so it counts as empty (a summary then falls back, an item is skipped).
std::optional<std::string> text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

std::string stripped_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return {};
  return unicode::strip(text_form(*found).value_or(""));
}

// A decimal integer with an optional sign and optional surrounding whitespace.
std::optional<double> integer_part(std::string_view part) {
  const std::string text = unicode::strip(part);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  double value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::vector<Note> items(const Json& answer, const char* key) {
  std::vector<Note> notes;
  const auto found = answer.find(key);
  if (found == answer.end() || !found->is_array()) return notes;
  // The limit counts elements looked at: blank ones among the first few still use up a place.
  const std::size_t count = std::min(found->size(), MAX_WRITTEN_ITEMS);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& element = (*found)[i];
    std::string text;
    double at = 0;
    if (element.is_object()) {
      text = stripped_text(element, "text");
      if (const auto when = element.find("at"); when != element.end()) at = _parse_clock(*when);
    } else {
      text = unicode::strip(text_form(element).value_or(""));
    }
    if (text.empty()) continue;
    notes.push_back(Note{_de_dash(text), at, "written"});
  }
  return notes;
}

std::optional<Json> try_parse(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string _transcript_for_model(const std::vector<Segment>& segments, std::size_t max_chars) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) text += '\n';
    const Segment& segment = segments[i];
    text += "[" + format_clock(segment.start) + "] " + labelled(segment.side, unicode::strip(segment.text));
  }
  const std::size_t length = unicode::length(text);
  if (length <= max_chars) return text;
  const auto head = static_cast<std::size_t>(static_cast<double>(max_chars) * 0.55);
  const auto tail = static_cast<std::size_t>(static_cast<double>(max_chars) * 0.4);
  return unicode::take(text, head) + std::string(OMITTED_MARKER) + unicode::slice(text, length - tail);
}

std::optional<Json> _load_json(const std::optional<std::string>& answer) {
  std::string text = unicode::strip(answer.value_or(""));
  if (text.starts_with(FENCE)) {
    std::size_t start = FENCE.size();
    while (start < text.size() && text[start] >= 'a' && text[start] <= 'z') ++start;
    if (start < text.size() && text[start] == '\n') ++start;
    text.erase(0, start);
    if (text.ends_with(FENCE)) {
      text.resize(text.size() - FENCE.size());
      if (!text.empty() && text.back() == '\n') text.pop_back();
    }
    text = unicode::strip(text);
  }
  if (auto whole = try_parse(text)) return whole;
  // Prose around one object: take the outermost braces.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return try_parse(std::string_view(text).substr(open, close - open + 1));
}

double _parse_clock(const Json& value) {
  const auto text = text_form(value);
  if (!text) return 0;
  const std::string clock = unicode::strip(*text);
  double seconds = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = clock.find(':', start);
    const auto part = integer_part(std::string_view(clock).substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (!part) return 0;
    seconds = seconds * 60 + *part;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::isfinite(seconds) ? seconds : 0;
}

std::string _de_dash(std::string_view text) {
  const std::u32string input = unicode::decode(text);
  std::u32string out;
  out.reserve(input.size());
  std::size_t pending = 0;  // whitespace seen but not yet written: it goes if a dash follows
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char32_t c = input[i];
    if (c == U'\u2014' || c == U'\u2013') {
      out.resize(out.size() - pending);
      pending = 0;
      out += U", ";
      while (i + 1 < input.size() && unicode::is_space(input[i + 1])) ++i;
    } else {
      out += c;
      pending = unicode::is_space(c) ? pending + 1 : 0;
    }
  }
  return unicode::encode(out);
}

Notes generated_notes(const std::vector<Segment>& segments, const Backend* backend, const std::string& label) {
  Notes fallback = extract_notes(segments);
  if (!backend) return fallback;
  // Whatever goes wrong on the model path, the quoted notes stand; nothing is reported.
  try {
    const bool sides = std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.side.has_value(); });
    const std::string system = std::string(_SYSTEM) + (sides ? std::string(_SIDES_TEXT) : std::string());
    const std::optional<Json> answer = _load_json(backend->complete(system, _transcript_for_model(segments), 0.1));
    if (!answer || !answer->is_object()) return fallback;
    const std::string summary = stripped_text(*answer, "summary");
    if (summary.empty()) return fallback;
    Notes notes;
    notes.summary = _de_dash(summary);
    notes.decisions = items(*answer, "decisions");
    notes.actions = items(*answer, "actions");
    notes.backend = label;
    return notes;
  } catch (...) {
    return fallback;
  }
}

}  // namespace qvlf
