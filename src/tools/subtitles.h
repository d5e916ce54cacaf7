#pragma once
// Subtitle cues from timed transcript segments: SubRip (.srt) and WebVTT (.vtt). Written one cue at a time, so a
// caller can print each segment as soon as it is decoded.
#include <string>
#include <string_view>

namespace qvlf {

enum class SubtitleFormat { srt, vtt };

// What a file of this format starts with before its first cue: nothing for SubRip, the "WEBVTT" line and a blank
// line for WebVTT.
std::string_view subtitle_header(SubtitleFormat format);

// "hh:mm:ss,mmm" (SubRip) or "hh:mm:ss.mmm" (WebVTT), rounded to the millisecond; negative times count as 0 and the
// hours widen past 99.
std::string subtitle_time(double seconds, SubtitleFormat format);

// One cue with its blank line after it. `number` counts from 1 (SubRip numbers its cues; WebVTT needs no
// identifier). The text is kept on one line, since a blank line would end the cue early; for WebVTT, "&", "<" and ">"
// are written as character references, as its cue text requires. An end before the start is moved up to the start.
// A `speaker` (a side's label, "You" or "Others") comes before the text: as a voice span "<v You>" in WebVTT, as
// "You: " in SubRip, which has no voices; empty, the cue is the text alone.
std::string subtitle_cue(SubtitleFormat format, int number, double start, double end, std::string_view text,
                         std::string_view speaker = {});

}  // namespace qvlf
