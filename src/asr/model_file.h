#pragma once
// A converted Whisper model folder read into memory: model.bin (asr/model_bin.h), config.json and
// preprocessor_config.json (asr/model_config.h). Every variable the network reads is checked against the Whisper
// tensor table (asr/whisper_tensors.h) before anything is converted (asr/weight_conversion.h), so a truncated or
// foreign file fails here with a FormatError naming the file and what is wrong.
//
// Weights (every variable whose name ends in "weight": linear and conv weights, the token embedding and the tied
// output projection) come in the compute type: int8 with one float32 scale per output row (w = q / scale), or
// float32. The two encoder convolutions stay float32 under int8 too, as the reference runtime's oneDNN convolution
// keeps them (Weight::quantized() tells). Every other float tensor (biases, layer-norm gamma/beta, position
// tables) is float32. Rank-0 variables are attributes, read as numbers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/model_bin.h"
#include "asr/model_config.h"
#include "asr/whisper_tensors.h"
#include "base/errors.h"

namespace qvlf::asr {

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

// How a variable was stored in model.bin, before conversion.
struct VariableInfo {
  std::string name;
  DType dtype = DType::float32;
  std::vector<std::size_t> shape;
  std::optional<std::string> alias_of;  // the variable whose data this name shares
};

struct LoadOptions {
  ComputeType compute_type = ComputeType::int8;
  // Bytes of memory the system can give; nullopt reads available_memory() at load. Tests pass a small figure.
  std::optional<std::uint64_t> available_memory{};
};

// The model needs more memory than the system has free; what() is the sentence to show.
struct NotEnoughMemoryError : std::runtime_error { using std::runtime_error::runtime_error; };

// What the system can give a program now: MemAvailable of /proc/meminfo, in bytes; nullopt when it cannot be read.
std::optional<std::uint64_t> available_memory();

// Memory a model of this geometry holds once loaded: its weights in the compute type (int8 rows with their
// scales, the convolutions in float32) and its other tensors in float32, with the projection tied to the
// embeddings as every published model has it.
std::uint64_t weight_bytes(const ModelDims& dims, ComputeType compute_type = ComputeType::int8);
// Memory transcribing with it takes beside the weights: the encoder's activations and its products' scratch, a
// window's states with every decoder layer's cross-attention keys and values (half precision for int8), five
// beams' key/value caches up to the last text position (the prompt's shared by all), and the program's own
// tables. An estimate on the high side: caches are counted whole though a window's tokens rarely fill them.
std::uint64_t working_bytes(const ModelDims& dims, ComputeType compute_type = ComputeType::int8);
// Both: what a machine needs free to load and run it. Loading refuses a model when this exceeds what is available.
std::uint64_t memory_needed(const ModelDims& dims, ComputeType compute_type = ComputeType::int8);
// "2.9 GB" (tenths) or "480 MB", for sentences about memory.
std::string memory_text(std::uint64_t bytes);

// Thread: immutable after load; share freely as std::shared_ptr<const ModelFile>.
class ModelFile {
 public:
  // Reads model.bin (memory-mapped), config.json and, when present, preprocessor_config.json from a model folder.
  // Throws FormatError ("<file>: <what is wrong>") for anything damaged, foreign or inconsistent, and
  // NotFoundError when model.bin or config.json is missing. Once the geometry is read and before anything is
  // converted, throws NotEnoughMemoryError when memory_needed exceeds the memory available, rather than let the
  // system end the program part way. Weights are converted variable by variable straight from the mapped file,
  // whose pages are handed back as each is done, so loading holds little more than the converted model.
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

}  // namespace qvlf::asr
