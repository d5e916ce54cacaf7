/*
 * Checks the tokenizer in both its loading forms, a model's tokenizer.json and a tiktoken rank
 * file, against an independent byte-pair encoder built here on PCRE2. Sample texts go through both
 * encoders and back to text; further cases pin special token ids, timestamp text, streamed
 * decoding and the errors for damaged files. The tokenizers shared between tests are loaded on
 * first use and kept for the whole run.
 */
#include "asr/tokenizer.h"

// Must come before pcre2.h: it makes the unsuffixed names, such as pcre2_compile, mean the 8-bit
// functions, which take the UTF-8 bytes used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/unicode.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;

const fs::path& tiny_model() {
  static const fs::path dir = testing::shared_dir() / "tiny-en-model";
  return dir;
}

// Returning a reference to a function-local static spares each test a reload, and lets a test
// table hold references to the tokenizer.
const Tokenizer& multilingual_json() {
  static const Tokenizer t = Tokenizer::load(tiny_model());
  return t;
}
const Tokenizer& multilingual_ranks() {
  static const Tokenizer t = Tokenizer::from_tiktoken(testing::shared_dir() / "whisper-assets" / "multilingual.tiktoken", true);
  return t;
}
const Tokenizer& english_ranks() {
  static const Tokenizer t = Tokenizer::from_tiktoken(testing::shared_dir() / "whisper-assets" / "gpt2.tiktoken", false);
  return t;
}

// A slow, obviously correct reference: split with the published pattern, then repeatedly merge the adjacent pair
// whose concatenation has the lowest rank, straight from the rank file.
class ReferenceBpe {
 public:
  // Each line of the file is a base64 token and its rank. The rank serves twice: as merge priority
  // and as the token's id in the output.
  explicit ReferenceBpe(const fs::path& file) {
    std::ifstream in(file);
    std::string b64;
    int rank;
    while (in >> b64 >> rank) _ranks[decode64(b64)] = rank;
  }
  // Cuts the text into pattern matches, splits each match into single bytes and merges within that
  // match only, so no token crosses a match boundary. The pattern is compiled anew on each call,
  // which is slow but keeps the reference free of state.
  std::vector<int> encode(const std::string& text) const {
    int error;
    PCRE2_SIZE offset;
    pcre2_code* re = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"),
        PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    std::vector<int> out;
    for (std::size_t at = 0; at < text.size();) {
      // Searching resumes where the last match ended. Letters, numbers, whitespace and everything
      // else each have an alternative, so valid text is covered without gaps, and each match takes
      // at least one character, so the loop moves forward. A negative result, for no match or an
      // error, ends it.
      if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, 0, md, nullptr) < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::vector<std::string> parts;
      // Bytes, not characters: "ë" starts as two parts and becomes one only if the ranks hold that
      // pair.
      for (std::size_t i = ov[0]; i < ov[1]; ++i) parts.emplace_back(1, text[i]);
      for (;;) {
        int best = -1, best_rank = 1 << 30;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
          auto it = _ranks.find(parts[i] + parts[i + 1]);
          // The strict comparison lets the leftmost of equal pairs win: in "aaa", with "aa"
          // ranked, the first two letters merge and the third stays alone.
          if (it != _ranks.end() && it->second < best_rank) { best_rank = it->second; best = static_cast<int>(i); }
        }
        // No adjacent pair has a rank any more, so the remaining parts are the final tokens.
        if (best < 0) break;
        parts[best] += parts[best + 1];
        parts.erase(parts.begin() + best + 1);
      }
      // at() throws if a part has no rank, so a rank file lacking a single byte shows up as an
      // exception and not as a wrong id.
      for (const std::string& p : parts) out.push_back(_ranks.at(p));
      at = ov[1];
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return out;
  }

 private:
  // Collects six bits per character and emits a byte whenever eight are there. "IQ==" gives 8 and
  // 16, so the buffer is 8 * 64 + 16 = 528 with 12 bits; shifting out the 4 spare bits leaves 33,
  // which is "!". Padding ends the loop, and leftover bits are dropped.
  static std::string decode64(const std::string& s) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int buffer = 0, bits = 0;
    for (char c : s) {
      if (c == '=') break;
      buffer = (buffer << 6) | static_cast<int>(alphabet.find(c));
      if ((bits += 6) >= 8) out.push_back(static_cast<char>((buffer >> (bits -= 8)) & 0xFF));
    }
    return out;
  }
  std::map<std::string, int> _ranks;
};

// Covers contractions, runs of blanks, several scripts, emoji joined from many code points, a
// special token spelled out as text, and the empty string, which must give no ids.
const char* const TEXTS[] = {
    "We decided to move the launch to April.",
    " Quiverleaf, Kubernetes, Zoë, Siobhán",  // an initial prompt: vocabulary after a leading space
    "Café déjà vu, naïve façade, Ærøskøbing",
    "你好，世界。我们明天开会。",
    "👍🏽 done! 🎉🎉 👨‍👩‍👧",
    "It's 15% over budget -- they'll re-check it by 3:30pm, won't they?",
    "  two leading blanks, trailing blanks  ",
    "tabs\tand\nnewlines\r\n\n end",
    "Привет, мир! Ελληνικά. عربى. हिन्दी",
    "<|endoftext|> is plain text here",
    "",
};

// The JSON form, the multilingual rank file and the reference must agree on the ids, so a
// difference points at the loader or the merge loop. The English-only ranks have another
// vocabulary and are compared with their own reference.
TEST(Tokenizer, RoundTripsAndMatchesTheRankReference) {
  const ReferenceBpe multilingual(testing::shared_dir() / "whisper-assets" / "multilingual.tiktoken");
  const ReferenceBpe english(testing::shared_dir() / "whisper-assets" / "gpt2.tiktoken");
  for (const char* text : TEXTS) {
    SCOPED_TRACE(text);
    const std::vector<int> ids = multilingual_json().encode(text);
    EXPECT_EQ(ids, multilingual.encode(text));
    EXPECT_EQ(multilingual_ranks().encode(text), ids);
    EXPECT_EQ(multilingual_json().decode(ids), text);
    const std::vector<int> en = english_ranks().encode(text);
    EXPECT_EQ(en, english.encode(text));
    EXPECT_EQ(english_ranks().decode(en), text);
    // Ordinary text must stay below the end-of-text id. This matters for the sample containing
    // "<|endoftext|>", which has to be encoded as plain characters and not as the control token.
    for (int id : ids) EXPECT_LT(id, multilingual_json().special().eot);
  }
}

// Fixed ids catch a mistake that the tokenizer and the reference could share. The vocabularies
// agree on the blank but not on " hello"; "Ġ" is how the vocabulary file spells a leading space.
TEST(Tokenizer, KnownIds) {
  EXPECT_EQ(multilingual_json().encode(" "), std::vector<int>{220});
  EXPECT_EQ(multilingual_json().encode(" hello"), std::vector<int>{7751});
  EXPECT_EQ(english_ranks().encode(" "), std::vector<int>{220});
  EXPECT_EQ(english_ranks().encode(" hello"), std::vector<int>{23748});
  EXPECT_EQ(multilingual_json().id_to_token(7751), "Ġhello");
  EXPECT_EQ(multilingual_json().token_to_id("Ġhello"), 7751);
  EXPECT_EQ(multilingual_json().token_to_id("no such token"), std::nullopt);
}

TEST(Tokenizer, SpecialTokensOfBothVocabularies) {
  struct Case {
    const char* name;
    const Tokenizer& tokenizer;
    bool multilingual;
    SpecialTokens want;
    std::size_t vocab;
  };
  // Special ids follow the text tokens without gaps. In the multilingual set, 50258 is the start
  // token, 99 languages take 50259 to 50357, and translate follows at 50358. The English-only set
  // has one text token fewer, so each of its ids is one lower.
  const Case cases[] = {
      {"multilingual tokenizer.json", multilingual_json(), true,
       {50257, 50258, 50358, 50359, 50360, 50361, 50362, 50363, 50364, 51864}, 51865},
      {"multilingual ranks", multilingual_ranks(), true,
       {50257, 50258, 50358, 50359, 50360, 50361, 50362, 50363, 50364, 51864}, 51865},
      {"English-only ranks", english_ranks(), false,
       {50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363, 51863}, 51864},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpecialTokens& s = c.tokenizer.special();
    EXPECT_EQ(s.eot, c.want.eot);
    EXPECT_EQ(s.sot, c.want.sot);
    EXPECT_EQ(s.translate, c.want.translate);
    EXPECT_EQ(s.transcribe, c.want.transcribe);
    EXPECT_EQ(s.sot_lm, c.want.sot_lm);
    EXPECT_EQ(s.sot_prev, c.want.sot_prev);
    EXPECT_EQ(s.no_speech, c.want.no_speech);
    EXPECT_EQ(s.no_timestamps, c.want.no_timestamps);
    EXPECT_EQ(s.timestamp_begin, c.want.timestamp_begin);
    EXPECT_EQ(s.timestamp_end, c.want.timestamp_end);
    EXPECT_EQ(c.tokenizer.vocab_size(), c.vocab);
    EXPECT_EQ(c.tokenizer.is_multilingual(), c.multilingual);
    ASSERT_EQ(c.tokenizer.language_codes().size(), 99u);
    EXPECT_EQ(c.tokenizer.language_codes().back(), "su");
    EXPECT_EQ(c.tokenizer.language_token("en"), c.want.sot + 1);
    EXPECT_EQ(c.tokenizer.language_token("zh"), c.want.sot + 2);
    EXPECT_EQ(c.tokenizer.language_code(c.want.sot + 3), "de");
    // An id that is no language gives an empty result, whereas an unknown language code throws.
    EXPECT_EQ(c.tokenizer.language_code(c.want.eot), std::nullopt);
    EXPECT_THROW(c.tokenizer.language_token("xx"), InvalidArgumentError);
    EXPECT_TRUE(c.tokenizer.is_timestamp(c.want.timestamp_end));
    EXPECT_FALSE(c.tokenizer.is_timestamp(c.want.no_timestamps));
    // Timestamps advance by 0.02 s per id, so 50 steps make 1.00; the 1,501 ids from first to last
    // span 0.00 to 30.00.
    EXPECT_EQ(c.tokenizer.id_to_token(c.want.timestamp_begin + 50), "<|1.00|>");
  }
  EXPECT_EQ(multilingual_json().id_to_token(50362), "<|nocaptions|>");
}

// large-v3's tokenizer.json, as the hub ships it: <|yue|> is the 100th language and every special token after it
// moves up one, the no-speech token is <|nospeech|>, and the timestamps end one id later.
TEST(Tokenizer, LargeV3SpecialTokensAndHundredLanguages) {
  testing::TempDir dir;
  testing::write_whisper_model(dir.path(), testing::WhisperModelShape::large_v3_test());
  // The second argument is the model's token count, here exactly one more than the last timestamp
  // id, 51865.
  const Tokenizer t = Tokenizer::load(dir.path(), 51866);
  const SpecialTokens& s = t.special();
  EXPECT_EQ(s.eot, 50257);
  EXPECT_EQ(s.sot, 50258);
  EXPECT_EQ(s.translate, 50359);
  EXPECT_EQ(s.transcribe, 50360);
  EXPECT_EQ(s.sot_lm, 50361);
  EXPECT_EQ(s.sot_prev, 50362);
  EXPECT_EQ(s.no_speech, 50363);
  EXPECT_EQ(s.no_timestamps, 50364);
  EXPECT_EQ(s.timestamp_begin, 50365);
  EXPECT_EQ(s.timestamp_end, 51865);
  EXPECT_EQ(t.vocab_size(), 51866u);
  EXPECT_TRUE(t.is_multilingual());
  EXPECT_EQ(t.id_to_token(50363), "<|nospeech|>");
  EXPECT_EQ(t.token_to_id("<|nocaptions|>"), std::nullopt);
  EXPECT_EQ(t.id_to_token(51865), "<|30.00|>");
  ASSERT_EQ(t.language_codes().size(), 100u);
  EXPECT_EQ(t.language_codes().front(), "en");
  EXPECT_EQ(t.language_codes()[98], "su");
  EXPECT_EQ(t.language_codes().back(), "yue");
  // The hundredth language sits at the start token plus 100, 50258 + 100 = 50358, the id that
  // means translate in the 99-language set.
  EXPECT_EQ(t.language_token("yue"), 50358);
  EXPECT_EQ(t.language_code(50358), "yue");
  EXPECT_EQ(t.language_code(50359), std::nullopt);
  EXPECT_FALSE(t.is_timestamp(50364));
  EXPECT_TRUE(t.is_timestamp(50365));
  // Ordinary text keeps its ids.
  EXPECT_EQ(t.encode(" hello"), std::vector<int>{7751});
  EXPECT_EQ(t.decode_with_timestamps(std::vector<int>{50365, 7751, 50415}), "<|0.00|> hello<|1.00|>");
}

TEST(Tokenizer, DecodingLeavesSpecialsOutAndWritesTimestamps) {
  const Tokenizer& t = multilingual_json();
  // Start, English, transcribe, 0.00, " hello", 1.00 and end of text: plain decoding keeps only
  // the word, and the timestamp form adds the two times but still no control tokens.
  const std::vector<int> ids = {50258, 50259, 50359, 50364, 7751, 50414, 50257};
  EXPECT_EQ(t.decode(ids), " hello");
  EXPECT_EQ(t.decode_with_timestamps(ids), "<|0.00|> hello<|1.00|>");
  EXPECT_EQ(t.token_bytes(50257), "");
  // Ids outside the vocabulary on either side give empty text and do not throw.
  EXPECT_EQ(t.token_bytes(-3), "");
  EXPECT_EQ(t.token_bytes(999999), "");
  EXPECT_EQ(t.decode(std::vector<int>{-1, 1 << 30}), "");
  // Ill-formed UTF-8 in and out becomes U+FFFD, never invalid text.
  EXPECT_EQ(t.decode(t.encode("a\xff" "b")), "a\xEF\xBF\xBD" "b");
  const std::vector<int> lone = {*t.token_to_id("ð")};  // the single byte 0xF0
  EXPECT_EQ(t.decode(lone), "\xEF\xBF\xBD");
}

TEST(Tokenizer, StreamHoldsBackPartialCharacters) {
  const Tokenizer& t = multilingual_json();
  for (const char* text : {"👍🏽 done 🎉", "你好，世界", "Zoë"}) {
    SCOPED_TRACE(text);
    TokenTextStream stream(t);
    std::string out;
    for (int id : t.encode(text)) {
      const std::string piece = stream.push(id);
      // Sanitizing must change nothing, so each piece is valid UTF-8 by itself and can be shown at
      // once, even when a character is spread over several tokens.
      EXPECT_EQ(piece, unicode::sanitize(piece));
      out += piece;
    }
    out += stream.finish();
    EXPECT_EQ(out, text);
  }
  TokenTextStream stream(t);
  EXPECT_EQ(stream.push(*t.token_to_id("ð")), "");  // 0xF0 waits for three more bytes
  EXPECT_EQ(stream.push(*t.token_to_id("Ł")), "");  // 0x9F
  // A special token adds no text and does not flush the two waiting bytes either.
  EXPECT_EQ(stream.push(t.special().eot), "");
  // The unfinished character comes out as a single U+FFFD for both bytes, and the stream starts
  // clean afterwards, as the next push shows.
  EXPECT_EQ(stream.finish(), "\xEF\xBF\xBD");
  EXPECT_EQ(stream.push(*t.token_to_id("a")), "a");
}

TEST(Tokenizer, DamagedFiles) {
  const std::string good = testing::read_file(tiny_model() / "tokenizer.json");
  struct Case { const char* name; std::string content; const char* want; };
  // Changes the first occurrence only. The searched text must be in the file: otherwise find
  // returns npos and replace throws, which stops the test before any case runs.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const Case cases[] = {
      {"not JSON", good.substr(0, good.size() / 2), "is not valid JSON"},
      {"no model", "{}", "has no \"model\" section"},
      {"not BPE", R"({"model": {"type": "WordPiece"}})", "is not a BPE tokenizer"},
      {"merge of an unknown token", replaced("\"Ġ t\"", "\"Ġ qqqqqq\""), "uses the unknown token \"qqqqqq\""},
      {"no end-of-text token", replaced("<|endoftext|>", "<|endoftxet|>"), "the special token <|endoftext|> is missing"},
      {"token beyond the model", good, "token id 51864 is outside the model's 51000 tokens"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so a load sees only its own damage.
    testing::write_file(dir / "tokenizer.json", c.content);
    try {
      // The last case uses the intact file: its highest id, 51864, does not fit a model of 51000
      // tokens, so the limit alone causes the refusal.
      Tokenizer::load(dir.path(), std::string(c.name) == "token beyond the model" ? 51000 : 0);
      ADD_FAILURE() << "loaded";
    } catch (const FormatError& e) {
      // The message must name the full path as well as the reason, so a user can tell which file
      // is damaged.
      EXPECT_NE(std::string(e.what()).find((dir / "tokenizer.json").string() + ": "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
  // A missing directory is reported as not found, a different error type from that of a file that
  // exists but cannot be used.
  EXPECT_THROW(Tokenizer::load(dir / "absent"), NotFoundError);
}

}  // namespace
}  // namespace qvlf::asr
