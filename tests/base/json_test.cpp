/*
 * Pins the text written by dumps, quote and format_double to what Python's json module writes,
 * byte for byte, and checks what parse_json accepts. Values are built in memory and compared with
 * literal text, so a change in spacing, key order, number form or escaping shows up as a failed
 * comparison. The tests share no state.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace qvlf {
namespace {

struct DoubleCase { double value; const char* python; };
// Python uses the exponent form below 1e-4 and from 1e16 up: 1e-4 stays 0.0001, 1e-5 becomes 1e-05
// with a two-digit exponent, and 1e15 is written out with .0.
constexpr DoubleCase kDoubles[] = {
    {0.0, "0.0"},       {1.0, "1.0"},         {-2.5, "-2.5"},        {0.1, "0.1"},
    {1e-4, "0.0001"},   {1e-5, "1e-05"},      {1.5e16, "1.5e+16"},   {1e15, "1000000000000000.0"},
    {123.456, "123.456"}, {1e22, "1e+22"},    {5e-324, "5e-324"},    {1700000000.25, "1700000000.25"},
};

TEST(FormatDouble, MatchesPythonRepr) {
  for (const auto& c : kDoubles) {
    SCOPED_TRACE(c.python);
    EXPECT_EQ(format_double(c.value), c.python);
  }
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(Dumps, OneLineUsesPythonSeparatorsAndKeepsOrder) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = Json::array({"x", true, nullptr, 2.0});
  v["m"] = Json::object();
  EXPECT_EQ(dumps(v), R"({"z": 1, "a": ["x", true, null, 2.0], "m": {}})");
}

TEST(Dumps, EscapesLikeEnsureAscii) {
  struct Case { const char* in; const char* out; };
  // A code point above U+FFFF is split in two: U+1F600 less 0x10000 is 0xF600, whose top ten bits
  // give d83d and low ten bits de00.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x80\x94", R"("\u2014")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},   // surrogate pair above U+FFFF
      {"bad\xff", R"("bad\ufffd")"},               // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dumps(Json(c.in)), c.out);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

TEST(Dumps, IndentedFormMatchesPython) {
  Json v = Json::object();
  v["appearance"] = "system";
  v["auto_transcribe"] = true;
  v["list"] = Json::array({1, 2});
  v["empty"] = Json::array();
  EXPECT_EQ(dumps(v, {.indent = 2}),
            "{\n  \"appearance\": \"system\",\n  \"auto_transcribe\": true,\n  \"list\": [\n    1,\n    2\n  ],\n"
            "  \"empty\": []\n}");
}

TEST(ParseJson, KeepsOrderAndRejectsBadInput) {
  const Json v = parse_json(R"({"b": 1, "a": 2})");
  EXPECT_EQ(v.begin().key(), "b");
  EXPECT_THROW(parse_json("{"), Json::parse_error);
  EXPECT_THROW(parse_json("\"\xff\""), Json::parse_error);
  // The brackets balance, so only the nesting depth can cause the refusal.
  EXPECT_THROW(parse_json(std::string(100000, '[') + std::string(100000, ']')), Json::parse_error);
  EXPECT_NO_THROW(parse_json(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
}  // namespace qvlf
