/*
 * Writes a complete Whisper model folder with generated weights in the binary format CTranslate2
 * reads. plan turns a shape into a sorted list of variables, each with a function that produces
 * its values, and write_whisper_model streams them to model.bin before adding the config and
 * tokenizer files derived from the shared model. Random weights depend on the seed and on a
 * variable's place in the plan. serialize_ct2 writes the same layout from variables already held
 * in memory.
 */
#include "support/whisper_model_generator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "base/json.h"
#include "support/temp_dir.h"

namespace qvlf::testing {
namespace {

namespace fs = std::filesystem;

// These codes are written to the file as they are, and dtype_size has to agree with them.
constexpr std::uint8_t DT_F32 = 0, DT_I8 = 1, DT_I16 = 2, DT_F16 = 4;

// splitmix64: fast, good enough for weights, and identical on every machine.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    // The state advances by a fixed step per draw, so a value depends only on the seed and on how
    // many draws came before it.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(static_cast<double>(next() >> 40) / 8388608.0 - 1.0); }
};

// How the values of one tensor are made, element by element in row-major order.
using Fill = std::function<float(std::size_t index)>;

// A non-empty shape takes its values from fill, an empty one from scalar. plan fills the members
// by position, so their order matters.
struct Planned {
  std::string name;
  std::vector<std::uint32_t> shape;  // empty: scalar
  std::uint8_t dtype = DT_F16;
  Fill fill;                          // for float tensors
  std::int64_t scalar = 0;            // for int scalars
};

// An empty shape gives 1, the element count of a scalar.
std::size_t element_count(const std::vector<std::uint32_t>& shape) {
  std::size_t n = 1;
  for (std::uint32_t d : shape) n *= d;
  return n;
}

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// Shifting puts the low byte first whatever the machine's own byte order is.
void put_u16(std::string& out, std::uint16_t v) { for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i))); }
void put_u32(std::string& out, std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i))); }
void put_str(std::string& out, const std::string& s) {
  // The stored length includes the closing zero byte: "ab" is written as 3, 0, 'a', 'b', 0.
  put_u16(out, static_cast<std::uint16_t>(s.size() + 1));
  out += s;
  out.push_back('\0');
}

std::size_t dtype_size(std::uint8_t dtype) {
  switch (dtype) {
    case 0: case 3: return 4;
    case 2: case 4: case 5: return 2;
    default: return 1;
  }
}

// Builds what precedes a variable's data: name, number of dimensions, dimensions, type and byte
// count. Shape {2, 3} in float16 announces 12 bytes, and write_data has to produce exactly that
// many or everything after it is misread.
std::string variable_header(const std::string& name, const std::vector<std::uint32_t>& shape, std::uint8_t dtype) {
  std::string h;
  put_str(h, name);
  put_u8(h, static_cast<std::uint8_t>(shape.size()));
  for (std::uint32_t d : shape) put_u32(h, d);
  put_u8(h, dtype);
  put_u32(h, static_cast<std::uint32_t>(element_count(shape) * dtype_size(dtype)));
  return h;
}

// Lists the variables of the encoder and then the decoder, applies the requested omissions and
// reshapes, and sorts by name. Adding or moving an entry in the middle changes the random values
// of the entries after it, because each generator is seeded from the entry's position.
std::vector<Planned> plan(const WhisperModelShape& s) {
  const auto d = static_cast<std::uint32_t>(s.d_model);
  const auto m = static_cast<std::uint32_t>(s.n_mels);
  const auto v = static_cast<std::uint32_t>(s.vocab_size);
  const std::uint8_t ft = s.float16 ? DT_F16 : DT_F32;
  std::vector<Planned> out;
  auto seed_for = [&](std::size_t k) { return Rng{s.seed * 0x100000001B3ull + k * 7919}; };
  auto random = [&](float amplitude, float offset = 0.0f) -> Fill {
    // out.size() is the index the new entry is about to get. The generator sits behind a shared
    // pointer so that copies of the function continue one sequence; the element index is ignored,
    // so values follow the order of the calls.
    auto rng = std::make_shared<Rng>(seed_for(out.size()));
    return [rng, amplitude, offset](std::size_t) { return offset + amplitude * rng->uniform(); };
  };
  auto weight = [&](const std::string& name, std::vector<std::uint32_t> shape) {
    // The amplitude shrinks with the number of inputs per output row: {384, 80, 3} has 240 inputs,
    // so values stay within about 0.065 of zero. The first dimension must not be zero.
    std::size_t fan_in = element_count(shape) / shape[0];
    out.push_back({name, shape, ft, random(1.0f / std::sqrt(static_cast<float>(fan_in)))});
  };
  auto vec = [&](const std::string& name, std::uint32_t n, float amplitude, float offset = 0.0f) {
    out.push_back({name, {n}, ft, random(amplitude, offset)});
  };
  // A bias whose rows [zero_from, zero_to) are zero: Whisper has no key bias, the converter stores zeros.
  auto bias_with_zero_keys = [&](const std::string& name, std::uint32_t n, std::uint32_t zero_from, std::uint32_t zero_to) {
    Fill r = random(0.02f);
    out.push_back({name, {n}, ft, [r, zero_from, zero_to](std::size_t i) {
                     // A value is drawn even for the zeroed rows, so the remaining rows don't
                     // depend on where the zero range lies.
                     const float x = r(i);
                     return (i >= zero_from && i < zero_to) ? 0.0f : x;
                   }});
  };
  auto layer_norm = [&](const std::string& prefix) {
    // The scale lies within 0.05 of 1 and the shift below within 0.02 of 0, so the normalization
    // stays close to a plain one.
    vec(prefix + "/gamma", d, 0.05f, 1.0f);
    vec(prefix + "/beta", d, 0.02f);
  };
  auto scalar = [&](const std::string& name, std::uint8_t dtype, std::int64_t value) {
    out.push_back({name, {}, dtype, {}, value});
  };

  weight("encoder/conv1/weight", {d, m, 3});
  vec("encoder/conv1/bias", d, 0.02f);
  weight("encoder/conv2/weight", {d, d, 3});
  vec("encoder/conv2/bias", d, 0.02f);
  {
    // openai/whisper's sinusoids, as the published files store them.
    const std::size_t half = d / 2;
    // The frequencies fall from 1 to 1/10000 across half the columns. For d = 384 the step is
    // 9.2103 / 191, about 0.0482; the inner condition avoids dividing by zero when half is 1.
    const double step = std::log(10000.0) / static_cast<double>(half > 1 ? half - 1 : 1);
    out.push_back({"encoder/position_encodings/encodings", {static_cast<std::uint32_t>(s.audio_positions), d}, ft,
                   [half, step, d](std::size_t i) {
                     // The left half of a row holds sines and the right half cosines of the same
                     // angles. With d = 384, index 577 is row 1, column 193, which gives the
                     // cosine at the second frequency.
                     const std::size_t p = i / d, c = i % d;
                     const double angle = static_cast<double>(p) * std::exp(-static_cast<double>(c % half) * step);
                     return static_cast<float>(c < half ? std::sin(angle) : std::cos(angle));
                   }});
  }
  for (std::size_t i = 0; i < s.encoder_layers; ++i) {
    const std::string p = "encoder/layer_" + std::to_string(i);
    layer_norm(p + "/self_attention/layer_norm");
    weight(p + "/self_attention/linear_0/weight", {3 * d, d});
    // linear_0 stacks the query, key and value projections in 3 * d rows, so the key rows are d up
    // to 2 * d: 384 to 767 for d = 384.
    bias_with_zero_keys(p + "/self_attention/linear_0/bias", 3 * d, d, 2 * d);
    weight(p + "/self_attention/linear_1/weight", {d, d});
    vec(p + "/self_attention/linear_1/bias", d, 0.02f);
    layer_norm(p + "/ffn/layer_norm");
    weight(p + "/ffn/linear_0/weight", {4 * d, d});
    vec(p + "/ffn/linear_0/bias", 4 * d, 0.02f);
    weight(p + "/ffn/linear_1/weight", {d, 4 * d});
    vec(p + "/ffn/linear_1/bias", d, 0.02f);
  }
  layer_norm("encoder/layer_norm");
  scalar("encoder/num_heads", DT_I16, static_cast<std::int64_t>(s.heads));

  out.push_back({"decoder/embeddings/weight", {v, d}, ft, random(0.05f)});
  out.push_back({"decoder/position_encodings/encodings", {static_cast<std::uint32_t>(s.text_positions), d}, ft,
                 random(0.02f)});
  for (std::size_t i = 0; i < s.decoder_layers; ++i) {
    const std::string p = "decoder/layer_" + std::to_string(i);
    layer_norm(p + "/self_attention/layer_norm");
    weight(p + "/self_attention/linear_0/weight", {3 * d, d});
    bias_with_zero_keys(p + "/self_attention/linear_0/bias", 3 * d, d, 2 * d);
    weight(p + "/self_attention/linear_1/weight", {d, d});
    vec(p + "/self_attention/linear_1/bias", d, 0.02f);
    layer_norm(p + "/attention/layer_norm");
    weight(p + "/attention/linear_0/weight", {d, d});
    vec(p + "/attention/linear_0/bias", d, 0.02f);
    weight(p + "/attention/linear_1/weight", {2 * d, d});
    // In cross-attention the query has its own linear_0, and this layer stacks key and value, so
    // the key rows come first.
    bias_with_zero_keys(p + "/attention/linear_1/bias", 2 * d, 0, d);
    weight(p + "/attention/linear_2/weight", {d, d});
    vec(p + "/attention/linear_2/bias", d, 0.02f);
    layer_norm(p + "/ffn/layer_norm");
    weight(p + "/ffn/linear_0/weight", {4 * d, d});
    vec(p + "/ffn/linear_0/bias", 4 * d, 0.02f);
    weight(p + "/ffn/linear_1/weight", {d, 4 * d});
    vec(p + "/ffn/linear_1/bias", d, 0.02f);
  }
  layer_norm("decoder/layer_norm");
  // A tied projection isn't stored. write_whisper_model then writes an alias to the embeddings
  // under this name, and both places have to follow the same flag.
  if (!s.tie_projection) out.push_back({"decoder/projection/weight", {v, d}, ft, random(0.05f)});
  scalar("decoder/num_heads", DT_I16, static_cast<std::int64_t>(s.heads));
  scalar("decoder/pre_norm", DT_I8, 1);
  scalar("decoder/activation", DT_I8, s.activation);
  scalar("decoder/scale_embeddings", DT_I8, 0);
  scalar("decoder/alignment_layer", DT_I16, -1);
  scalar("decoder/alignment_heads", DT_I16, 1);
  scalar("decoder/alibi", DT_I8, 0);
  scalar("decoder/alibi_use_positive_positions", DT_I8, 0);
  scalar("decoder/scale_alibi", DT_I8, 0);
  scalar("decoder/start_from_zero_embedding", DT_I8, 0);

  // Omitting and reshaping come after the generators are seeded, so they leave the other
  // variables' values alone. A reshaped variable keeps its original fill and amplitude, and a name
  // that matches nothing has no effect.
  std::erase_if(out, [&](const Planned& p) {
    return std::find(s.omit_variables.begin(), s.omit_variables.end(), p.name) != s.omit_variables.end();
  });
  for (Planned& p : out)
    for (const auto& [name, shape] : s.reshape_variables)
      if (p.name == name) p.shape = shape;
  // Sorting makes the order in the file independent of the order in which the entries were
  // planned.
  std::sort(out.begin(), out.end(), [](const Planned& a, const Planned& b) { return a.name < b.name; });
  return out;
}

// Streams one planned variable's bytes to `sink` in chunks, so a small-shaped model never sits in memory whole.
void write_data(const Planned& p, std::ofstream& sink) {
  if (p.shape.empty()) {
    std::string b;
    // Negative values are stored in two's complement: -1 becomes the bytes FF FF.
    if (p.dtype == DT_I16) put_u16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(p.scalar)));
    else put_u8(b, static_cast<std::uint8_t>(static_cast<std::int8_t>(p.scalar)));
    sink.write(b.data(), static_cast<std::streamsize>(b.size()));
    return;
  }
  const std::size_t n = element_count(p.shape);
  constexpr std::size_t CHUNK = 1 << 16;
  std::string buffer;
  buffer.reserve(CHUNK * 4);
  // Elements have to be requested once each and in ascending order, because the random fills
  // advance with every call.
  for (std::size_t i = 0; i < n; ++i) {
    const float x = p.fill(i);
    if (p.dtype == DT_F16) put_u16(buffer, to_half_bits(x));
    else put_u32(buffer, std::bit_cast<std::uint32_t>(x));
    // The buffer is written out at 131072 bytes, which is 65536 half floats or 32768 full ones.
    // That is below the reserved size, so it doesn't grow.
    if (buffer.size() >= CHUNK * 2) {
      sink.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      buffer.clear();
    }
  }
  // Writes the remainder that didn't reach the threshold.
  sink.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

constexpr std::size_t LARGE_V3_VOCAB = 51866;
constexpr int YUE_ID = 50358;  // large-v3's 100th language, where <|translate|> is in the smaller vocabularies

// The vocabulary size alone selects the large-v3 token layout for the config and the tokenizer.
bool large_v3_layout(const WhisperModelShape& s) { return s.vocab_size == LARGE_V3_VOCAB; }

// An id of the smaller multilingual vocabulary where large-v3 has it.
int large_v3_id(int id) { return id >= YUE_ID ? id + 1 : id; }

void write_config(const fs::path& dir, const WhisperModelShape& s) {
  Json config = Json::object();
  Json heads = Json::array();
  // Names every head in the upper half of the decoder: 4 layers with 6 heads give layers 2 and 3,
  // or 12 pairs. A single layer still counts, since 1 / 2 is 0.
  for (std::size_t layer = s.decoder_layers / 2; layer < s.decoder_layers; ++layer)
    for (std::size_t h = 0; h < s.heads; ++h) heads.push_back(Json::array({layer, h}));
  config["alignment_heads"] = heads;
  // The token lists are the real multilingual ones, from the shared model's config.
  const Json real = parse_json(read_file(shared_dir() / "tiny-en-model" / "config.json"));
  if (large_v3_layout(s)) {
    auto shifted = [](const Json& ids) {
      Json out = Json::array();
      // Ids below YUE_ID stay and the others move up by one: 50357 is unchanged, 50358 becomes
      // 50359.
      for (const Json& id : ids) out.push_back(large_v3_id(id.get<int>()));
      return out;
    };
    // The existing language ids lie below YUE_ID, so they need no shift and the new one goes at
    // the end.
    Json languages = real.at("lang_ids");
    languages.push_back(YUE_ID);
    config["lang_ids"] = languages;
    config["suppress_ids"] = shifted(real.at("suppress_ids"));
    config["suppress_ids_begin"] = shifted(real.at("suppress_ids_begin"));
  } else {
    config["lang_ids"] = real.at("lang_ids");
    config["suppress_ids"] = real.at("suppress_ids");
    config["suppress_ids_begin"] = real.at("suppress_ids_begin");
  }
  write_file(dir / "config.json", dumps(config, {.indent = 2}) + "\n");
}

// The feature extractor's settings as the hub ships them, with the model's mel bins.
void write_preprocessor_config(const fs::path& dir, const WhisperModelShape& s) {
  // Starts from the shared file and replaces only the number of mel bins, so the other settings
  // carry over.
  Json config = parse_json(read_file(shared_dir() / "tiny-en-model" / "preprocessor_config.json"));
  config["feature_size"] = s.n_mels;
  write_file(dir / "preprocessor_config.json", dumps(config, {.indent = 2}) + "\n");
}

// The shared multilingual tokenizer.json turned into large-v3's: <|yue|> after <|su|>, the later added tokens one
// id up, <|nocaptions|> renamed <|nospeech|>; and its vocabulary.json, every token's text by id.
void write_large_v3_tokenizer(const fs::path& dir) {
  // A hashed tree: an insertion-ordered one searches its 50k vocabulary members linearly on every insert.
  nlohmann::json tokenizer = nlohmann::json::parse(read_file(shared_dir() / "tiny-en-model" / "tokenizer.json"));
  nlohmann::json added = nlohmann::json::array();
  // Each token is taken by value, because it is changed before being added to the new list.
  for (nlohmann::json token : tokenizer.at("added_tokens")) {
    const int id = token.at("id").get<int>();
    if (id == YUE_ID) {
      // The new token copies the flags of the one that held this id. It is added before that token
      // moves to 50359, so the two don't share an id.
      nlohmann::json yue = token;
      yue["content"] = "<|yue|>";
      added.push_back(yue);
    }
    token["id"] = large_v3_id(id);
    if (token.at("content") == "<|nocaptions|>") token["content"] = "<|nospeech|>";
    added.push_back(token);
  }
  tokenizer["added_tokens"] = added;
  // The post-processor refers to special tokens by id as well, so those references have to move
  // along with the tokens.
  for (auto& [text, special] : tokenizer.at("post_processor").at("special_tokens").items())
    for (nlohmann::json& id : special.at("ids")) id = large_v3_id(id.get<int>());
  write_file(dir / "tokenizer.json", tokenizer.dump());

  // The position in the list is the token id. Ids without a token stay empty strings, and at()
  // throws for an id beyond the vocabulary.
  std::vector<std::string> by_id(LARGE_V3_VOCAB);
  for (const auto& [text, id] : tokenizer.at("model").at("vocab").items()) by_id.at(id.get<std::size_t>()) = text;
  // Added tokens go in second, so their text wins where the base vocabulary has the same id.
  for (const nlohmann::json& token : added)
    by_id.at(token.at("id").get<std::size_t>()) = token.at("content").get<std::string>();
  write_file(dir / "vocabulary.json", nlohmann::json(by_id).dump());
}

}  // namespace

// Converts a float to the bits of the nearest half-precision value, with ties going to the even
// neighbour. The sign is set aside and the magnitude is handled by range: infinity and NaN, too
// large, subnormal, then normal.
std::uint16_t to_half_bits(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t abs = f & 0x7FFFFFFFu;
  // Infinity stays infinity. Any NaN becomes one quiet NaN with its sign kept and its payload
  // dropped.
  if (abs >= 0x7F800000u) return static_cast<std::uint16_t>(sign | (abs > 0x7F800000u ? 0x7E00u : 0x7C00u));
  // The bound is 65520, halfway between the largest half, 65504, and 65536. The tie goes up to
  // infinity, while 65519 still becomes 65504.
  if (abs >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds past the largest half
  // The bound is 2^-14, the smallest normal half. A value just below it can round to 1024, which
  // is exactly that number's bit pattern, so the carry needs no special case.
  if (abs < 0x38800000u) {  // subnormal half (or zero)
    const float magnitude = std::bit_cast<float>(abs);
    // 2^-24 is the smallest subnormal; nearbyint rounds half to even in the default mode.
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(magnitude * 16777216.0f)));
  }
  // The low 13 bits are dropped. Adding 0xFFF carries when they exceed half, and the extra 1 for
  // an odd mantissa makes an exact half carry too, which gives an even result.
  const std::uint32_t mantissa_odd = (abs >> 13) & 1u;
  const std::uint32_t rounded = abs + 0xFFFu + mantissa_odd;
  // Subtracting 0x38000000 changes the exponent bias from 127 to 15. For 1.0, 0x3F800000 becomes
  // 0x3F800FFF, then 0x07800FFF, and the shift leaves 0x3C00. A rounding carry out of the mantissa
  // correctly raises the exponent.
  return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

WhisperModelShape WhisperModelShape::tiny_test() { return {}; }
WhisperModelShape WhisperModelShape::tiny() {
  WhisperModelShape s;
  s.d_model = 384; s.heads = 6; s.encoder_layers = 4; s.decoder_layers = 4;
  return s;
}
WhisperModelShape WhisperModelShape::base() {
  WhisperModelShape s;
  s.d_model = 512; s.heads = 8; s.encoder_layers = 6; s.decoder_layers = 6;
  return s;
}
WhisperModelShape WhisperModelShape::small() {
  WhisperModelShape s;
  s.d_model = 768; s.heads = 12; s.encoder_layers = 12; s.decoder_layers = 12;
  return s;
}

WhisperModelShape WhisperModelShape::large_v3_test() {
  WhisperModelShape s;
  // Combines the large-v3 vocabulary and mel bins with few layers, so the large-v3 token layout is
  // used without the full model's depth.
  s.n_mels = 128; s.vocab_size = LARGE_V3_VOCAB; s.encoder_layers = 2; s.decoder_layers = 1;
  return s;
}
WhisperModelShape WhisperModelShape::large_v3_turbo() {
  WhisperModelShape s;
  s.d_model = 1280; s.heads = 20; s.encoder_layers = 32; s.decoder_layers = 4;
  s.n_mels = 128; s.vocab_size = LARGE_V3_VOCAB;
  return s;
}
WhisperModelShape WhisperModelShape::large_v3() {
  // Differs from the turbo shape only in having 32 decoder layers instead of 4.
  WhisperModelShape s = large_v3_turbo();
  s.decoder_layers = 32;
  return s;
}

// Creates the folder if needed and overwrites the files it writes. The shared model folder has to
// exist, because the config is derived from it even when no tokenizer is requested.
void write_whisper_model(const fs::path& dir, const WhisperModelShape& shape) {
  fs::create_directories(dir);
  const std::vector<Planned> variables = plan(shape);
  {
    std::ofstream out(dir / "model.bin", std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + (dir / "model.bin").string());
    std::string head;
    put_u32(head, 6);
    put_str(head, "WhisperSpec");
    put_u32(head, shape.spec_revision);
    // The count is taken after omissions, so it matches the number of records that follow.
    put_u32(head, static_cast<std::uint32_t>(variables.size()));
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    for (const Planned& p : variables) {
      const std::string h = variable_header(p.name, p.shape, p.dtype);
      out.write(h.data(), static_cast<std::streamsize>(h.size()));
      write_data(p, out);
    }
    std::string tail;
    if (shape.tie_projection) {
      // One alias makes the projection's name refer to the embeddings' data; the alias comes
      // first, then its target.
      put_u32(tail, 1);
      put_str(tail, "decoder/projection/weight");
      put_str(tail, "decoder/embeddings/weight");
    } else {
      put_u32(tail, 0);
    }
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    // A failed write leaves the stream in a failed state, so this one check also covers the
    // unchecked writes above.
    if (!out.flush()) throw std::runtime_error("cannot write " + (dir / "model.bin").string());
  }
  write_config(dir, shape);
  if (shape.write_preprocessor_config) write_preprocessor_config(dir, shape);
  if (shape.write_tokenizer && large_v3_layout(shape)) {
    write_large_v3_tokenizer(dir);
  } else if (shape.write_tokenizer) {
    // The smaller layout copies its tokenizer files unchanged, with vocabulary.txt in place of the
    // vocabulary.json written for large-v3.
    for (const char* name : {"tokenizer.json", "vocabulary.txt"}) {
      fs::copy_file(shared_dir() / "tiny-en-model" / name, dir / name, fs::copy_options::overwrite_existing);
      // The shared originals are read-only; tests damage their copies.
      fs::permissions(dir / name, fs::perms::owner_write, fs::perm_options::add);
    }
  }
}

// Writes the fields as given, without checking them against each other. The byte count comes from
// the variable's bytes, not from its shape and type, so the two can disagree in the result.
std::string serialize_ct2(const Ct2File& file) {
  std::string out;
  put_u32(out, file.binary_version);
  put_str(out, file.spec_name);
  put_u32(out, file.spec_revision);
  put_u32(out, static_cast<std::uint32_t>(file.variables.size()));
  for (const Ct2Variable& v : file.variables) {
    put_str(out, v.name);
    put_u8(out, static_cast<std::uint8_t>(v.shape.size()));
    for (std::uint32_t d : v.shape) put_u32(out, d);
    put_u8(out, v.dtype);
    put_u32(out, static_cast<std::uint32_t>(v.bytes.size()));
    out += v.bytes;
  }
  put_u32(out, static_cast<std::uint32_t>(file.aliases.size()));
  for (const auto& [alias, target] : file.aliases) {
    put_str(out, alias);
    put_str(out, target);
  }
  return out;
}

Ct2Variable ct2_scalar_int8(const std::string& name, std::int8_t value) {
  // The empty shape marks a scalar, which is written with zero dimensions.
  return {name, DT_I8, {}, std::string(1, static_cast<char>(value))};
}

Ct2Variable ct2_scalar_int16(const std::string& name, std::int16_t value) {
  std::string b;
  put_u16(b, static_cast<std::uint16_t>(value));
  return {name, DT_I16, {}, b};
}

Ct2Variable ct2_float32(const std::string& name, std::vector<std::uint32_t> shape, const std::vector<float>& values) {
  std::string b;
  // Writes each value's bit pattern low byte first. The number of values isn't compared with the
  // shape.
  for (float x : values) put_u32(b, std::bit_cast<std::uint32_t>(x));
  return {name, DT_F32, std::move(shape), b};
}

}  // namespace qvlf::testing
