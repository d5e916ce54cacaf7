#pragma once
// Whisper's byte-level BPE: text <-> token ids, plus the special, language and timestamp tokens, for multilingual
// and English-only vocabularies. Encoding never adds special tokens (the decoder builds its own prompts).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace qvlf::asr {

// Ids of the tokens decoding needs. Every field is looked up by its text, never assumed.
struct SpecialTokens {
  int eot = -1;              // <|endoftext|>
  int sot = -1;              // <|startoftranscript|>
  int translate = -1;        // <|translate|>
  int transcribe = -1;       // <|transcribe|>
  int sot_lm = -1;           // <|startoflm|>
  int sot_prev = -1;         // <|startofprev|>
  int no_speech = -1;        // <|nospeech|>, else <|nocaptions|>
  int no_timestamps = -1;    // <|notimestamps|>
  int timestamp_begin = -1;  // <|0.00|> = no_timestamps + 1
  int timestamp_end = -1;    // the last timestamp token, <|30.00|> = vocabulary size - 1
};

// Thread: immutable; copies share the loaded tables, and any thread may encode or decode.
class Tokenizer {
 public:
  // tokenizer.json from a model folder (or the file itself). `vocab_size` (the model's V) fixes the last
  // timestamp id; 0 takes it from the largest id in the file. Throws FormatError ("<file>: <what is wrong>"),
  // NotFoundError when the file is missing.
  static Tokenizer load(const std::filesystem::path& model_dir_or_file, std::size_t vocab_size = 0);
  // A tiktoken rank file (base64 token, blank, rank per line) with Whisper's special tokens appended in their
  // fixed order: 99 languages for the tiny..medium vocabularies.
  static Tokenizer from_tiktoken(const std::filesystem::path& file, bool multilingual);

  // Ordinary text to ids: the GPT-2 pre-tokenisation pattern, then byte-level BPE. Special-token texts in the
  // input are encoded as plain text. Invalid UTF-8 is sanitised to U+FFFD first.
  std::vector<int> encode(std::string_view text) const;
  // Ids to text: ordinary tokens are joined as bytes and decoded as UTF-8 (bad bytes become U+FFFD);
  // special, language and timestamp tokens are left out.
  std::string decode(std::span<const int> ids) const;
  // Like decode, with timestamp tokens written as "<|1.08|>" where they occur (openai/whisper's form).
  std::string decode_with_timestamps(std::span<const int> ids) const;
  // The raw bytes of one ordinary token; "" for special tokens and ids out of range.
  std::string token_bytes(int id) const;

  // The token's text as the vocabulary spells it ("Ġhello", "<|en|>"), and back.
  std::string id_to_token(int id) const;
  std::optional<int> token_to_id(std::string_view token) const;

  const SpecialTokens& special() const;
  bool is_multilingual() const;
  std::size_t vocab_size() const;  // ordinary + added tokens, including timestamps
  bool is_special(int id) const;   // id >= eot
  bool is_timestamp(int id) const;

  // Language codes in token order ("en", "zh", ...) and their ids; throws InvalidArgumentError for an unknown code.
  const std::vector<std::string>& language_codes() const;
  int language_token(std::string_view code) const;
  std::optional<std::string> language_code(int id) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> _impl;
};

// Turns ids into UTF-8 text as they arrive, holding back a multi-byte sequence until its last byte comes.
// Thread: confined to its caller.
class TokenTextStream {
 public:
  explicit TokenTextStream(Tokenizer tokenizer);
  std::string push(int id);  // the text completed by this token ("" while a character is still partial)
  std::string finish();      // whatever is held back, with U+FFFD for an unfinished sequence

 private:
  Tokenizer _tokenizer;
  std::string _pending;
};

}  // namespace qvlf::asr
