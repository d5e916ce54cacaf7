#include "core/notes/export.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "base/local_time.h"
#include "base/unicode.h"

namespace qvlf {
namespace {

constexpr std::size_t FILENAME_TITLE_CHARS = 60;
constexpr std::string_view MIDDLE_DOT = "\u00B7";

std::string date_line(const Meeting& meeting) {
  return _stamp(meeting.started_at) + " \u00B7 " + meeting.clock();
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The code point at text[i] and its byte count. A sequence that is not valid UTF-8 reads as U+FFFD, which is not
// whitespace, so trimming stops there exactly as it would on the sanitised text.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (size == 0 || i + size > text.size()) return {0xFFFD, 1};
  char32_t cp = lead & (0x7F >> size);
  for (std::size_t k = 1; k < size; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < SMALLEST[size] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, size};
}

// `text` without leading and trailing Unicode whitespace, without copying or decoding the middle.
std::string_view trim(std::string_view text, bool left = true) {
  std::size_t begin = 0, end = text.size();
  while (left && begin < end) {
    const auto [cp, size] = code_point_at(text, begin);
    if (!unicode::is_space(cp)) break;
    begin += size;
  }
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const auto [cp, size] = code_point_at(text, lead);
    if (lead + size != end || !unicode::is_space(cp)) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

// Invalid bytes in any field become U+FFFD; every field is followed by ASCII, so doing it once per document
// gives the same text as doing it per field.
std::string valid(std::string&& document) {
  return unicode::is_valid(document) ? std::move(document) : unicode::sanitize(document);
}

}  // namespace

std::string _stamp(double seconds_since_epoch) {
  const std::tm tm = local_time(seconds_since_epoch);
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s %02d %s %04d, %02d:%02d %s", WEEKDAY_NAMES[tm.tm_wday % 7].data(),
                tm.tm_mday, MONTH_NAMES[tm.tm_mon % 12].data(), tm.tm_year + 1900, hour12, tm.tm_min,
                tm.tm_hour < 12 ? "AM" : "PM");
  // Drops the leading zero of the day and of the hour, and nothing else.
  std::string stamp = buffer;
  for (std::size_t at = stamp.find(" 0"); at != std::string::npos; at = stamp.find(" 0", at + 1)) {
    stamp.erase(at + 1, 1);
  }
  return stamp;
}

std::string notes_markdown(const Meeting& meeting, const Notes& notes) {
  std::vector<std::string> lines = {"# " + meeting.title, "", date_line(meeting)};
  if (!meeting.device_name.empty()) {
    lines.push_back(std::string("Recorded from ") + (meeting.both_sides ? "both sides of the call" : "the room") +
                    ", on " + meeting.device_name + ".");
  }
  lines.emplace_back();
  if (!notes.summary.empty()) {
    lines.insert(lines.end(), {"## Summary", "", notes.summary, ""});
  }
  if (!notes.decisions.empty()) {
    lines.insert(lines.end(), {"## Decisions", ""});
    for (const Note& d : notes.decisions)
      lines.push_back("- " + labelled(d.side, d.text) + " `[" + d.timestamp() + "]`");
    lines.emplace_back();
  }
  if (!notes.actions.empty()) {
    lines.insert(lines.end(), {"## Action items", ""});
    for (const Note& a : notes.actions)
      lines.push_back("- [ ] " + labelled(a.side, a.text) + " `[" + a.timestamp() + "]`");
    lines.emplace_back();
  }
  if (notes.decisions.empty() && notes.actions.empty()) {
    lines.insert(lines.end(), {"Nothing in this meeting read as a decision or an action item.", ""});
  }
  lines.insert(lines.end(), {"---", "", notes.provenance(), ""});
  return valid(join_lines(lines));
}

std::string transcript_markdown(const Meeting& meeting, const std::vector<Segment>& segments) {
  std::vector<std::string> lines = {"# " + meeting.title + ": transcript", "", date_line(meeting), ""};
  if (segments.empty()) {
    lines.push_back("This recording has not been transcribed yet.");
    return valid(join_lines(lines) + "\n");
  }
  for (const Segment& s : segments) {
    std::string line = "**" + format_clock(s.start) + "** ";
    line += labelled(s.side, trim(s.text));
    lines.push_back(std::move(line));
    lines.emplace_back();
  }
  return valid(join_lines(lines));
}

std::string full_markdown(const Meeting& meeting, const Notes& notes, const std::vector<Segment>& segments) {
  const std::string notes_document = notes_markdown(meeting, notes);
  const std::string transcript = transcript_markdown(meeting, segments);
  // Drop the transcript's own title and date lines (and the blank lines around them): the notes carry both.
  std::string_view rest = transcript;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed);
    if (!is_blank(line) && !line.starts_with('#') && line.find(MIDDLE_DOT) == std::string_view::npos) break;
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  }
  const std::string_view head = trim(notes_document, /*left=*/false);
  const std::string_view body = trim(rest);
  std::string out;
  out.reserve(head.size() + body.size() + 20);
  out.append(head).append("\n\n## Transcript\n\n").append(body).append("\n");
  return out;
}

std::string safe_filename(const std::string& title, double started_at, const std::string& suffix) {
  std::u32string kept;
  for (char32_t cp : unicode::decode(title)) {
    if (unicode::is_alnum(cp) || unicode::is_space(cp) || cp == U'-' || cp == U'_') kept += cp;
  }
  std::u32string name;
  std::size_t begin = 0, end = kept.size();
  while (begin < end && unicode::is_space(kept[begin])) ++begin;
  while (end > begin && unicode::is_space(kept[end - 1])) --end;
  for (std::size_t i = begin; i < end; ++i) {
    if (!unicode::is_space(kept[i])) name += kept[i];
    else if (name.back() != U' ') name += U' ';  // name is non-empty here: leading blanks were trimmed
  }
  if (name.size() > FILENAME_TITLE_CHARS) name.resize(FILENAME_TITLE_CHARS);
  if (name.empty()) name = U"Meeting";

  const std::tm tm = local_time(started_at);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // The suffix comes from code, but a separator in it would still make the name a path.
  std::string tail;
  for (char c : unicode::sanitize(suffix)) {
    if (c != '/' && c != '\\' && c != '\0') tail += c;
  }
  return std::string(date) + " " + unicode::encode(name) + tail;
}

}  // namespace qvlf
