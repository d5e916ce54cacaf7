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
