#pragma once
// Small random Whisper models written in the real on-disk format (CTranslate2 model.bin version 6, WhisperSpec
// revision 3, tied projection stored as an alias) with config.json, preprocessor_config.json and the real
// multilingual tokenizer.json / vocabulary.txt copied from the shared tiny model. Any shape from a few layers of
// width 64 up to the published shapes; float16 or float32 on disk. With the large-v3 vocabulary (51866 tokens)
// the files are those the hub ships for large-v3 and its turbo: a 100th language <|yue|> after <|su|> moving the
// later special tokens up by one, <|nospeech|> where the smaller models have <|nocaptions|>, vocabulary.json
// instead of vocabulary.txt, and 100 language ids in config.json. Depends only on the standard library and base/
// so every test and benchmark can use it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qvlf::testing {

struct WhisperModelShape {
  std::size_t d_model = 64;
  std::size_t heads = 1;  // d_model / heads is the head width (64 in every real model)
  std::size_t encoder_layers = 2;
  std::size_t decoder_layers = 2;
  std::size_t n_mels = 80;
  std::size_t vocab_size = 51865;  // 51865 (multilingual) or 51866 (large-v3); the tokenizer fits only these
  std::size_t audio_positions = 1500;
  std::size_t text_positions = 448;
  bool float16 = true;        // element type of every non-scalar variable on disk; false: float32
  std::uint32_t seed = 1;     // same seed, same bytes
  int activation = 3;         // decoder/activation
  std::uint32_t spec_revision = 3;
  bool tie_projection = true;              // decoder/projection/weight as an alias of the embedding
  bool write_preprocessor_config = true;
  bool write_tokenizer = true;             // tokenizer.json and vocabulary.txt (large-v3: vocabulary.json)
  std::vector<std::string> omit_variables;  // left out of model.bin, to build damaged files
  // Variables written with another shape (their data sized to match), to build inconsistent files.
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> reshape_variables;

  static WhisperModelShape tiny_test();  // d 64, 1 head, 2 + 2 layers (a few MB; the default above)
  static WhisperModelShape tiny();       // published tiny: d 384, 6 heads, 4 + 4 layers
  static WhisperModelShape base();       // published base: d 512, 8 heads, 6 + 6 layers
  static WhisperModelShape small();      // published small: d 768, 12 heads, 12 + 12 layers
  static WhisperModelShape large_v3_test();   // the large-v3 layout at d 64: 128 mels, 51866 tokens, 2 + 1 layers
  static WhisperModelShape large_v3_turbo();  // published turbo: d 1280, 20 heads, 32 + 4 layers (1.6 GB float16)
  static WhisperModelShape large_v3();        // published large-v3: d 1280, 20 heads, 32 + 32 layers (3.1 GB)
};

// Writes model.bin, config.json and (as asked) preprocessor_config.json, tokenizer.json, vocabulary.* into
// `dir`, creating it. Throws std::runtime_error when a file cannot be written.
void write_whisper_model(const std::filesystem::path& dir, const WhisperModelShape& shape = {});

// One variable as model.bin stores it, for building odd files by hand.
struct Ct2Variable {
  std::string name;
  std::uint8_t dtype = 0;  // 0 float32, 1 int8, 2 int16, 3 int32, 4 float16, 5 bfloat16
  std::vector<std::uint32_t> shape;
  std::string bytes;       // little-endian elements, row-major
};

struct Ct2File {
  std::uint32_t binary_version = 6;
  std::string spec_name = "WhisperSpec";
  std::uint32_t spec_revision = 3;
  std::vector<Ct2Variable> variables;                         // written in this order
  std::vector<std::pair<std::string, std::string>> aliases;   // (alias, target)
};

// The whole file in memory (only for small models).
std::string serialize_ct2(const Ct2File& file);
// A rank-0 variable.
Ct2Variable ct2_scalar_int8(const std::string& name, std::int8_t value);
Ct2Variable ct2_scalar_int16(const std::string& name, std::int16_t value);
Ct2Variable ct2_float32(const std::string& name, std::vector<std::uint32_t> shape, const std::vector<float>& values);

// The stored form of a float as float16 bits (round to nearest even).
std::uint16_t to_half_bits(float value);

}  // namespace qvlf::testing
