#include "asr/model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "asr/cpu_probe.h"
#include "base/json.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t NEWEST_BINARY_VERSION = 6;
constexpr std::uint32_t NEWEST_WHISPER_REVISION = 3;
constexpr std::size_t MAX_RANK = 8;

// A read-only private mapping of a whole file; unmapped when the last user lets go.
class Mapping {
 public:
  explicit Mapping(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) throw NotFoundError(path.string() + ": the file is missing");
      throw FormatError(path.string() + ": cannot be opened (" + std::strerror(errno) + ")");
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw FormatError(path.string() + ": is not a regular file");
    }
    _size = static_cast<std::size_t>(st.st_size);
    if (_size > 0) {
      void* p = ::mmap(nullptr, _size, PROT_READ, MAP_PRIVATE, fd, 0);
      const int err = errno;
      ::close(fd);
      if (p == MAP_FAILED) throw FormatError(path.string() + ": cannot be mapped (" + std::strerror(err) + ")");
      _data = static_cast<const std::byte*>(p);
      // The loader reads the file once, front to back.
      ::madvise(p, _size, MADV_SEQUENTIAL);
    } else {
      ::close(fd);
    }
  }
  ~Mapping() {
    if (_data) ::munmap(const_cast<std::byte*>(_data), _size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const std::byte* data() const { return _data; }
  std::size_t size() const { return _size; }

 private:
  const std::byte* _data = nullptr;
  std::size_t _size = 0;
};

// Bounds-checked little-endian cursor over model.bin; every failure names the file, the byte and the context.
class Cursor {
 public:
  Cursor(const fs::path& path, const Mapping& map) : _path(path.string()), _data(map.data()), _size(map.size()) {}

  [[noreturn]] void fail(const std::string& what) const { throw FormatError(_path + ": " + what); }

  void need(std::size_t n, const std::string& context) const {
    if (n > _size - _pos)
      fail("the file ends at byte " + std::to_string(_size) + " while reading " + context +
           " (the file is truncated or is not a model)");
  }
  template <class T>
  T read(const std::string& context) {
    need(sizeof(T), context);
    T value{};
    std::memcpy(&value, _data + _pos, sizeof(T));
    static_assert(std::endian::native == std::endian::little, "model.bin is little-endian");
    _pos += sizeof(T);
    return value;
  }
  std::string read_string(const std::string& context) {
    const auto length = read<std::uint16_t>(context);
    if (length == 0) fail("empty string at byte " + std::to_string(_pos - 2) + " while reading " + context);
    need(length, context);
    const auto* p = reinterpret_cast<const char*>(_data + _pos);
    if (p[length - 1] != '\0') fail("unterminated string at byte " + std::to_string(_pos) + " while reading " + context);
    _pos += length;
    return std::string(p, length - 1);
  }
  const std::byte* take(std::size_t n, const std::string& context) {
    need(n, context);
    const std::byte* p = _data + _pos;
    _pos += n;
    return p;
  }
  std::size_t position() const { return _pos; }
  bool at_end() const { return _pos == _size; }
  const std::string& path() const { return _path; }

 private:
  std::string _path;
  const std::byte* _data;
  std::size_t _size;
  std::size_t _pos = 0;
};

// Hands the file pages under a converted variable back to the system: the converted copy is what stays in memory,
// so the mapping need not hold the file resident as well. Pages shared with a neighbour fault back in if read.
void release_pages(const std::byte* data, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

struct Stored {
  DType dtype = DType::float32;
  std::vector<std::size_t> shape;
  const std::byte* data = nullptr;
  std::size_t bytes = 0;
};

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::size_t element_count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

bool is_float(DType t) { return t == DType::float32 || t == DType::float16 || t == DType::bfloat16; }
bool is_weight_name(std::string_view name) { return name.ends_with("weight"); }
bool is_conv_weight(std::string_view name) { return name.starts_with("encoder/conv"); }

// float16 bits -> float32, one table lookup per element.
const std::array<float, 65536>& half_table() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (std::uint32_t h = 0; h < 65536; ++h) {
      const std::uint32_t sign = (h & 0x8000u) << 16;
      const std::uint32_t exponent = (h >> 10) & 0x1Fu;
      const std::uint32_t mantissa = h & 0x3FFu;
      float value;
      if (exponent == 0) value = std::ldexp(static_cast<float>(mantissa), -24);
      else if (exponent == 31) value = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
      else value = std::bit_cast<float>(((exponent + 112) << 23) | (mantissa << 13));
      t[h] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(value) | sign);
    }
    return t;
  }();
  return table;
}

#if defined(__x86_64__)
// The CPU's own half-to-float instruction, eight at a time, where it has one.
__attribute__((target("avx,f16c"))) void halves_to_float_f16c(const std::byte* p, std::span<float> out) {
  std::size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 2));
    _mm256_storeu_ps(out.data() + i, _mm256_cvtph_ps(h));
  }
  const auto& table = half_table();
  for (; i < out.size(); ++i) {
    std::uint16_t bits;
    std::memcpy(&bits, p + i * 2, 2);
    out[i] = table[bits];
  }
}
#endif

// Elements [from, from + out.size()) of a stored float tensor as float32.
void to_float(const Stored& v, std::size_t from, std::span<float> out) {
  const std::byte* p = v.data;
  switch (v.dtype) {
    case DType::float32:
      std::memcpy(out.data(), p + from * 4, out.size() * 4);
      break;
    case DType::float16: {
#if defined(__x86_64__)
      if (cpu::has_f16c()) {
        halves_to_float_f16c(p + from * 2, out);
        break;
      }
#endif
      const auto& table = half_table();
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint16_t bits;
        std::memcpy(&bits, p + (from + i) * 2, 2);
        out[i] = table[bits];
      }
      break;
    }
    case DType::bfloat16:
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint16_t bits;
        std::memcpy(&bits, p + (from + i) * 2, 2);
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
      }
      break;
    default:
      break;
  }
}

double scalar_value(const Stored& v) {
  switch (v.dtype) {
    case DType::int8: return static_cast<double>(static_cast<std::int8_t>(v.data[0]));
    case DType::int16: { std::int16_t x; std::memcpy(&x, v.data, 2); return x; }
    case DType::int32: { std::int32_t x; std::memcpy(&x, v.data, 4); return x; }
    case DType::float32: { float x; std::memcpy(&x, v.data, 4); return x; }
    case DType::float16: { std::uint16_t x; std::memcpy(&x, v.data, 2); return half_to_float(x); }
    case DType::bfloat16: { std::uint16_t x; std::memcpy(&x, v.data, 2); return std::bit_cast<float>(std::uint32_t{x} << 16); }
  }
  return 0;
}

template <class T>
std::span<T> allocate(std::vector<std::unique_ptr<std::byte[]>>& arena, std::size_t count, std::size_t& bytes) {
  arena.push_back(std::make_unique_for_overwrite<std::byte[]>(count * sizeof(T) + alignof(std::max_align_t)));
  bytes += count * sizeof(T);
  return {reinterpret_cast<T*>(arena.back().get()), count};
}

// Runs jobs on a few threads; loading a small model is mostly float16 conversion and quantisation.
void run_parallel(std::vector<std::function<void()>>& jobs) {
  const std::size_t workers = std::min<std::size_t>(jobs.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) jobs[i]();
  };
  std::vector<std::jthread> threads;
  for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
}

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
      if (errno == ENOENT) throw NotFoundError(path.string() + ": the file is missing");
      throw FormatError(path.string() + ": cannot be read (" + std::strerror(errno) + ")");
    }
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  try {
    return parse_json(text, 64);
  } catch (const Json::exception&) {
    throw FormatError(path.string() + ": is not valid JSON");
  }
}

}  // namespace

std::size_t item_size(DType dtype) {
  switch (dtype) {
    case DType::float32: case DType::int32: return 4;
    case DType::int16: case DType::float16: case DType::bfloat16: return 2;
    case DType::int8: return 1;
  }
  return 0;
}

const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::float32: return "float32";
    case DType::int8: return "int8";
    case DType::int16: return "int16";
    case DType::int32: return "int32";
    case DType::float16: return "float16";
    case DType::bfloat16: return "bfloat16";
  }
  return "unknown";
}

float half_to_float(std::uint16_t bits) { return half_table()[bits]; }

std::uint16_t float_to_half(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t abs = f & 0x7FFFFFFFu;
  if (abs >= 0x7F800000u) return static_cast<std::uint16_t>(sign | (abs > 0x7F800000u ? 0x7E00u : 0x7C00u));
  if (abs >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (abs < 0x38800000u)
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(std::bit_cast<float>(abs) * 16777216.0f)));
  const std::uint32_t rounded = abs + 0xFFFu + ((abs >> 13) & 1u);
  return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

struct ModelFile::Impl {
  fs::path directory;
  ComputeType compute_type = ComputeType::int8;
  ModelDims dims;
  ModelConfig config;
  PreprocessorConfig preprocessor;
  std::uint32_t binary_version = 0;
  std::uint32_t spec_revision = 0;

  std::map<std::string, VariableInfo, std::less<>> infos;
  std::map<std::string, Weight, std::less<>> weights;
  std::map<std::string, Tensor, std::less<>> tensors;
  std::map<std::string, double, std::less<>> attributes;

  std::vector<std::unique_ptr<std::byte[]>> arena;
  std::size_t memory_bytes = 0;
  std::string bin_path;

  [[noreturn]] void fail(const std::string& what) const { throw FormatError(bin_path + ": " + what); }
};

namespace {

struct Parsed {
  std::uint32_t version = 0;
  std::uint32_t revision = 0;
  std::map<std::string, Stored, std::less<>> variables;
  std::map<std::string, std::string, std::less<>> aliases;  // alias -> target
};

Parsed parse_model_bin(Cursor& in) {
  Parsed out;
  out.version = in.read<std::uint32_t>("the format version");
  if (out.version < 1 || out.version > NEWEST_BINARY_VERSION)
    in.fail("format version " + std::to_string(out.version) + " is not one this program reads (1 to " +
            std::to_string(NEWEST_BINARY_VERSION) + "); it may not be a model file");
  std::string model_kind = "TransformerSpec";
  if (out.version >= 2) {
    model_kind = in.read_string("the model kind");
    out.revision = in.read<std::uint32_t>("the model revision");
  }
  if (model_kind != "WhisperSpec") in.fail("holds a " + model_kind + " model, not a Whisper model");
  if (out.revision > NEWEST_WHISPER_REVISION)
    in.fail("Whisper revision " + std::to_string(out.revision) + " is newer than this program reads (up to " +
            std::to_string(NEWEST_WHISPER_REVISION) + ")");

  const auto count = in.read<std::uint32_t>("the number of variables");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string where = "variable " + std::to_string(i + 1) + " of " + std::to_string(count);
    std::string name = in.read_string("the name of " + where);
    const std::string context = "variable \"" + name + "\"";
    const auto rank = in.read<std::uint8_t>("the rank of " + context);
    if (rank > MAX_RANK) in.fail(context + " has rank " + std::to_string(rank) + ", more than any model uses");
    Stored v;
    std::size_t elements = 1;
    for (std::uint8_t r = 0; r < rank; ++r) {
      const auto dim = in.read<std::uint32_t>("the shape of " + context);
      v.shape.push_back(dim);
      if (dim != 0 && elements > std::numeric_limits<std::uint32_t>::max() / dim)
        in.fail(context + " has a shape too large for the format");
      elements *= dim;
    }
    std::size_t bytes;
    if (out.version >= 4) {
      const auto code = in.read<std::uint8_t>("the type of " + context);
      if (code > static_cast<std::uint8_t>(DType::bfloat16))
        in.fail(context + " has unknown type code " + std::to_string(code));
      v.dtype = static_cast<DType>(code);
      bytes = in.read<std::uint32_t>("the size of " + context);
      if (bytes != elements * item_size(v.dtype))
        in.fail(context + " claims " + std::to_string(bytes) + " bytes, but shape " + shape_text(v.shape) + " of " +
                dtype_name(v.dtype) + " needs " + std::to_string(elements * item_size(v.dtype)));
    } else {
      const auto width = in.read<std::uint8_t>("the item size of " + context);
      const auto stored_count = in.read<std::uint32_t>("the size of " + context);
      if (width == 4) v.dtype = DType::float32;
      else if (width == 2) v.dtype = DType::int16;
      else if (width == 1) v.dtype = DType::int8;
      else in.fail(context + " has item size " + std::to_string(width) + ", which no type has");
      if (stored_count != elements)
        in.fail(context + " claims " + std::to_string(stored_count) + " elements, but its shape " +
                shape_text(v.shape) + " has " + std::to_string(elements));
      bytes = elements * width;
    }
    v.bytes = bytes;
    v.data = in.take(bytes, "the data of " + context);
    if (!out.variables.emplace(std::move(name), std::move(v)).second) in.fail(context + " appears twice");
  }
  if (out.version >= 3) {
    const auto aliases = in.read<std::uint32_t>("the number of aliases");
    for (std::uint32_t i = 0; i < aliases; ++i) {
      std::string alias = in.read_string("the name of alias " + std::to_string(i + 1));
      std::string target = in.read_string("the target of alias \"" + alias + "\"");
      if (out.variables.contains(alias)) in.fail("alias \"" + alias + "\" has the name of a variable");
      out.aliases[std::move(alias)] = std::move(target);
    }
  }
  if (!in.at_end())
    in.fail("has " + std::to_string(in.position()) + " bytes of model followed by unexpected extra bytes");
  return out;
}

// The variable a name finally stands for, following aliases; null when it names nothing.
const Stored* resolve(const Parsed& p, std::string_view name, std::string* target = nullptr) {
  std::string current(name);
  for (int hops = 0; hops <= 8; ++hops) {
    if (auto v = p.variables.find(current); v != p.variables.end()) {
      if (target) *target = current;
      return &v->second;
    }
    auto a = p.aliases.find(current);
    if (a == p.aliases.end()) return nullptr;
    current = a->second;
  }
  return nullptr;
}

std::size_t layer_count(const Parsed& p, std::string_view prefix) {
  std::size_t count = 0;
  auto scan = [&](const std::string& name) {
    if (!name.starts_with(prefix)) return;
    std::size_t i = prefix.size(), n = 0;
    bool digits = false;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && n < 100000) {
      n = n * 10 + static_cast<std::size_t>(name[i++] - '0');
      digits = true;
    }
    if (digits && i < name.size() && name[i] == '/') count = std::max(count, n + 1);
  };
  for (const auto& [name, _] : p.variables) scan(name);
  for (const auto& [name, _] : p.aliases) scan(name);
  return count;
}

}  // namespace

std::shared_ptr<const ModelFile> ModelFile::load(const fs::path& model_dir, const LoadOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->directory = model_dir;
  impl->compute_type = options.compute_type;
  const fs::path bin = model_dir / "model.bin";
  impl->bin_path = bin.string();

  const Mapping map(bin);
  Cursor cursor(bin, map);
  const Parsed parsed = parse_model_bin(cursor);
  impl->binary_version = parsed.version;
  impl->spec_revision = parsed.revision;

  // Geometry from the shapes; every expected variable is then checked against it.
  auto require = [&](std::string_view name) -> const Stored& {
    const Stored* v = resolve(parsed, name);
    if (!v) impl->fail("variable \"" + std::string(name) + "\" is missing");
    return *v;
  };
  auto need_rank = [&](std::string_view name, const Stored& v, std::size_t rank) {
    if (v.shape.size() != rank || element_count(v.shape) == 0)
      impl->fail("variable \"" + std::string(name) + "\" has shape " + shape_text(v.shape) + ", expected " +
                 std::to_string(rank) + " non-zero dimensions");
  };
  ModelDims& dims = impl->dims;
  {
    const Stored& conv1 = require("encoder/conv1/weight");
    need_rank("encoder/conv1/weight", conv1, 3);
    dims.d_model = conv1.shape[0];
    dims.n_mels = conv1.shape[1];
    const Stored& embeddings = require("decoder/embeddings/weight");
    need_rank("decoder/embeddings/weight", embeddings, 2);
    dims.vocab_size = embeddings.shape[0];
    const Stored& audio = require("encoder/position_encodings/encodings");
    need_rank("encoder/position_encodings/encodings", audio, 2);
    dims.audio_positions = audio.shape[0];
    const Stored& text = require("decoder/position_encodings/encodings");
    need_rank("decoder/position_encodings/encodings", text, 2);
    dims.text_positions = text.shape[0];
    auto heads = [&](const char* name) {
      const Stored& v = require(name);
      if (!v.shape.empty() || is_float(v.dtype)) impl->fail(std::string("variable \"") + name + "\" is not a whole number");
      const double h = scalar_value(v);
      if (h < 1 || static_cast<std::size_t>(h) > dims.d_model || dims.d_model % static_cast<std::size_t>(h) != 0)
        impl->fail(std::string("variable \"") + name + "\" is " + std::to_string(static_cast<long long>(h)) +
                   ", which does not divide the width " + std::to_string(dims.d_model));
      return static_cast<std::size_t>(h);
    };
    dims.heads = heads("encoder/num_heads");
    if (heads("decoder/num_heads") != dims.heads) impl->fail("the encoder and decoder have different head counts");
    dims.head_dim = dims.d_model / dims.heads;
    dims.encoder_layers = layer_count(parsed, "encoder/layer_");
    dims.decoder_layers = layer_count(parsed, "decoder/layer_");
    if (dims.encoder_layers == 0) impl->fail("has no encoder layers");
    if (dims.decoder_layers == 0) impl->fail("has no decoder layers");
    if (const Stored* act = resolve(parsed, "decoder/activation"); act && act->shape.empty())
      dims.activation = static_cast<int>(scalar_value(*act));
    if (dims.activation != 1 && dims.activation != 3)
      impl->fail("decoder activation code " + std::to_string(dims.activation) + " is not a GELU this program runs");
  }

  // name -> expected shape, for every tensor the network reads.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> expected;
  {
    const std::size_t d = dims.d_model;
    auto add = [&](std::string name, std::vector<std::size_t> shape) { expected.emplace_back(std::move(name), std::move(shape)); };
    auto linear = [&](const std::string& prefix, std::size_t out, std::size_t in) {
      add(prefix + "/weight", {out, in});
      add(prefix + "/bias", {out});
    };
    auto norm = [&](const std::string& prefix) {
      add(prefix + "/gamma", {d});
      add(prefix + "/beta", {d});
    };
    add("encoder/conv1/weight", {d, dims.n_mels, 3});
    add("encoder/conv1/bias", {d});
    add("encoder/conv2/weight", {d, d, 3});
    add("encoder/conv2/bias", {d});
    add("encoder/position_encodings/encodings", {dims.audio_positions, d});
    for (std::size_t i = 0; i < dims.encoder_layers; ++i) {
      const std::string p = "encoder/layer_" + std::to_string(i);
      norm(p + "/self_attention/layer_norm");
      linear(p + "/self_attention/linear_0", 3 * d, d);
      linear(p + "/self_attention/linear_1", d, d);
      norm(p + "/ffn/layer_norm");
      linear(p + "/ffn/linear_0", 4 * d, d);
      linear(p + "/ffn/linear_1", d, 4 * d);
    }
    norm("encoder/layer_norm");
    add("decoder/embeddings/weight", {dims.vocab_size, d});
    add("decoder/position_encodings/encodings", {dims.text_positions, d});
    for (std::size_t i = 0; i < dims.decoder_layers; ++i) {
      const std::string p = "decoder/layer_" + std::to_string(i);
      norm(p + "/self_attention/layer_norm");
      linear(p + "/self_attention/linear_0", 3 * d, d);
      linear(p + "/self_attention/linear_1", d, d);
      norm(p + "/attention/layer_norm");
      linear(p + "/attention/linear_0", d, d);
      linear(p + "/attention/linear_1", 2 * d, d);
      linear(p + "/attention/linear_2", d, d);
      norm(p + "/ffn/layer_norm");
      linear(p + "/ffn/linear_0", 4 * d, d);
      linear(p + "/ffn/linear_1", d, 4 * d);
    }
    norm("decoder/layer_norm");
    add("decoder/projection/weight", {dims.vocab_size, d});
  }

  // Check everything first, then convert each stored variable once (aliases share the result).
  std::map<std::string, std::vector<std::string>> names_of;  // stored variable -> names that reach it
  for (const auto& [name, shape] : expected) {
    std::string target;
    const Stored* v = resolve(parsed, name, &target);
    if (!v) impl->fail("variable \"" + name + "\" is missing");
    if (v->shape != shape)
      impl->fail("variable \"" + name + "\" has shape " + shape_text(v->shape) + ", expected " + shape_text(shape));
    const bool quantised_on_disk = v->dtype == DType::int8 && is_weight_name(name) && resolve(parsed, target + "_scale");
    if (!is_float(v->dtype) && !quantised_on_disk)
      impl->fail("variable \"" + name + "\" has type " + dtype_name(v->dtype) + ", expected a float type");
    if (quantised_on_disk) {
      const Stored* scale = resolve(parsed, target + "_scale");
      if (scale->dtype != DType::float32 || element_count(scale->shape) != shape[0])
        impl->fail("variable \"" + target + "_scale\" does not hold one float32 scale per row");
    }
    names_of[target].push_back(name);
  }

  // Attributes: every rank-0 variable, whatever its type.
  for (const auto& [name, v] : parsed.variables)
    if (v.shape.empty()) impl->attributes[name] = scalar_value(v);

  // Convert.
  std::vector<std::function<void()>> jobs;
  const bool int8 = options.compute_type == ComputeType::int8;
  for (const auto& [target, names] : names_of) {
    const Stored& v = parsed.variables.at(target);
    const std::size_t rows = v.shape[0], cols = element_count(v.shape) / rows;
    if (is_weight_name(names.front())) {
      Weight w;
      w.shape = v.shape;
      w.rows = rows;
      w.cols = cols;
      const Stored* disk_scale = v.dtype == DType::int8 ? resolve(parsed, target + "_scale") : nullptr;
      // Convolutions stay float32, as the runtime's convolution path takes float weights.
      if (int8 && !is_conv_weight(target)) {
        auto q = allocate<std::int8_t>(impl->arena, rows * cols, impl->memory_bytes);
        auto scale = allocate<float>(impl->arena, rows, impl->memory_bytes);
        w.q = q;
        w.scale = scale;
        jobs.push_back([&v, disk_scale, q, scale, rows, cols] {
          if (disk_scale) {
            std::memcpy(q.data(), v.data, rows * cols);
            std::memcpy(scale.data(), disk_scale->data, rows * 4);
            return;
          }
          std::vector<float> row(cols);
          for (std::size_t r = 0; r < rows; ++r) {
            to_float(v, r * cols, row);
            scale[r] = quantize_row(row, q.subspan(r * cols, cols));
          }
          release_pages(v.data, v.bytes);
        });
      } else {
        auto f = allocate<float>(impl->arena, rows * cols, impl->memory_bytes);
        w.f = f;
        jobs.push_back([&v, disk_scale, f, rows, cols] {
          if (disk_scale) {
            for (std::size_t r = 0; r < rows; ++r) {
              float s;
              std::memcpy(&s, disk_scale->data + r * 4, 4);
              for (std::size_t c = 0; c < cols; ++c)
                f[r * cols + c] = static_cast<float>(static_cast<std::int8_t>(v.data[r * cols + c])) / s;
            }
            return;
          }
          to_float(v, 0, f);
          release_pages(v.data, v.bytes);
        });
      }
      for (const std::string& name : names) impl->weights[name] = w;
    } else {
      Tensor t;
      t.shape = v.shape;
      auto f = allocate<float>(impl->arena, rows * cols, impl->memory_bytes);
      t.data = f;
      jobs.push_back([&v, f] {
        to_float(v, 0, f);
        release_pages(v.data, v.bytes);
      });
      for (const std::string& name : names) impl->tensors[name] = t;
    }
  }
  run_parallel(jobs);

  for (const auto& [name, v] : parsed.variables) impl->infos[name] = VariableInfo{name, v.dtype, v.shape, std::nullopt};
  for (const auto& [alias, target] : parsed.aliases)
    if (const Stored* v = resolve(parsed, target)) impl->infos[alias] = VariableInfo{alias, v->dtype, v->shape, target};

  // config.json
  {
    const fs::path path = model_dir / "config.json";
    const std::string file = path.string();
    const Json config = read_json_file(path);
    if (!config.is_object()) throw FormatError(file + ": is not a JSON object");
    ModelConfig& c = impl->config;
    c.suppress_ids = int_list(config, "suppress_ids", file);
    c.suppress_ids_begin = int_list(config, "suppress_ids_begin", file);
    c.lang_ids = int_list(config, "lang_ids", file);
    const auto vocab = static_cast<long long>(dims.vocab_size);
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
    if (config.contains("alignment_heads")) {
      const Json& heads = config.at("alignment_heads");
      if (!heads.is_array()) throw FormatError(file + ": alignment_heads is not a list");
      for (const Json& pair : heads) {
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
  }

  // preprocessor_config.json (absent from the older conversions: defaults apply).
  {
    const fs::path path = model_dir / "preprocessor_config.json";
    PreprocessorConfig& p = impl->preprocessor;
    std::error_code ec;
    if (fs::exists(path, ec)) {
      const std::string file = path.string();
      const Json config = read_json_file(path);
      if (!config.is_object()) throw FormatError(file + ": is not a JSON object");
      auto field = [&](const char* key, int& into) {
        if (!config.contains(key)) return;
        const Json& x = config.at(key);
        if (!x.is_number_integer() || x.get<long long>() <= 0 || x.get<long long>() > 10'000'000)
          throw FormatError(file + ": " + key + " is not a positive whole number");
        into = x.get<int>();
      };
      field("feature_size", p.feature_size);
      field("sampling_rate", p.sampling_rate);
      field("hop_length", p.hop_length);
      field("chunk_length", p.chunk_length);
      field("n_fft", p.n_fft);
      if (static_cast<std::size_t>(p.feature_size) != dims.n_mels)
        throw FormatError(file + ": feature_size " + std::to_string(p.feature_size) + " does not match the " +
                          std::to_string(dims.n_mels) + " mel bins of model.bin");
    } else {
      p.feature_size = static_cast<int>(dims.n_mels);
    }
  }

  return std::shared_ptr<const ModelFile>(new ModelFile(std::move(impl)));
}

ModelFile::ModelFile(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
ModelFile::~ModelFile() = default;

const fs::path& ModelFile::directory() const { return _impl->directory; }
ComputeType ModelFile::compute_type() const { return _impl->compute_type; }
const ModelDims& ModelFile::dims() const { return _impl->dims; }
const ModelConfig& ModelFile::config() const { return _impl->config; }
const PreprocessorConfig& ModelFile::preprocessor() const { return _impl->preprocessor; }
std::uint32_t ModelFile::binary_version() const { return _impl->binary_version; }
std::uint32_t ModelFile::spec_revision() const { return _impl->spec_revision; }
std::size_t ModelFile::memory_bytes() const { return _impl->memory_bytes; }

bool ModelFile::has(std::string_view name) const {
  return _impl->weights.contains(name) || _impl->tensors.contains(name) || _impl->attributes.contains(name) ||
         _impl->infos.contains(name);
}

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

double ModelFile::attribute(std::string_view name) const {
  auto it = _impl->attributes.find(name);
  if (it == _impl->attributes.end()) _impl->fail("has no attribute \"" + std::string(name) + "\"");
  return it->second;
}

std::optional<double> ModelFile::find_attribute(std::string_view name) const {
  auto it = _impl->attributes.find(name);
  if (it == _impl->attributes.end()) return std::nullopt;
  return it->second;
}

std::vector<VariableInfo> ModelFile::variables() const {
  std::vector<VariableInfo> out;
  for (const auto& [_, info] : _impl->infos) out.push_back(info);
  return out;
}

}  // namespace qvlf::asr
