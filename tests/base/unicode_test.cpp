/*
 * Checks UTF-8 helpers that repair, measure, cut, change case and classify text by code point
 * rather than by byte. Characters outside ASCII are spelled as escapes, so the expected bytes do
 * not depend on the source file's encoding. The tests share no state; the repair cases also pass
 * their result through is_valid.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace qvlf::unicode {
namespace {

TEST(Sanitize, ReplacesEachMaximalInvalidSubpart) {
  struct Case { const char* name; std::string in; std::string out; };
  // A cut-off sequence that began well is replaced as a whole: e2 82 gives one U+FFFD. In c0 af
  // and ed a0 80 no two bytes begin a valid sequence, so each byte gets its own.
  const Case cases[] = {
      {"valid", "h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"lone continuation", "a\x80z", "a\xef\xbf\xbdz"},
      {"truncated 3-byte", "a\xe2\x82z", "a\xef\xbf\xbdz"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut at end", "ok\xf0\x9f\x98", "ok\xef\xbf\xbd"},
      {"literal replacement stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize(c.in), c.out);
    EXPECT_TRUE(is_valid(sanitize(c.in)));
  }
}

TEST(Length, CountsCodePoints) {
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(length("abc"), 3u);
  EXPECT_EQ(length("\xce\xb1\xce\xb2\xce\xb3"), 3u);        // Greek
  EXPECT_EQ(length("\xe4\xbc\x9a\xe8\xad\xb0"), 2u);        // Japanese
  EXPECT_EQ(length("\xf0\x9f\x98\x80x"), 2u);               // emoji
  EXPECT_EQ(take("\xce\xb1\xce\xb2\xce\xb3", 2), "\xce\xb1\xce\xb2");
  // The arguments are a start and a count, not an end: two code points are skipped and three kept.
  EXPECT_EQ(slice("abcdef", 2, 3), "cde");
  EXPECT_EQ(slice("abc", 5), "");
}

TEST(Case, UsesUnicodeMappings) {
  EXPECT_EQ(lower("HELLO \xc3\x89T\xc3\x89"), "hello \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(upper("\xce\xb1\xce\xb2"), "\xce\x91\xce\x92");
  EXPECT_EQ(lower("Quiverleaf Meeting Notes"), "quiverleaf meeting notes");
}

TEST(Strip, UsesUnicodeWhitespace) {
  EXPECT_EQ(strip("  a b \t\n"), "a b");
  EXPECT_EQ(strip("\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8"), "x");  // no-break space, ideographic space, line separator
  EXPECT_EQ(strip("\x1c" "x" "\x1f"), "x");                   // Python counts the separators as space
  EXPECT_EQ(lstrip("  x "), "x ");
  EXPECT_EQ(rstrip("  x "), "  x");
  EXPECT_EQ(strip("\xe2\x80\x8bx"), "\xe2\x80\x8bx");         // zero-width space is not whitespace
}

TEST(Classes, FollowGeneralCategories) {
  EXPECT_TRUE(is_alnum(U'a'));
  EXPECT_TRUE(is_alnum(U'\u00e9'));
  EXPECT_TRUE(is_alnum(U'\u4f1a'));
  EXPECT_TRUE(is_alnum(U'\u0663'));   // Arabic-Indic three
  EXPECT_TRUE(is_alnum(U'\u00bd'));   // one half, category No
  EXPECT_FALSE(is_alnum(U'-'));
  EXPECT_FALSE(is_alnum(U'\U0001F600'));
  EXPECT_TRUE(is_digit(U'7'));
  // One half is numeric but not a decimal digit, so is_alnum takes it and is_digit does not.
  EXPECT_FALSE(is_digit(U'\u00bd'));
}

}  // namespace
}  // namespace qvlf::unicode
