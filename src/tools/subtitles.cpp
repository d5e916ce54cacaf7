/*
 * Builds subtitle text as strings and leaves the output to the caller: the header once, then one
 * string per cue. No state is kept between calls, so the caller supplies the running cue number.
 */
#include "tools/subtitles.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace qvlf {

std::string_view subtitle_header(SubtitleFormat format) {
  return format == SubtitleFormat::vtt ? std::string_view("WEBVTT\n\n") : std::string_view();
}

std::string subtitle_time(double seconds, SubtitleFormat format) {
  // Rounding before the split carries into the larger fields: 59.9996 becomes 60000 ms, shown as
  // one minute, not 59 seconds and 1000 ms. NaN and infinity give 0.
  const std::int64_t ms = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds * 1000.0) : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                format == SubtitleFormat::srt ? ',' : '.', static_cast<long long>(ms % 1000));
  return text;
}

std::string subtitle_cue(SubtitleFormat format, int number, double start, double end, std::string_view text,
                         std::string_view speaker) {
  std::string cue;
  if (format == SubtitleFormat::srt) cue += std::to_string(number) + "\n";
  cue += subtitle_time(start, format) + " --> " + subtitle_time(end < start ? start : end, format) + "\n";
  // Our own labels, never text from the recording: nothing in them needs escaping.
  if (!speaker.empty())
    cue += format == SubtitleFormat::vtt ? "<v " + std::string(speaker) + ">" : std::string(speaker) + ": ";
  // A run of line breaks is held back until the next character, so "a\r\n\nb" gives "a b" and
  // trailing breaks vanish; without a speaker, leading ones do too.
  bool space = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !cue.empty() && cue.back() != '\n') cue += ' ';
    space = false;
    if (format == SubtitleFormat::vtt && c == '&') cue += "&amp;";
    else if (format == SubtitleFormat::vtt && c == '<') cue += "&lt;";
    else if (format == SubtitleFormat::vtt && c == '>') cue += "&gt;";
    else cue += c;
  }
  cue += "\n\n";
  return cue;
}

}  // namespace qvlf
