/*
 * Renders a meeting's notes and transcript as Markdown and builds the name of an export file. The
 * two Markdown builders collect lines, join them and sanitize the result once, so titles, device
 * names and spoken text all pass through the same step. full_markdown() calls both and cuts the
 * transcript's own heading away by recognising its lines, so a change to that heading must be
 * matched there. Dates in the text and in file names both come from local_time().
 */
#include "core/export.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/unicode.h"

namespace qvlf {
namespace {

// Counted in code points, not bytes, and without the date and suffix.
constexpr std::size_t FILENAME_TITLE_CHARS = 60;
// The character date_line() writes between date and time; full_markdown() finds the date line by
// it.
constexpr std::string_view MIDDLE_DOT = "\u00B7";

// Our own English names, so the output is the same under any LANG and nothing depends on setlocale.
constexpr std::array<const char*, 7> WEEKDAYS = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> MONTHS = {"January", "February", "March",     "April",   "May",      "June",
                                                "July",    "August",   "September", "October", "November", "December"};

std::tm local_time(double seconds) {
  // Non-finite or unrepresentable instants fall back to the epoch rather than reaching localtime_r undefined.
  std::time_t t = 0;
  // The bound keeps the cast within a 64-bit time_t. floor rounds times before the epoch down, so
  // -0.5 becomes -1 where a bare cast would give 0.
  if (std::isfinite(seconds) && std::abs(seconds) < 1e15) t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    t = 0;
    localtime_r(&t, &tm);
  }
  return tm;
}

std::string date_line(const Meeting& meeting) {
  return _stamp(meeting.started_at) + " \u00B7 " + meeting.clock();
}

// Line feeds go only between entries, so a list that ends in an empty entry yields text ending in
// a line feed: {"a", ""} gives "a\n".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_blank(std::string_view line) { return unicode::strip(line).empty(); }

}  // namespace

std::string _stamp(double seconds_since_epoch) {
  const std::tm tm = local_time(seconds_since_epoch);
  // Hours 0 and 12 both show as 12, and 15 shows as 3.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s %02d %s %04d, %02d:%02d %s", WEEKDAYS[tm.tm_wday % 7], tm.tm_mday,
                MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  // Drops the leading zero of the day and of the hour, and nothing else.
  std::string stamp = buffer;
  // "Monday 05 January 2026, 09:05 AM" becomes "Monday 5 January 2026, 9:05 AM". The minutes
  // follow a colon, not a space, so they keep their zero.
  for (std::size_t at = stamp.find(" 0"); at != std::string::npos; at = stamp.find(" 0", at + 1)) stamp.erase(at + 1, 1);
  return stamp;
}

std::string notes_markdown(const Meeting& meeting, const Notes& notes) {
  // Empty entries become the blank lines that separate Markdown blocks; each section below adds
  // its own closing one.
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
    for (const Note& d : notes.decisions) lines.push_back("- " + d.text + " `[" + d.timestamp() + "]`");
    lines.emplace_back();
  }
  if (!notes.actions.empty()) {
    lines.insert(lines.end(), {"## Action items", ""});
    for (const Note& a : notes.actions) lines.push_back("- [ ] " + a.text + " `[" + a.timestamp() + "]`");
    lines.emplace_back();
  }
  // Looks at decisions and actions only, so this sentence can follow a summary.
  if (notes.decisions.empty() && notes.actions.empty()) {
    lines.insert(lines.end(), {"Nothing in this meeting read as a decision or an action item.", ""});
  }
  lines.insert(lines.end(), {"---", "", notes.provenance(), ""});
  return unicode::sanitize(join_lines(lines));
}

std::string transcript_markdown(const Meeting& meeting, const std::vector<Segment>& segments) {
  std::vector<std::string> lines = {"# " + meeting.title + ": transcript", "", date_line(meeting), ""};
  if (segments.empty()) {
    lines.push_back("This recording has not been transcribed yet.");
    // This list does not end in an empty entry, so the final line feed is added by hand.
    return unicode::sanitize(join_lines(lines)) + "\n";
  }
  for (const Segment& s : segments) {
    lines.push_back("**" + format_clock(s.start) + "** " + unicode::strip(s.text));
    lines.emplace_back();
  }
  return unicode::sanitize(join_lines(lines));
}

std::string full_markdown(const Meeting& meeting, const Notes& notes, const std::vector<Segment>& segments) {
  const std::string head = unicode::rstrip(notes_markdown(meeting, notes));
  const std::string transcript = transcript_markdown(meeting, segments);

  std::vector<std::string_view> lines;
  for (std::size_t begin = 0;;) {
    const std::size_t end = transcript.find('\n', begin);
    // On the last line end is npos, and substr cuts the oversized count at the end of the text.
    // The views point into transcript, which has to stay alive and unchanged while they are used.
    lines.push_back(std::string_view(transcript).substr(begin, end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  // A trailing line feed ends the last line; it does not start another.
  if (!lines.empty() && lines.back().empty() && !transcript.empty() && transcript.back() == '\n') lines.pop_back();
  // Steps over the transcript's opening lines, since head already carries the title and date. With
  // a one-line title these are entries 0 to 3: heading, blank, date, blank.
  std::size_t first = 0;
  while (first < lines.size() && (is_blank(lines[first]) || lines[first].starts_with('#') ||
                                  lines[first].find(MIDDLE_DOT) != std::string_view::npos)) {
    ++first;
  }
  std::string body;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) body += '\n';
    body += lines[i];
  }
  // Both parts were trimmed at the join, so exactly one blank line stands on each side of the
  // heading, whatever the parts ended or began with.
  return head + "\n\n## Transcript\n\n" + unicode::strip(body) + "\n";
}

std::string safe_filename(const std::string& title, double started_at, const std::string& suffix) {
  std::u32string kept;
  // Works on whole code points, so accented and non-Latin letters survive. Slashes, dots and other
  // punctuation vanish without a replacement: "a/b: c" becomes "ab c".
  for (char32_t cp : unicode::decode(title)) {
    if (unicode::is_alnum(cp) || unicode::is_space(cp) || cp == U'-' || cp == U'_') kept += cp;
  }
  std::u32string name;
  std::size_t begin = 0, end = kept.size();
  while (begin < end && unicode::is_space(kept[begin])) ++begin;
  while (end > begin && unicode::is_space(kept[end - 1])) --end;
  // Each run of whitespace, tabs and line feeds included, shrinks to one space. "Q3 / plan" loses
  // its slash above, and the two spaces left become one here.
  for (std::size_t i = begin; i < end; ++i) {
    if (!unicode::is_space(kept[i])) name += kept[i];
    else if (name.back() != U' ') name += U' ';  // name is non-empty here: leading blanks were trimmed
  }
  if (name.size() > FILENAME_TITLE_CHARS) name.resize(FILENAME_TITLE_CHARS);
  if (name.empty()) name = U"Meeting";

  const std::tm tm = local_time(started_at);
  char date[32];
  // Year first and zero-padded, so names sorted as text also fall in date order for four-digit
  // years.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // The suffix comes from code, but a separator in it would still make the name a path.
  std::string tail;
  for (char c : unicode::sanitize(suffix)) {
    if (c != '/' && c != '\\' && c != '\0') tail += c;
  }
  // "Q3: plan" on 5 January 2026 with the suffix ".md" gives "2026-01-05 Q3 plan.md".
  return std::string(date) + " " + unicode::encode(name) + tail;
}

}  // namespace qvlf
