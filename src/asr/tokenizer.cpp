/*
 * Builds a Whisper byte-level BPE vocabulary from a tokenizer.json or a tiktoken rank file, then
 * turns text into token ids and back. Both loaders fill one Impl with tokens first and merges
 * second, and call finish last, which finds the special ids and checks that every byte has a
 * token. After that the Impl is const and shared by the copies of a Tokenizer. Encoding cuts text
 * with a regular expression and runs the merges inside each piece; decoding joins the raw bytes of
 * tokens before reading them as UTF-8, since one character may be spread over several tokens.
 * TokenTextStream does the same one token at a time, holding back an unfinished character.
 */
#include "asr/tokenizer.h"

// Must come before the include: it maps the generic pcre2_ names to the library's 8-bit functions,
// which read UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <queue>
#include <sstream>
#include <unordered_map>

#include "base/c_handle.h"
#include <nlohmann/json.hpp>
#include "base/unicode.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;

using Pcre2Code = Handle<pcre2_code, pcre2_code_free>;
using Pcre2MatchData = Handle<pcre2_match_data, pcre2_match_data_free>;

// GPT-2's pre-tokenisation: contractions, letters, digits, other symbols, each with an optional leading space;
// whitespace runs leave their last blank to the word that follows.
constexpr const char* PRETOKENIZE_PATTERN =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Whisper's language codes in token order (tiny..medium and large-v1/v2).
constexpr std::array<const char*, 99> LANGUAGES = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id", "hi", "fi",
    "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml",
    "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs",
    "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am",
    "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln",
    "ha", "ba", "jw", "su"};

// Steps of 0.02 s with both ends counted: 30 / 0.02 = 1500, plus one.
constexpr int TIMESTAMP_COUNT = 1501;  // <|0.00|> .. <|30.00|>

// The byte-level alphabet: every byte shown as one printable code point.
struct ByteAlphabet {
  std::array<char32_t, 256> to_char{};
  std::unordered_map<char32_t, unsigned char> to_byte;
  ByteAlphabet() {
    // Bytes without a printable form take code points from 256 up, in byte order. Bytes 0 to 32
    // are the first 33 of them, so a newline (10) becomes 266 and a space (32) becomes 288,
    // U+0120. No spelling therefore contains a real blank, which lets the merge lines use one as
    // separator.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      to_char[b] = printable ? static_cast<char32_t>(b) : next++;
      to_byte[to_char[b]] = static_cast<unsigned char>(b);
    }
  }
};

// Built on first use; C++ makes that initialization happen once even when several threads arrive
// together.
const ByteAlphabet& alphabet() {
  static const ByteAlphabet table;
  return table;
}

std::string spell_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) unicode::append_utf8(out, alphabet().to_char[b]);
  return out;
}

// The bytes a byte-level spelling stands for; nullopt when a character is outside the alphabet.
std::optional<std::string> unspell(std::string_view spelling) {
  std::string out;
  for (char32_t c : unicode::decode(spelling)) {
    auto it = alphabet().to_byte.find(c);
    if (it == alphabet().to_byte.end()) return std::nullopt;
    out.push_back(static_cast<char>(it->second));
  }
  return out;
}

// Lets the string-keyed maps be searched with views, without building a string per lookup.
struct TextHash {
  using is_transparent = void;
  // The standard guarantees that a string and a view of the same text hash alike, which searching
  // by view depends on.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextMap = std::unordered_map<std::string, int, TextHash, std::equal_to<>>;

// Left id in the high half, right id in the low half, so (1, 2) and (2, 1) are different keys. The
// step through uint32_t keeps a sign from spreading into the other half.
std::uint64_t pair_key(int left, int right) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
}

// Index 75 gives 75 * 0.02 = 1.50, hence "<|1.50|>".
std::string format_timestamp(int index) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "<|%.2f|>", index * 0.02);
  return buffer;
}

// Binary mode keeps the bytes as they are on disk. A path that does not exist is reported as
// NotFoundError, any other failure to open as FormatError.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !fs::exists(path)) throw NotFoundError(path.string() + ": the file is missing");
    throw FormatError(path.string() + ": cannot be read");
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lenient base64 (padding optional), as the rank files write it; nullopt on a foreign character.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') continue;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Bytes at the end of `text` that begin a UTF-8 sequence still waiting for its last bytes.
std::size_t incomplete_tail(std::string_view text) {
  const std::size_t n = text.size();
  // A UTF-8 sequence has at most four bytes, so an unfinished one has at most three and nothing
  // earlier needs a look. For "a" followed by E2 82, the lead E2 needs two more bytes and has one,
  // so the result is 2.
  for (std::size_t start = n >= 3 ? n - 3 : 0; start < n; ++start) {
    const auto lead = static_cast<unsigned char>(text[start]);
    int need;
    // Bounds for the second byte. The narrower ones after E0, ED, F0 and F4 rule out overlong
    // forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) { need = 2; if (lead == 0xE0) lo = 0xA0; if (lead == 0xED) hi = 0x9F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { need = 3; if (lead == 0xF0) lo = 0x90; if (lead == 0xF4) hi = 0x8F; }
    else continue;
    const std::size_t have = n - start - 1;
    if (have >= static_cast<std::size_t>(need)) continue;
    bool valid = true;
    for (std::size_t k = 0; k < have; ++k) {
      const auto b = static_cast<unsigned char>(text[start + 1 + k]);
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) valid = false;
    }
    // A tail that already breaks the rules is not held back, since no later byte could complete
    // it.
    if (valid) return n - start;
  }
  return 0;
}

}  // namespace

// Everything a loaded tokenizer knows. The loaders change it while they hold the sole pointer;
// Tokenizer sees it as const.
struct Tokenizer::Impl {
  std::string source;                          // file name for messages
  std::vector<std::string> spelling;           // id -> vocabulary spelling ("" for unknown ids)
  std::vector<std::string> bytes;              // id -> raw bytes (ordinary tokens only)
  TextMap by_spelling;
  TextMap by_bytes;  // ordinary tokens
  // Starting symbol of bpe for each byte value, filled by finish.
  std::array<int, 256> byte_token{};
  // `rank` orders the merges, lowest first; `merged` is the id that replaces the pair.
  struct Merge { int rank; int merged; };
  std::unordered_map<std::uint64_t, Merge> merges;
  SpecialTokens special;
  std::size_t vocab_size = 0;
  bool multilingual = false;
  std::vector<std::string> language_codes;
  std::vector<int> language_ids;
  Pcre2Code pattern;

  Impl() {
    by_spelling.reserve(1 << 16);
    by_bytes.reserve(1 << 16);
    merges.reserve(1 << 17);
  }

  [[noreturn]] void fail(const std::string& what) const { throw FormatError(source + ": " + what); }

  // The vector grows to fit the id, leaving "" in the gaps, so callers reading ids from a file
  // bound them first. When two ids share a spelling, the later one wins the lookup by text. The
  // map is written before the string is moved away.
  void add_token(int id, std::string text) {
    if (id < 0) fail("token id " + std::to_string(id) + " is negative");
    if (static_cast<std::size_t>(id) >= spelling.size()) spelling.resize(static_cast<std::size_t>(id) + 1);
    by_spelling[text] = id;
    spelling[static_cast<std::size_t>(id)] = std::move(text);
  }

  // Special ids by text, the language tokens between SOT and translate, and the byte tokens BPE starts from.
  void finish(std::size_t declared_vocab) {
    auto find = [&](const char* text) {
      auto it = by_spelling.find(text);
      return it == by_spelling.end() ? -1 : it->second;
    };
    auto must = [&](const char* text) {
      const int id = find(text);
      if (id < 0) fail(std::string("the special token ") + text + " is missing");
      return id;
    };
    special.eot = must("<|endoftext|>");
    special.sot = must("<|startoftranscript|>");
    special.translate = must("<|translate|>");
    special.transcribe = must("<|transcribe|>");
    special.sot_lm = find("<|startoflm|>");
    special.sot_prev = must("<|startofprev|>");
    special.no_speech = find("<|nospeech|>");
    // The no-speech token goes by either of two names; one of them has to be there.
    if (special.no_speech < 0) special.no_speech = must("<|nocaptions|>");
    special.no_timestamps = must("<|notimestamps|>");
    special.timestamp_begin = special.no_timestamps + 1;
    // A declared size of 0 means unknown: the table then covers every id seen and at least a full
    // set of timestamps. A declared size is a hard limit, and an id at or past it is refused
    // below.
    vocab_size = declared_vocab ? declared_vocab : std::max<std::size_t>(spelling.size(),
                                                                         special.timestamp_begin + TIMESTAMP_COUNT);
    if (spelling.size() > vocab_size)
      fail("token id " + std::to_string(spelling.size() - 1) + " is outside the model's " +
           std::to_string(vocab_size) + " tokens");
    if (static_cast<std::size_t>(special.timestamp_begin) >= vocab_size) fail("there is no room for timestamp tokens");
    special.timestamp_end = static_cast<int>(vocab_size) - 1;
    spelling.resize(vocab_size);
    // Names just the timestamp ids the file left blank, so names given by the file stay. The id 50
    // places after timestamp_begin becomes "<|1.00|>".
    for (int id = special.timestamp_begin; id < static_cast<int>(vocab_size); ++id)
      if (spelling[static_cast<std::size_t>(id)].empty()) add_token(id, format_timestamp(id - special.timestamp_begin));

    // Every id strictly between these two tokens has to be a language; a gap or another token
    // there fails the load. The shortest form is five characters, "<|" and "|>" around one letter.
    // For "<|en|>", six characters, the code is the two characters from position 2. Codes and ids
    // are appended together, so equal positions in the two lists belong together.
    for (int id = special.sot + 1; id < special.translate; ++id) {
      const std::string& text = spelling[static_cast<std::size_t>(id)];
      if (text.size() < 5 || !text.starts_with("<|") || !text.ends_with("|>")) fail("token " + std::to_string(id) + " is not a language");
      language_codes.push_back(text.substr(2, text.size() - 4));
      language_ids.push_back(id);
    }
    multilingual = by_bytes.contains("") || vocab_size >= 51865;

    // bpe starts from one token per byte and has no fallback, so a single missing byte would leave
    // some text impossible to encode.
    for (int b = 0; b < 256; ++b) {
      auto it = by_bytes.find(std::string(1, static_cast<char>(b)));
      if (it == by_bytes.end()) fail("byte " + std::to_string(b) + " has no token of its own");
      byte_token[static_cast<std::size_t>(b)] = it->second;
    }

    int error = 0;
    PCRE2_SIZE offset = 0;
    // UTF mode makes the pattern work on characters rather than bytes, and UCP gives \s its
    // Unicode meaning. Compiled once here and only read by encode afterwards.
    pattern.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PRETOKENIZE_PATTERN), PCRE2_ZERO_TERMINATED,
                                PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
    if (!pattern) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw std::runtime_error(std::string("tokenizer pattern: ") + reinterpret_cast<const char*>(message));
    }
  }

  // Call after add_token, which is where a negative id is caught; here it would index out of
  // range. The first id keeps the lookup when two tokens have the same bytes, unlike add_token.
  void add_ordinary(int id, std::string raw) {
    if (static_cast<std::size_t>(id) >= bytes.size()) bytes.resize(static_cast<std::size_t>(id) + 1);
    by_bytes.emplace(raw, id);
    bytes[static_cast<std::size_t>(id)] = std::move(raw);
  }

  // Appends the tokens of one piece to `out`; an empty piece adds nothing. With merges (b, c) at
  // rank 0 and (a, b) at rank 1, "abc" queues both. The pair (b, c) goes first and its slot
  // becomes bc; the queued (a, b) then finds bc where it expected b and is skipped, leaving a and
  // bc.
  void bpe(std::string_view piece, std::vector<int>& out) const {
    // Doubly linked symbols and a heap of candidate merges, lowest rank first, then leftmost.
    struct Symbol { int id; int prev; int next; };
    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i)
      symbols.push_back({byte_token[static_cast<unsigned char>(piece[i])], static_cast<int>(i) - 1,
                         i + 1 < piece.size() ? static_cast<int>(i) + 1 : -1});
    struct Candidate {
      // The ids are those seen when the pair was queued. Comparing them with the symbols later is
      // how a stale candidate shows itself, so nothing needs removing from the middle of the heap.
      int rank; int left; int left_id; int right_id;
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    // std::greater turns the default largest-first queue into a smallest-first one. In "aaa" with
    // a merge (a, a), both pairs have the same rank and the left one wins, giving aa then a.
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    auto consider = [&](int left) {
      if (left < 0) return;
      const int right = symbols[static_cast<std::size_t>(left)].next;
      if (right < 0) return;
      const int a = symbols[static_cast<std::size_t>(left)].id, b = symbols[static_cast<std::size_t>(right)].id;
      if (auto it = merges.find(pair_key(a, b)); it != merges.end()) heap.push({it->second.rank, left, a, b});
    };
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);
    while (!heap.empty()) {
      const Candidate c = heap.top();
      heap.pop();
      Symbol& left = symbols[static_cast<std::size_t>(c.left)];
      // Skip candidates made stale by an earlier merge.
      if (left.id != c.left_id || left.next < 0) continue;
      Symbol& right = symbols[static_cast<std::size_t>(left.next)];
      if (right.id != c.right_id) continue;
      // The pair was found in `merges` when it was queued, so at() finds it again.
      left.id = merges.at(pair_key(c.left_id, c.right_id)).merged;
      // Marks the slot dead. Real ids are never negative, so no queued candidate that starts here
      // can match any more.
      right.id = -1;
      left.next = right.next;
      if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = c.left;
      // Just two pairs are new after a merge, the one ending in the merged symbol and the one
      // starting with it. The links are repaired first because consider follows `next`.
      consider(left.prev);
      consider(c.left);
    }
    // A merge keeps the left slot, so slot 0 remains the head of the list.
    for (int i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next)
      out.push_back(symbols[static_cast<std::size_t>(i)].id);
  }
};

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl) : _impl(std::move(impl)) {}

// Takes a tokenizer.json or the directory holding it; a `vocab_size` of 0 lets finish work the
// size out. The steps run in a fixed order: vocabulary, added tokens that may replace its entries,
// merges that look up both, then finish.
Tokenizer Tokenizer::load(const fs::path& model_dir_or_file, std::size_t vocab_size) {
  std::error_code ec;
  const fs::path path = fs::is_directory(model_dir_or_file, ec) ? model_dir_or_file / "tokenizer.json" : model_dir_or_file;
  auto impl = std::make_shared<Impl>();
  impl->source = path.string();
  // A plain (hashed) JSON tree: the vocabulary object has tens of thousands of members.
  nlohmann::json doc;
  try {
    const std::string text = read_text(path);
    // The callback returns true to keep every value and is there just to count depth. Its
    // exception is not one of the JSON library's, hence the separate catch below.
    nlohmann::json::parser_callback_t bounded = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > 64) throw std::length_error("nested too deeply");
      return true;
    };
    doc = nlohmann::json::parse(text, bounded);
  } catch (const nlohmann::json::exception&) {
    impl->fail("is not valid JSON");
  } catch (const std::length_error&) {
    impl->fail("is not valid JSON");
  }
  if (!doc.is_object() || !doc.contains("model") || !doc["model"].is_object()) impl->fail("has no \"model\" section");
  const nlohmann::json& model = doc["model"];
  if (model.value("type", std::string()) != "BPE") impl->fail("is not a BPE tokenizer");
  if (!model.contains("vocab") || !model["vocab"].is_object()) impl->fail("has no vocabulary");
  if (!model.contains("merges") || !model["merges"].is_array()) impl->fail("has no merges");
  if (doc.contains("pre_tokenizer") && doc["pre_tokenizer"].is_object()) {
    const std::string type = doc["pre_tokenizer"].value("type", std::string());
    if (type != "ByteLevel") impl->fail("uses a \"" + type + "\" pre-tokenizer, not byte-level");
  }

  // Ids index vectors directly, so one huge id would make them allocate up to it. The bound also
  // keeps the narrowing to int exact.
  constexpr long long MAX_ID = 1 << 20;
  for (const auto& [text, id] : model["vocab"].items()) {
    if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() >= MAX_ID)
      impl->fail("the id of token \"" + text + "\" is not a valid id");
    const std::optional<std::string> raw = unspell(text);
    if (!raw) impl->fail("token \"" + text + "\" is not byte-level text");
    impl->add_token(id.get<int>(), text);
    impl->add_ordinary(id.get<int>(), *raw);
  }
  if (doc.contains("added_tokens") && doc["added_tokens"].is_array()) {
    for (const nlohmann::json& added : doc["added_tokens"]) {
      if (!added.is_object() || !added.contains("id") || !added["id"].is_number_integer() ||
          !added.contains("content") || !added["content"].is_string())
        impl->fail("an added token has no id or content");
      const long long id = added["id"].get<long long>();
      if (id < 0 || id >= MAX_ID) impl->fail("added token id " + std::to_string(id) + " is not a valid id");
      // An added token replaces an ordinary one of the same id.
      if (static_cast<std::size_t>(id) < impl->bytes.size()) {
        // The old bytes are the key to erase, so this comes before they are cleared. Afterwards
        // the id cannot be found by those bytes, and token_bytes returns nothing for it.
        impl->by_bytes.erase(impl->bytes[static_cast<std::size_t>(id)]);
        impl->bytes[static_cast<std::size_t>(id)].clear();
      }
      impl->add_token(static_cast<int>(id), added["content"].get<std::string>());
    }
  }

  // A merge's position in the list is its rank; earlier merges are applied first.
  int rank = 0;
  for (const nlohmann::json& merge : model["merges"]) {
    std::string left, right;
    if (merge.is_string()) {
      const std::string text = merge.get<std::string>();
      // Searching from position 1 keeps the left part from being empty. "h e" splits into "h" and
      // "e", and their joined spelling "he" must be a token as well.
      const std::size_t blank = text.find(' ', 1);
      if (blank == std::string::npos) impl->fail("merge \"" + text + "\" is not two tokens");
      left = text.substr(0, blank);
      right = text.substr(blank + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      left = merge[0].get<std::string>();
      right = merge[1].get<std::string>();
    } else {
      impl->fail("merge " + std::to_string(rank + 1) + " is not two tokens");
    }
    auto id_of = [&](const std::string& text) {
      auto it = impl->by_spelling.find(text);
      if (it == impl->by_spelling.end()) impl->fail("merge \"" + left + " " + right + "\" uses the unknown token \"" + text + "\"");
      return it->second;
    };
    const int a = id_of(left), b = id_of(right), merged = id_of(left + right);
    // A repeated pair keeps its first and so lowest rank, while the counter still moves on.
    impl->merges.emplace(pair_key(a, b), Impl::Merge{rank++, merged});
  }
  impl->finish(vocab_size);
  return Tokenizer(std::move(impl));
}

Tokenizer Tokenizer::from_tiktoken(const fs::path& file, bool multilingual) {
  auto impl = std::make_shared<Impl>();
  impl->source = file.string();
  std::istringstream lines(read_text(file));
  std::string line;
  int count = 0;
  std::vector<std::pair<std::string, int>> ranked;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const std::size_t blank = line.find(' ');
    const std::optional<std::string> raw = blank == std::string::npos ? std::nullopt : base64_decode(line.substr(0, blank));
    int rank = -1;
    try {
      // A line without a blank is still handled: npos + 1 wraps to 0, so substr stays valid, and
      // the empty `raw` fails the line below. When no number can be read, rank stays -1, which
      // never equals count.
      rank = std::stoi(line.substr(blank + 1));
    } catch (const std::exception&) {
    }
    // Ranks must run 0, 1, 2 and so on without gaps, because each one doubles as the token id.
    if (!raw || rank != count) impl->fail("line " + std::to_string(count + 1) + " is not \"<base64> <rank>\" in order");
    impl->add_token(rank, spell_bytes(*raw));
    impl->add_ordinary(rank, *raw);
    ranked.emplace_back(*raw, rank);
    ++count;
  }
  // Rank order is merge order: a pair merges when its concatenation is a token, the lowest rank first.
  for (const auto& [raw, rank] : ranked) {
    for (std::size_t split = 1; split < raw.size(); ++split) {
      auto left = impl->by_bytes.find(std::string_view(raw).substr(0, split));
      auto right = impl->by_bytes.find(std::string_view(raw).substr(split));
      if (left != impl->by_bytes.end() && right != impl->by_bytes.end())
        impl->merges.emplace(pair_key(left->second, right->second), Impl::Merge{rank, rank});
    }
  }
  // Special tokens follow the ranks in an order finish relies on: languages between start and
  // translate, timestamps straight after notimestamps. With 50257 ranks, endoftext is 50257, the
  // 99 languages are 50259 to 50357, notimestamps is 50363, and the declared size is 50364 + 1501
  // = 51865.
  int id = count;
  impl->add_token(id++, "<|endoftext|>");
  impl->add_token(id++, "<|startoftranscript|>");
  for (const char* code : LANGUAGES) impl->add_token(id++, std::string("<|") + code + "|>");
  for (const char* text : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                           "<|notimestamps|>"})
    impl->add_token(id++, text);
  impl->finish(static_cast<std::size_t>(id + TIMESTAMP_COUNT));
  if (impl->multilingual != multilingual)
    impl->fail(multilingual ? "is an English-only vocabulary" : "is a multilingual vocabulary");
  return Tokenizer(std::move(impl));
}

// Special tokens written in the text get no special treatment: "<|endoftext|>" is cut into "<|",
// "endoftext" and "|>" like any other text. Two blanks before a word are split, so "Hello  world"
// gives "Hello", " " and " world".
std::vector<int> Tokenizer::encode(std::string_view text) const {
  // Has to come first: the match below is told to skip its own UTF-8 check, and PCRE2's behaviour
  // on malformed text is then undefined.
  const std::string clean = unicode::sanitize(text);
  std::vector<int> out;
  // Match results live in this per-call block, so concurrent calls share nothing but the read-only
  // pattern.
  Pcre2MatchData match(pcre2_match_data_create_from_pattern(_impl->pattern.get(), nullptr));
  if (!match) throw std::bad_alloc();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(clean.data());
  std::size_t at = 0;
  while (at < clean.size()) {
    const int rc = pcre2_match(_impl->pattern.get(), subject, clean.size(), at, PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (rc < 0) {
      // Every character belongs to some alternative; treat anything left as one piece all the same.
      _impl->bpe(std::string_view(clean).substr(at), out);
      break;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    // Text the search jumped over is encoded too, so no byte of the input is lost.
    if (ovector[0] > at) _impl->bpe(std::string_view(clean).substr(at, ovector[0] - at), out);
    if (ovector[1] == ovector[0]) break;  // the pattern cannot match empty text, but never loop forever
    _impl->bpe(std::string_view(clean).substr(ovector[0], ovector[1] - ovector[0]), out);
    at = ovector[1];
  }
  return out;
}

// Gives nothing for ids from endoftext up, which is how the decoders drop special tokens.
std::string Tokenizer::token_bytes(int id) const {
  if (id < 0 || id >= _impl->special.eot || static_cast<std::size_t>(id) >= _impl->bytes.size()) return {};
  return _impl->bytes[static_cast<std::size_t>(id)];
}

std::string Tokenizer::decode(std::span<const int> ids) const {
  std::string raw;
  // All bytes are joined before they are read as UTF-8; cleaning each token by itself would damage
  // characters split between tokens.
  for (int id : ids) raw += token_bytes(id);
  return unicode::sanitize(raw);
}

std::string Tokenizer::decode_with_timestamps(std::span<const int> ids) const {
  std::string out, raw;
  for (int id : ids) {
    if (is_timestamp(id)) {
      // Text gathered so far is written out before the timestamp, so bytes on either side of it
      // are never joined into one character.
      out += unicode::sanitize(raw);
      raw.clear();
      out += format_timestamp(id - _impl->special.timestamp_begin);
    } else {
      raw += token_bytes(id);
    }
  }
  return out + unicode::sanitize(raw);
}

// Returns the vocabulary spelling, not text: a token for " the" comes back with U+0120 in place of
// the blank. Unknown ids give an empty string.
std::string Tokenizer::id_to_token(int id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= _impl->spelling.size()) return {};
  return _impl->spelling[static_cast<std::size_t>(id)];
}

std::optional<int> Tokenizer::token_to_id(std::string_view token) const {
  auto it = _impl->by_spelling.find(token);
  if (it == _impl->by_spelling.end()) return std::nullopt;
  return it->second;
}

const SpecialTokens& Tokenizer::special() const { return _impl->special; }
bool Tokenizer::is_multilingual() const { return _impl->multilingual; }
std::size_t Tokenizer::vocab_size() const { return _impl->vocab_size; }
// Includes the timestamps, and also ids beyond the vocabulary, as there is no upper bound.
bool Tokenizer::is_special(int id) const { return id >= _impl->special.eot; }
bool Tokenizer::is_timestamp(int id) const {
  return id >= _impl->special.timestamp_begin && id <= _impl->special.timestamp_end;
}
const std::vector<std::string>& Tokenizer::language_codes() const { return _impl->language_codes; }

// Expects the bare code, such as "en", without the token's brackets.
int Tokenizer::language_token(std::string_view code) const {
  for (std::size_t i = 0; i < _impl->language_codes.size(); ++i)
    if (_impl->language_codes[i] == code) return _impl->language_ids[i];
  throw InvalidArgumentError("unknown language: " + std::string(code));
}

std::optional<std::string> Tokenizer::language_code(int id) const {
  for (std::size_t i = 0; i < _impl->language_ids.size(); ++i)
    if (_impl->language_ids[i] == id) return _impl->language_codes[i];
  return std::nullopt;
}

TokenTextStream::TokenTextStream(Tokenizer tokenizer) : _tokenizer(std::move(tokenizer)) {}

// Returns the text that became complete with this token, often none. If a token brings E2 82, both
// bytes are held and the result is empty; the next, bringing AC, releases the whole euro sign. At
// most three bytes stay behind.
std::string TokenTextStream::push(int id) {
  _pending += _tokenizer.token_bytes(id);
  const std::size_t hold = incomplete_tail(_pending);
  // Built before the erase, since the view points into `_pending`.
  std::string ready = unicode::sanitize(std::string_view(_pending).substr(0, _pending.size() - hold));
  _pending.erase(0, _pending.size() - hold);
  return ready;
}

// No more bytes will come, so an unfinished character is passed to sanitize as it is. Clearing the
// buffer leaves the stream ready for new text.
std::string TokenTextStream::finish() {
  std::string rest = unicode::sanitize(_pending);
  _pending.clear();
  return rest;
}

}  // namespace qvlf::asr
