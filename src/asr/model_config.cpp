/*
 * Loads the JSON settings that accompany a model's weights into plain structs, refusing values
 * that do not fit the model. The geometry has to be known first, since both readers compare
 * against ModelDims. They share one helper that reads and parses a file and turns parser errors
 * into FormatError. The token settings must exist, while the audio settings may be absent, in
 * which case defaults apply.
 */
#include "asr/model_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/json.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;

// A missing key and an empty list both give an empty vector, so the caller cannot tell them apart.
std::vector<int> int_list(const Json& config, const char* key, const std::string& file) {
  std::vector<int> out;
  if (!config.contains(key)) return out;
  const Json& list = config.at(key);
  if (!list.is_array()) throw FormatError(file + ": " + key + " is not a list");
  for (const Json& x : list) {
    if (!x.is_number_integer()) throw FormatError(file + ": " + key + " holds a value that is not a whole number");
    out.push_back(x.get<int>());
  }
  return out;
}

Json read_json_file(const fs::path& path) {
  std::string text;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      // A missing file gets its own exception type, so callers can tell it from one that exists
      // but cannot be opened.
      if (errno == ENOENT) throw NotFoundError(path.string() + ": the file is missing");
      throw FormatError(path.string() + ": cannot be read (" + std::strerror(errno) + ")");
    }
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  // The parser's exception is replaced by one that names the file, so callers need not know the
  // JSON library's error types.
  try {
    return parse_json(text, 64);
  } catch (const Json::exception&) {
    throw FormatError(path.string() + ": is not valid JSON");
  }
}

}  // namespace

ModelConfig read_model_config(const fs::path& path, const ModelDims& dims) {
  const std::string file = path.string();
  const Json config = read_json_file(path);
  if (!config.is_object()) throw FormatError(file + ": is not a JSON object");
  ModelConfig c;
  c.suppress_ids = int_list(config, "suppress_ids", file);
  c.suppress_ids_begin = int_list(config, "suppress_ids_begin", file);
  c.lang_ids = int_list(config, "lang_ids", file);
  // Signed, so that a negative id compares as negative; against the unsigned vocab_size, -1 would
  // turn into a huge number.
  const auto vocab = static_cast<long long>(dims.vocab_size);
  // Ids must lie from 0 to vocab - 1: with 51865 tokens, 51864 passes and 51865 is refused. Going
  // by key lets the message name the list at fault.
  for (const char* key : {"suppress_ids_begin", "lang_ids"})
    for (int id : int_list(config, key, file))
      if (id < 0 || id >= vocab)
        throw FormatError(file + ": " + key + " holds " + std::to_string(id) + ", outside the model's " +
                          std::to_string(vocab) + " tokens");
  // -1 in suppress_ids is the runtime's "default list" marker.
  for (int id : c.suppress_ids)
    if (id < -1 || id >= vocab)
      throw FormatError(file + ": suppress_ids holds " + std::to_string(id) + ", outside the model's " +
                        std::to_string(vocab) + " tokens");
  // A list that is present but empty stays empty; only a missing key brings in the default below.
  // With 6 decoder layers of 8 heads that default is layers 3 to 5, 24 pairs in all; with 5 layers
  // it starts at layer 2.
  if (config.contains("alignment_heads")) {
    const Json& heads = config.at("alignment_heads");
    if (!heads.is_array()) throw FormatError(file + ": alignment_heads is not a list");
    for (const Json& pair : heads) {
      // The tests stop at the first that holds, so the two elements are only looked at once the
      // entry is known to be an array of two.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
        throw FormatError(file + ": alignment_heads holds an entry that is not a [layer, head] pair");
      const int layer = pair[0].get<int>(), head = pair[1].get<int>();
      if (layer < 0 || static_cast<std::size_t>(layer) >= dims.decoder_layers || head < 0 ||
          static_cast<std::size_t>(head) >= dims.heads)
        throw FormatError(file + ": alignment head [" + std::to_string(layer) + ", " + std::to_string(head) +
                          "] is outside the decoder");
      c.alignment_heads.emplace_back(layer, head);
    }
  } else {
    // Files converted before the list existed: every head of the second half of the decoder.
    for (std::size_t layer = dims.decoder_layers / 2; layer < dims.decoder_layers; ++layer)
      for (std::size_t head = 0; head < dims.heads; ++head)
        c.alignment_heads.emplace_back(static_cast<int>(layer), static_cast<int>(head));
  }
  return c;
}

PreprocessorConfig read_preprocessor_config(const fs::path& path, const ModelDims& dims) {
  PreprocessorConfig p;
  std::error_code ec;
  // With an error_code, a lookup that fails counts as a missing file instead of throwing.
  if (fs::exists(path, ec)) {
    const std::string file = path.string();
    const Json config = read_json_file(path);
    if (!config.is_object()) throw FormatError(file + ": is not a JSON object");
    auto field = [&](const char* key, int& into) {
      if (!config.contains(key)) return;
      const Json& x = config.at(key);
      // The type is tested first, as get() would throw the parser's own error on a string.
      // Comparing as long long refuses values beyond int's range before the narrowing below.
      if (!x.is_number_integer() || x.get<long long>() <= 0 || x.get<long long>() > 10'000'000)
        throw FormatError(file + ": " + key + " is not a positive whole number");
      into = x.get<int>();
    };
    field("feature_size", p.feature_size);
    field("sampling_rate", p.sampling_rate);
    field("hop_length", p.hop_length);
    field("chunk_length", p.chunk_length);
    field("n_fft", p.n_fft);
    // When the file leaves out feature_size, the struct's default of 80 is compared, so a model
    // with 128 mel bins needs the key to be present.
    if (static_cast<std::size_t>(p.feature_size) != dims.n_mels)
      throw FormatError(file + ": feature_size " + std::to_string(p.feature_size) + " does not match the " +
                        std::to_string(dims.n_mels) + " mel bins of model.bin");
  } else {
    // Only the mel bins follow the model; the other fields keep their struct defaults.
    p.feature_size = static_cast<int>(dims.n_mels);
  }
  return p;
}

}  // namespace qvlf::asr
