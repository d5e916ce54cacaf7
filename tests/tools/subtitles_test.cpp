// Subtitle cues as SubRip and WebVTT players read them.
#include "tools/subtitles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qvlf {
namespace {

TEST(Subtitles, TimesRoundToTheMillisecondInEachFormatsSeparator) {
  struct Case {
    double seconds;
    const char* srt;
    const char* vtt;
  };
  const Case cases[] = {
      {0.0, "00:00:00,000", "00:00:00.000"},
      {2.8, "00:00:02,800", "00:00:02.800"},
      {59.9996, "00:01:00,000", "00:01:00.000"},  // rounding carries into the minutes
      {3723.4564, "01:02:03,456", "01:02:03.456"},
      {360000.5, "100:00:00,500", "100:00:00.500"},  // hours widen instead of wrapping
      {-1.5, "00:00:00,000", "00:00:00.000"},
      {std::numeric_limits<double>::quiet_NaN(), "00:00:00,000", "00:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(subtitle_time(c.seconds, SubtitleFormat::srt), c.srt);
    EXPECT_EQ(subtitle_time(c.seconds, SubtitleFormat::vtt), c.vtt);
  }
}

TEST(Subtitles, CuesAreNumberedForSubRipAndHeadedForWebVtt) {
  EXPECT_EQ(subtitle_header(SubtitleFormat::srt), "");
  EXPECT_EQ(subtitle_header(SubtitleFormat::vtt), "WEBVTT\n\n");
  EXPECT_EQ(subtitle_cue(SubtitleFormat::srt, 7, 1.25, 3.5, "Ship it on Friday."),
            "7\n00:00:01,250 --> 00:00:03,500\nShip it on Friday.\n\n");
  EXPECT_EQ(subtitle_cue(SubtitleFormat::vtt, 7, 1.25, 3.5, "Ship it on Friday."),
            "00:00:01.250 --> 00:00:03.500\nShip it on Friday.\n\n");
}

// A side's label is a voice span in WebVTT and a prefix in SubRip; the text after it is escaped as any cue's.
TEST(Subtitles, ALineWithASideNamesItsSpeaker) {
  EXPECT_EQ(subtitle_cue(SubtitleFormat::vtt, 2, 0, 1, "Tom & <Jerry>", "You"),
            "00:00:00.000 --> 00:00:01.000\n<v You>Tom &amp; &lt;Jerry&gt;\n\n");
  EXPECT_EQ(subtitle_cue(SubtitleFormat::srt, 2, 0, 1, "Send it by Friday?", "Others"),
            "2\n00:00:00,000 --> 00:00:01,000\nOthers: Send it by Friday?\n\n");
}

TEST(Subtitles, TextThatWouldBreakACueIsMadeSafe) {
  struct Case {
    const char* name;
    SubtitleFormat format;
    const char* text;
    const char* want_text;
  };
  const Case cases[] = {
      // A blank line ends a cue in both formats, so line breaks inside a segment become one space.
      {"line breaks srt", SubtitleFormat::srt, "first\n\nsecond\r\nthird", "first second third"},
      {"line breaks vtt", SubtitleFormat::vtt, "first\n\nsecond", "first second"},
      {"leading break", SubtitleFormat::srt, "\nalone", "alone"},
      // WebVTT cue text is markup: a bare "<" opens a tag and "-->" is forbidden.
      {"markup vtt", SubtitleFormat::vtt, "a <b> & c --> d", "a &lt;b&gt; &amp; c --&gt; d"},
      {"markup srt kept", SubtitleFormat::srt, "a <b> & c", "a <b> & c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cue = subtitle_cue(c.format, 1, 0, 1, c.text);
    const std::size_t body = cue.find(">", cue.find("-->")) + 1;
    const std::size_t text_start = cue.find('\n', body) + 1;
    EXPECT_EQ(cue.substr(text_start), std::string(c.want_text) + "\n\n");
  }
}

TEST(Subtitles, AnEndBeforeTheStartIsMovedUpToIt) {
  EXPECT_EQ(subtitle_cue(SubtitleFormat::srt, 1, 5.0, 4.0, "x"), "1\n00:00:05,000 --> 00:00:05,000\nx\n\n");
}

}  // namespace
}  // namespace qvlf
