#include "core/speech/side_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvlf {
namespace {

// A side's transcription as a list; counts how many segments were asked of it.
class Listed : public SpeechStream {
 public:
  Listed(std::vector<Segment> segments, double duration, int& asked)
      : _segments(std::move(segments)), _duration(duration), _asked(asked) {}
  double duration_s() const override { return _duration; }
  std::optional<Segment> next() override {
    if (_at >= _segments.size()) return std::nullopt;
    ++_asked;
    return _segments[_at++];
  }

 private:
  std::vector<Segment> _segments;
  double _duration;
  int& _asked;
  std::size_t _at = 0;
};

std::vector<Segment> lines(std::initializer_list<std::pair<double, const char*>> said) {
  std::vector<Segment> out;
  for (const auto& [start, text] : said) out.push_back(Segment{start, start + 2, text});
  return out;
}

std::vector<std::string> merged(SideMerge& merge) {
  std::vector<std::string> out;
  while (std::optional<Segment> s = merge.next()) {
    EXPECT_TRUE(s->side.has_value());
    out.push_back(std::string(side_label(*s->side)) + "@" + std::to_string(int(s->start)) + " " + s->text);
  }
  return out;
}

TEST(SideMerge, LinesComeInTimeOrderEachWithItsSide) {
  struct Case {
    const char* name;
    std::vector<Segment> you, others;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"turns", lines({{0, "hello"}, {10, "budget by Friday"}}), lines({{5, "can you send it"}, {15, "thanks"}}),
       {"You@0 hello", "Others@5 can you send it", "You@10 budget by Friday", "Others@15 thanks"}},
      // Both at once: both lines stay, the microphone's first at the same start.
      {"double talk", lines({{3, "mine"}}), lines({{3, "theirs"}, {4, "more of theirs"}}),
       {"You@3 mine", "Others@3 theirs", "Others@4 more of theirs"}},
      {"one side silent", {}, lines({{1, "only them"}}), {"Others@1 only them"}},
      {"both silent", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    SideMerge merge(std::make_unique<Listed>(c.you, 20, asked), std::make_unique<Listed>(c.others, 30, asked));
    EXPECT_EQ(merged(merge), c.want);
    EXPECT_EQ(merge.duration_s(), 30);
  }
}

// The microphone hears the speakers: a line of its side that repeats what the other side said at that moment is the
// echo and is left out; speech of its own, at the same time or not, stays.
TEST(SideMerge, AMicrophoneLineRepeatingTheOtherSideAtThatMomentIsLeftOut) {
  struct Case {
    const char* name;
    std::vector<Segment> you, others;
    std::vector<std::string> want;
  };
  const std::vector<Segment> launch = {{0, 2.4, " Let's start with the launch. That sounds good."}};
  const Case cases[] = {
      {"the whole sentence, late", {{0.3, 2.7, " Let's start with the launch. That sounds good."}}, launch,
       {"Others@0  Let's start with the launch. That sounds good."}},
      {"a fragment, in other case and punctuation", {{1.2, 2.6, " start with the LAUNCH"}}, launch,
       {"Others@0  Let's start with the launch. That sounds good."}},
      {"across two of their lines", {{0.4, 4.9, " the launch, that sounds good"}},
       {{0, 2.2, " Let's start with the launch."}, {2.6, 4.4, " That sounds good."}},
       {"Others@0  Let's start with the launch.", "Others@2  That sounds good."}},
      {"a second after their line ended", {{3.2, 4.8, " That sounds good."}}, launch,
       {"Others@0  Let's start with the launch. That sounds good."}},
      {"after a line of their own", {{0.1, 0.6, " Okay."}, {3.4, 5, " second point"}},
       {{0, 2, " first point"}, {3, 5, " the second point"}},
       {"Others@0  first point", "You@0  Okay.", "Others@3  the second point"}},
      // Each of these is the microphone's own speech.
      {"double talk", {{0.2, 2.6, " Can you sign the forecast by tomorrow?"}}, launch,
       {"Others@0  Let's start with the launch. That sounds good.", "You@0  Can you sign the forecast by tomorrow?"}},
      {"a reply sharing a word", {{2.5, 3.5, " Yes, I will send it."}},
       {{0, 2.4, " Can you send the budget by Friday?"}},
       {"Others@0  Can you send the budget by Friday?", "You@2  Yes, I will send it."}},
      {"the same words out of reach", {{10, 11, " sounds good"}}, {{0, 2, " sounds good"}},
       {"Others@0  sounds good", "You@10  sounds good"}},
      {"a line without words", {{0.3, 2, " ..."}}, {{0, 2, " ..."}}, {"Others@0  ...", "You@0  ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    SideMerge merge(std::make_unique<Listed>(c.you, 20, asked), std::make_unique<Listed>(c.others, 20, asked));
    EXPECT_EQ(merged(merge), c.want);
  }
}

// Each side is decoded only one segment ahead of what the merge has given, so lines come as they are decoded.
TEST(SideMerge, ReadsEachSideOnlyOneSegmentAhead) {
  int you_asked = 0, others_asked = 0;
  SideMerge merge(std::make_unique<Listed>(lines({{0, "a"}, {1, "b"}, {2, "c"}}), 10, you_asked),
                  std::make_unique<Listed>(lines({{5, "x"}}), 10, others_asked));
  ASSERT_TRUE(merge.next());
  EXPECT_EQ(you_asked, 1);
  EXPECT_EQ(others_asked, 1);
  ASSERT_TRUE(merge.next());
  EXPECT_EQ(you_asked, 2);
  EXPECT_EQ(others_asked, 1);
}

}  // namespace
}  // namespace qvlf
