#pragma once
// The two JSON files beside model.bin: config.json (the tokens the decoder suppresses, the language tokens, the
// alignment heads) and preprocessor_config.json (the audio front end). Each is checked against the geometry of
// the model it belongs to.
#include <cstddef>
#include <filesystem>
#include <utility>
#include <vector>

#include "asr/whisper_tensors.h"
#include "base/errors.h"

namespace qvlf::asr {

// config.json.
struct ModelConfig {
  std::vector<int> suppress_ids;
  std::vector<int> suppress_ids_begin;
  std::vector<int> lang_ids;
  std::vector<std::pair<int, int>> alignment_heads;  // (decoder layer, head); the default rule when absent
};

// preprocessor_config.json; the defaults are what a model without the file gets.
struct PreprocessorConfig {
  int feature_size = 80;
  int sampling_rate = 16000;
  int hop_length = 160;
  int chunk_length = 30;
  int n_fft = 400;
};

// Throws NotFoundError when the file is missing and FormatError ("<file>: <what is wrong>") when it is not JSON,
// holds a token outside the vocabulary or an alignment head outside the decoder.
ModelConfig read_model_config(const std::filesystem::path& file, const ModelDims& dims);
// A missing file gives the defaults with the model's mel bins; FormatError for a damaged one or for a feature
// size that differs from the model's mel bins.
PreprocessorConfig read_preprocessor_config(const std::filesystem::path& file, const ModelDims& dims);

}  // namespace qvlf::asr
