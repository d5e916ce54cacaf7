/*
 * Turns a model directory into converted weights that are looked up by name. Loading derives the
 * geometry from a few shapes in model.bin, checks the tensors the network reads against it,
 * refuses when memory is short, and only then converts in parallel and reads the JSON settings.
 * The mapped file is released when loading ends, so converted data lives in an arena owned by the
 * Impl, and weights and tensors are views into it. Names that reach the same stored variable share
 * one buffer. The finished model is handed out as const, and its accessors only read.
 */
#include "asr/model_file.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "asr/model_bin.h"
#include "asr/parallel/thread_pool.h"
#include "asr/weight_conversion.h"

namespace qvlf::asr {

namespace fs = std::filesystem;

struct ModelFile::Impl {
  fs::path directory;
  ComputeType compute_type = ComputeType::int8;
  ModelDims dims;
  ModelConfig config;
  PreprocessorConfig preprocessor;
  std::uint32_t binary_version = 0;
  std::uint32_t spec_revision = 0;

  // std::less<> lets find() take a string_view without building a string. This map describes
  // stored variables and aliases alike, including those that are never converted; the three below
  // hold what can be fetched by value.
  std::map<std::string, VariableInfo, std::less<>> infos;
  std::map<std::string, Weight, std::less<>> weights;
  std::map<std::string, Tensor, std::less<>> tensors;
  std::map<std::string, double, std::less<>> attributes;

  // Owns the converted buffers. Growing the vector moves the pointers and not the bytes, so views
  // taken earlier stay valid.
  std::vector<std::unique_ptr<std::byte[]>> arena;
  std::size_t memory_bytes = 0;
  std::string bin_path;

  [[noreturn]] void fail(const std::string& what) const { throw FormatError(bin_path + ": " + what); }
};

namespace {

// The ending decides between a Weight, which may become int8, and a Tensor, which is kept as
// float32. A name ending in "weight_scale" does not match.
bool is_weight_name(std::string_view name) { return name.ends_with("weight"); }
// The convolutions stay float32 under int8, as the runtime's convolution path takes float weights.
bool is_conv_weight(std::string_view name) { return name.starts_with("encoder/conv"); }

// The geometry, from the shapes of a few variables and the head counts.
ModelDims read_dims(const ModelBin& bin) {
  // Aliases are followed, so a variable stored under another name is found too. bin.fail() does
  // not return, so a null pointer is never dereferenced.
  auto require = [&](std::string_view name) -> const StoredVariable& {
    const StoredVariable* v = bin.resolve(name);
    if (!v) bin.fail("variable \"" + std::string(name) + "\" is missing");
    return *v;
  };
  auto need_rank = [&](std::string_view name, const StoredVariable& v, std::size_t rank) {
    // elements() is 0 as soon as one dimension is, so a single test refuses a zero in any
    // position.
    if (v.shape.size() != rank || v.elements() == 0)
      bin.fail("variable \"" + std::string(name) + "\" has shape " + shape_text(v.shape) + ", expected " +
               std::to_string(rank) + " non-zero dimensions");
  };
  ModelDims dims;
  const StoredVariable& conv1 = require(whisper_tensors::CONV1_WEIGHT);
  need_rank(whisper_tensors::CONV1_WEIGHT, conv1, 3);
  // The first convolution takes mel bins to the model's width, so a shape of [384, 80, 3] gives
  // d_model 384 and 80 mel bins.
  dims.d_model = conv1.shape[0];
  dims.n_mels = conv1.shape[1];
  const StoredVariable& embeddings = require(whisper_tensors::EMBEDDINGS);
  need_rank(whisper_tensors::EMBEDDINGS, embeddings, 2);
  dims.vocab_size = embeddings.shape[0];
  const StoredVariable& audio = require(whisper_tensors::AUDIO_POSITIONS);
  need_rank(whisper_tensors::AUDIO_POSITIONS, audio, 2);
  dims.audio_positions = audio.shape[0];
  const StoredVariable& text = require(whisper_tensors::TEXT_POSITIONS);
  need_rank(whisper_tensors::TEXT_POSITIONS, text, 2);
  dims.text_positions = text.shape[0];
  auto heads = [&](const char* name) {
    const StoredVariable& v = require(name);
    if (!v.shape.empty() || is_float(v.dtype)) bin.fail(std::string("variable \"") + name + "\" is not a whole number");
    const double h = scalar_value(v);
    // The range is tested before the remainder, since a count of 0 would divide by zero. With a
    // width of 384, 6 heads pass and 5 are refused, as 384 % 5 is 4.
    if (h < 1 || static_cast<std::size_t>(h) > dims.d_model || dims.d_model % static_cast<std::size_t>(h) != 0)
      bin.fail(std::string("variable \"") + name + "\" is " + std::to_string(static_cast<long long>(h)) +
                 ", which does not divide the width " + std::to_string(dims.d_model));
    return static_cast<std::size_t>(h);
  };
  dims.heads = heads(whisper_tensors::ENCODER_HEADS);
  if (heads(whisper_tensors::DECODER_HEADS) != dims.heads) bin.fail("the encoder and decoder have different head counts");
  // Exact, because heads() has already refused a count that does not divide the width; 384 / 6
  // gives 64.
  dims.head_dim = dims.d_model / dims.heads;
  dims.encoder_layers = bin.layer_count(whisper_tensors::ENCODER_LAYER_PREFIX);
  dims.decoder_layers = bin.layer_count(whisper_tensors::DECODER_LAYER_PREFIX);
  if (dims.encoder_layers == 0) bin.fail("has no encoder layers");
  if (dims.decoder_layers == 0) bin.fail("has no decoder layers");
  // When the variable is absent or is not a scalar, the default in ModelDims stays and is judged
  // by the test below.
  if (const StoredVariable* act = bin.resolve(whisper_tensors::DECODER_ACTIVATION); act && act->shape.empty())
    dims.activation = static_cast<int>(scalar_value(*act));
  if (dims.activation != 1 && dims.activation != 3)
    bin.fail("decoder activation code " + std::to_string(dims.activation) + " is not a GELU this program runs");
  return dims;
}

// Checks every tensor the network reads against the geometry; returns, for each stored variable, the names that
// reach it (aliases share one conversion).
std::map<std::string, std::vector<std::string>> check_tensors(const ModelBin& bin, const ModelDims& dims) {
  // Keyed by the stored variable's own name, so names that lead to the same variable gather in one
  // entry, although each is checked against its own expected shape.
  std::map<std::string, std::vector<std::string>> names_of;
  for (const auto& [name, shape] : whisper_tensors::every_tensor(dims)) {
    std::string target;
    const StoredVariable* v = bin.resolve(name, &target);
    if (!v) bin.fail("variable \"" + name + "\" is missing");
    if (v->shape != shape)
      bin.fail("variable \"" + name + "\" has shape " + shape_text(v->shape) + ", expected " + shape_text(shape));
    // int8 data is accepted only for a weight with a companion scale. The companion is looked up
    // under the stored name, because an alias need not have a scale of its own. Other whole-number
    // types are refused.
    const bool quantised_on_disk = v->dtype == DType::int8 && is_weight_name(name) && bin.resolve(target + "_scale");
    if (!is_float(v->dtype) && !quantised_on_disk)
      bin.fail("variable \"" + name + "\" has type " + dtype_name(v->dtype) + ", expected a float type");
    if (quantised_on_disk) {
      const StoredVariable* scale = bin.resolve(target + "_scale");
      // Each row has its own scale: a weight of shape [51865, 384] needs 51865 of them.
      if (scale->dtype != DType::float32 || scale->elements() != shape[0])
        bin.fail("variable \"" + target + "_scale\" does not hold one float32 scale per row");
    }
    names_of[target].push_back(name);
  }
  return names_of;
}

template <class T>
std::span<T> allocate(std::vector<std::unique_ptr<std::byte[]>>& arena, std::size_t count, std::size_t& bytes) {
  // Left uninitialised, so the contents mean nothing until the conversion job for this buffer has
  // run.
  arena.push_back(std::make_unique_for_overwrite<std::byte[]>(count * sizeof(T) + alignof(std::max_align_t)));
  // Counts the payload only; the extra bytes requested above are left out of memory_bytes().
  bytes += count * sizeof(T);
  return {reinterpret_cast<T*>(arena.back().get()), count};
}

// Runs jobs on every core through the runtime's own pool; loading is mostly float16 conversion and quantisation.
void run_parallel(std::vector<std::function<void()>>& jobs) {
  // hardware_concurrency() may return 0 when the number of cores is unknown, hence the minimum of
  // one. The pool lasts only for this call.
  const parallel::ThreadPool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  pool.parallel_for(static_cast<int>(jobs.size()), 1, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) jobs[static_cast<std::size_t>(i)]();
  });
}

// Converts each checked variable once, into buffers the model keeps, and files it under every name that reaches it.
void convert(const ModelBin& bin, const std::map<std::string, std::vector<std::string>>& names_of,
             ComputeType compute_type, ModelFile::Impl& impl) {
  // Buffers are allocated and names filed on the calling thread, and only the conversion itself is
  // deferred. The arena and maps therefore never change while jobs run, and each job writes to its
  // own buffers.
  std::vector<std::function<void()>> jobs;
  for (const auto& [target, names] : names_of) {
    // The jobs capture this by reference, so the ModelBin has to outlive run_parallel().
    const StoredVariable& v = bin.variables().at(target);
    // All dimensions after the first are folded into columns: [384, 80, 3] becomes 384 rows of
    // 240.
    const std::size_t rows = v.shape[0], cols = v.elements() / rows;
    // Null for a float variable, which has no stored scales to undo.
    const StoredVariable* disk_scale = v.dtype == DType::int8 ? bin.resolve(target + "_scale") : nullptr;
    // The first name decides for the whole group, so names sharing a variable must agree on
    // whether they end in "weight".
    if (is_weight_name(names.front())) {
      Weight w;
      w.shape = v.shape;
      w.rows = rows;
      w.cols = cols;
      if (compute_type == ComputeType::int8 && !is_conv_weight(target)) {
        auto q = allocate<std::int8_t>(impl.arena, rows * cols, impl.memory_bytes);
        auto scale = allocate<float>(impl.arena, rows, impl.memory_bytes);
        w.q = q;
        w.scale = scale;
        jobs.push_back([&v, disk_scale, q, scale, rows, cols] { convert_to_int8(v, disk_scale, rows, cols, q, scale); });
      } else {
        auto f = allocate<float>(impl.arena, rows * cols, impl.memory_bytes);
        w.f = f;
        jobs.push_back([&v, disk_scale, f, rows, cols] { convert_to_float(v, disk_scale, rows, cols, f); });
      }
      // Each name gets a copy of the views, not of the data, so all of them see the one buffer
      // once the job has filled it.
      for (const std::string& name : names) impl.weights[name] = w;
    } else {
      Tensor t;
      t.shape = v.shape;
      auto f = allocate<float>(impl.arena, rows * cols, impl.memory_bytes);
      t.data = f;
      // No scale is passed, because check_tensors() lets int8 through for weights only, so this
      // variable is a float type.
      jobs.push_back([&v, f, rows, cols] { convert_to_float(v, nullptr, rows, cols, f); });
      for (const std::string& name : names) impl.tensors[name] = t;
    }
  }
  run_parallel(jobs);
}

}  // namespace

// A line reading "MemAvailable: 2048 kB" gives 2048 * 1024 = 2097152 bytes. Where the file or the
// line is missing the result is nullopt, and load() then goes without the memory check.
std::optional<std::uint64_t> available_memory() {
  std::ifstream in("/proc/meminfo");
  for (std::string key; in >> key;) {
    if (key == "MemAvailable:") {
      std::uint64_t kb = 0;
      if (in >> kb) return kb * 1024;
      return std::nullopt;
    }
    // Drops the rest of the line, so that the next word read is again a key and not a value or
    // unit.
    in.ignore(1 << 12, '\n');
  }
  return std::nullopt;
}

// Repeats the choice of types made in convert(), so the two must change together. An int8 weight
// of 384 by 1536 counts 589824 bytes plus 384 * 4 = 1536 for its scales, against 2359296 as
// float32.
std::uint64_t weight_bytes(const ModelDims& dims, ComputeType compute_type) {
  std::uint64_t bytes = 0;
  for (const auto& [name, shape] : whisper_tensors::every_tensor(dims)) {
    if (name == whisper_tensors::PROJECTION) continue;  // shares the embeddings' buffers
    std::uint64_t elements = 1;
    for (std::size_t n : shape) elements *= n;
    const bool int8 = compute_type == ComputeType::int8 && is_weight_name(name) && !is_conv_weight(name);
    bytes += int8 ? elements + shape.front() * sizeof(float) : elements * sizeof(float);
  }
  return bytes;
}

std::uint64_t working_bytes(const ModelDims& dims, ComputeType compute_type) {
  const std::uint64_t d = dims.d_model, positions = dims.audio_positions, text = dims.text_positions;
  const std::uint64_t layers = dims.decoder_layers;
  // Fixed here and not taken from any decoding option, so the estimate holds for this beam width.
  constexpr std::uint64_t BEAMS = 5;
  constexpr std::uint64_t PROGRAM = 96ull << 20;  // features, voice activity, tokenizer tables, libraries
  // An int8 model keeps its cross-attention keys and values in half precision.
  const std::uint64_t cross_bytes = compute_type == ComputeType::int8 ? 2 : sizeof(float);
  // The encoder's activations and its row blocks' scratch (8 rows of d per position); a window's states; each
  // decoder layer's cross keys and values; the self-attention caches, the prompt's (at most half the text
  // positions) held once for every beam and the rest per beam; the step activations after them.
  const std::uint64_t floats = 8 * positions * d + positions * d + 2 * layers * (text / 2) * (1 + BEAMS) * d +
                               6 * text * d;
  // With d 384, 1500 audio positions, 448 text positions and 4 decoder layers, floats is 10344960,
  // or 41379840 bytes. The cross-attention adds 9216000 under int8 and PROGRAM 100663296, about
  // 151 MB altogether.
  return floats * sizeof(float) + 2 * layers * positions * d * cross_bytes + PROGRAM;
}

std::uint64_t memory_needed(const ModelDims& dims, ComputeType compute_type) {
  return weight_bytes(dims, compute_type) + working_bytes(dims, compute_type);
}

// Units are decimal, and megabytes are cut off, not rounded: 999999999 gives "999 MB" and
// 1500000000 gives "1.5 GB".
std::string memory_text(std::uint64_t bytes) {
  char buffer[32];
  if (bytes >= 1'000'000'000) std::snprintf(buffer, sizeof buffer, "%.1f GB", static_cast<double>(bytes) / 1e9);
  else std::snprintf(buffer, sizeof buffer, "%llu MB", static_cast<unsigned long long>(bytes / 1'000'000));
  return buffer;
}

// The ModelBin is local, so its mapping goes away on return and whatever the model keeps must be
// converted or copied before then. Until the last line the Impl belongs to a unique_ptr, so an
// exception at any step frees what was built.
std::shared_ptr<const ModelFile> ModelFile::load(const fs::path& model_dir, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->directory = model_dir;
  impl->compute_type = options.compute_type;
  const ModelBin bin(model_dir / "model.bin");
  impl->bin_path = bin.path();
  impl->binary_version = bin.version();
  impl->spec_revision = bin.revision();
  impl->dims = read_dims(bin);
  // Everything is checked before anything is converted.
  const auto names_of = check_tensors(bin, impl->dims);
  // Refused before the conversion takes the memory, rather than ended by the system part way through.
  const std::optional<std::uint64_t> available =
      options.available_memory ? options.available_memory : available_memory();
  // Needing exactly what is available passes, and an unknown amount skips the test. A figure given
  // in the options replaces the system's.
  if (const std::uint64_t needed = memory_needed(impl->dims, options.compute_type); available && needed > *available)
    throw NotEnoughMemoryError("This speech model needs about " + memory_text(needed) + " of memory, and only " +
                               memory_text(*available) +
                               " is free. Close other programs, or choose a smaller model in Settings.");
  for (const auto& [name, v] : bin.variables())
    if (v.shape.empty()) impl->attributes[name] = scalar_value(v);  // every rank-0 variable, whatever its type
  convert(bin, names_of, options.compute_type, *impl);
  for (const auto& [name, v] : bin.variables()) impl->infos[name] = VariableInfo{name, v.dtype, v.shape, std::nullopt};
  // An alias shows the type and shape of the variable it finally reaches, but keeps its direct
  // target, which may be another alias. One that leads nowhere is left out.
  for (const auto& [alias, target] : bin.aliases())
    if (const StoredVariable* v = bin.resolve(target)) impl->infos[alias] = VariableInfo{alias, v->dtype, v->shape, target};
  impl->config = read_model_config(model_dir / "config.json", impl->dims);
  impl->preprocessor = read_preprocessor_config(model_dir / "preprocessor_config.json", impl->dims);
  return std::shared_ptr<const ModelFile>(new ModelFile(std::move(impl)));
}

ModelFile::ModelFile(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
// Defined where Impl is complete, as the unique_ptr needs that to delete it.
ModelFile::~ModelFile() = default;

// The references returned here and below point into the Impl, so they must not be used after the
// ModelFile is gone.
const fs::path& ModelFile::directory() const { return _impl->directory; }
ComputeType ModelFile::compute_type() const { return _impl->compute_type; }
const ModelDims& ModelFile::dims() const { return _impl->dims; }
const ModelConfig& ModelFile::config() const { return _impl->config; }
const PreprocessorConfig& ModelFile::preprocessor() const { return _impl->preprocessor; }
std::uint32_t ModelFile::binary_version() const { return _impl->binary_version; }
std::uint32_t ModelFile::spec_revision() const { return _impl->spec_revision; }
std::size_t ModelFile::memory_bytes() const { return _impl->memory_bytes; }

// True does not promise that weight() or tensor() will succeed: a stored variable the network does
// not read, such as a scale, is only in infos.
bool ModelFile::has(std::string_view name) const {
  return _impl->weights.contains(name) || _impl->tensors.contains(name) || _impl->attributes.contains(name) ||
         _impl->infos.contains(name);
}

// A missing name throws, so callers need no null check. The reference stays valid for the model's
// life, as map entries do not move.
const Weight& ModelFile::weight(std::string_view name) const {
  auto it = _impl->weights.find(name);
  if (it == _impl->weights.end()) _impl->fail("has no weight \"" + std::string(name) + "\"");
  return it->second;
}

const Tensor& ModelFile::tensor(std::string_view name) const {
  auto it = _impl->tensors.find(name);
  if (it == _impl->tensors.end()) _impl->fail("has no tensor \"" + std::string(name) + "\"");
  return it->second;
}

// Scalars are filed under their stored names only, so an alias of one is not found here even
// though has() knows it.
double ModelFile::attribute(std::string_view name) const {
  auto it = _impl->attributes.find(name);
  if (it == _impl->attributes.end()) _impl->fail("has no attribute \"" + std::string(name) + "\"");
  return it->second;
}

// For scalars a model may lack: absence gives nullopt where attribute() throws.
std::optional<double> ModelFile::find_attribute(std::string_view name) const {
  auto it = _impl->attributes.find(name);
  if (it == _impl->attributes.end()) return std::nullopt;
  return it->second;
}

// Returns copies in name order, with stored variables and aliases mixed; the last field is empty
// for a stored variable and holds the target for an alias.
std::vector<VariableInfo> ModelFile::variables() const {
  std::vector<VariableInfo> out;
  for (const auto& [_, info] : _impl->infos) out.push_back(info);
  return out;
}

}  // namespace qvlf::asr
