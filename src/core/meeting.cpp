/*
 * Turns meeting values into display text (clock times, side labels, the notes' credit line) and
 * into the state words the library stores, each function working from its arguments or its own
 * object alone.
 */
#include "core/meeting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qvlf {

std::string format_clock(double seconds) {
  // Non-finite values and negatives read as nothing elapsed; huge values clamp rather than overflow.
  if (!std::isfinite(seconds) || seconds < 1) seconds = 0;
  // The cap stays below the long long maximum of about 9.22e18, so the cast is defined; 3725.9
  // becomes 3725 and prints as 1:02:05.
  const double whole = std::trunc(std::min(seconds, 9.2e18));
  const auto total = static_cast<long long>(whole);
  const long long hours = total / 3600, minutes = total % 3600 / 60, secs = total % 60;
  char buf[48];
  if (hours > 0) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", hours, minutes, secs);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld", minutes, secs);
  return buf;
}

std::string_view side_label(Side side) { return side == Side::you ? "You" : "Others"; }

std::string labelled(const std::optional<Side>& side, std::string_view text) {
  if (!side) return std::string(text);
  std::string line(side_label(*side));
  line += ": ";
  line += text;
  return line;
}

// stored_state matches rows against these words, so changing one makes rows saved under the old
// word read as recorded.
std::string_view state_name(MeetingState state) {
  switch (state) {
    case MeetingState::recording: return "recording";
    case MeetingState::recorded: return "recorded";
    case MeetingState::transcribing: return "transcribing";
    case MeetingState::transcribed: return "transcribed";
    case MeetingState::failed: return "failed";
  }
  // Reached only by a value outside the enum, as every named state returns above.
  return "recorded";
}

// An empty backend counts as not written, so it gets the wording for quoted lines.
std::string Notes::provenance() const {
  if (!is_written()) {
    return "Pulled straight from the transcript. Every line here is something that was actually said, at the time it "
           "was said.";
  }
  // The remote backend runs off this computer, so the local wording would be untrue for it.
  if (backend == "openrouter") {
    return "Written by OpenRouter from the transcript, off this computer. Timestamps link back to the original "
           "words.";
  }
#ifdef __APPLE__
  constexpr const char* HERE = " on your Mac";
#else
  constexpr const char* HERE = " on this computer";
#endif
  return "Written by " + backend + HERE + ", from the transcript. Timestamps link back to the original words.";
}

}  // namespace qvlf
