#pragma once
// A converted Whisper model folder read into memory: model.bin (CTranslate2 binary format), config.json and
// preprocessor_config.json. Every variable is checked against the architecture before anyone uses it, so a
// truncated or foreign file fails here with a FormatError naming the file and what is wrong.
//
// Weights (every variable whose name ends in "weight": linear and conv weights, the token embedding and the tied
// output projection) come in the compute type: int8 with one float32 scale per output row (w = q / scale), or
// float32. The two encoder convolutions stay float32 under int8 too, as the reference runtime's oneDNN convolution
// keeps them (Weight::quantized() tells). Every other float tensor (biases, layer-norm gamma/beta, position tables) is float32. Rank-0 variables
// are attributes, read as numbers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/int8_rule.h"  // the rule int8 weights are converted by
#include "base/errors.h"

namespace qvlf::asr {

// The codes model.bin uses for element types.
enum class DType : std::uint8_t { float32 = 0, int8 = 1, int16 = 2, int32 = 3, float16 = 4, bfloat16 = 5 };
std::size_t item_size(DType dtype);
const char* dtype_name(DType dtype);

// What weights become in memory. int8 is what the product runs; float32 is for reference checks.
enum class ComputeType { int8, float32 };

// A weight matrix in the compute type, viewed as [rows, cols] with rows = shape[0] (output features or output
// channels) and cols = the product of the remaining dims (a conv weight [out, in, k] has cols = in * k, in-major).
struct Weight {
  std::vector<std::size_t> shape;   // as stored in the file
  std::size_t rows = 0;
  std::size_t cols = 0;
  // ComputeType::int8: q holds rows * cols values, row-major; scale holds rows values; w[r][c] = q[r*cols+c] / scale[r].
  std::span<const std::int8_t> q;
  std::span<const float> scale;
  // ComputeType::float32: rows * cols values, row-major.
  std::span<const float> f;

  bool quantized() const { return !q.empty(); }
};

// Any non-weight float tensor, as float32.
struct Tensor {
  std::vector<std::size_t> shape;
  std::span<const float> data;
  std::size_t size() const { return data.size(); }
};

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

// The architecture, read from the variables' shapes.
struct ModelDims {
  std::size_t d_model = 0;          // d, from encoder/conv1/weight [d, M, 3]
  std::size_t n_mels = 0;           // M
  std::size_t heads = 0;            // encoder/num_heads (== decoder/num_heads)
  std::size_t head_dim = 0;         // d / heads
  std::size_t encoder_layers = 0;   // E
  std::size_t decoder_layers = 0;   // D
  std::size_t vocab_size = 0;       // V, from decoder/embeddings/weight [V, d]
  std::size_t audio_positions = 0;  // rows of encoder/position_encodings/encodings (1500)
  std::size_t text_positions = 0;   // rows of decoder/position_encodings/encodings (448)
  int activation = 3;               // decoder/activation: 3 exact GELU, 1 tanh GELU (revision-2 files)
};

// How a variable was stored in model.bin, before conversion.
struct VariableInfo {
  std::string name;
  DType dtype = DType::float32;
  std::vector<std::size_t> shape;
  std::optional<std::string> alias_of;  // the variable whose data this name shares
};

struct LoadOptions {
  ComputeType compute_type = ComputeType::int8;
};

// Thread: immutable after load; share freely as std::shared_ptr<const ModelFile>.
class ModelFile {
 public:
  // Reads model.bin (memory-mapped), config.json and, when present, preprocessor_config.json from a model folder.
  // Throws FormatError ("<file>: <what is wrong>") for anything damaged, foreign or inconsistent, and
  // NotFoundError when model.bin or config.json is missing.
  static std::shared_ptr<const ModelFile> load(const std::filesystem::path& model_dir, const LoadOptions& options = {});

  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  const std::filesystem::path& directory() const;
  ComputeType compute_type() const;
  const ModelDims& dims() const;
  const ModelConfig& config() const;
  const PreprocessorConfig& preprocessor() const;
  std::uint32_t binary_version() const;
  std::uint32_t spec_revision() const;

  bool has(std::string_view name) const;  // any variable or alias, weight, tensor or attribute
  // Throws FormatError naming model.bin when the name is missing or is not of that kind.
  const Weight& weight(std::string_view name) const;  // names ending in "weight"; aliases resolve
  const Tensor& tensor(std::string_view name) const;  // other non-scalar float variables
  double attribute(std::string_view name) const;      // rank-0 variables as numbers
  std::optional<double> find_attribute(std::string_view name) const;

  // Every variable and alias as stored, sorted by name.
  std::vector<VariableInfo> variables() const;

  // Bytes held by converted weights and tensors (what loading costs in memory).
  std::size_t memory_bytes() const;

  struct Impl;

 private:
  explicit ModelFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};

// The element of a float16 bit pattern as float32 (exact).
float half_to_float(std::uint16_t bits);
std::uint16_t float_to_half(float value);  // round to nearest even

}  // namespace qvlf::asr
