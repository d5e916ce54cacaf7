/*
 * Maps a model.bin into memory and parses it in one forward pass into two tables, one of named
 * variables and one of aliases. The constructor makes the mapping first and then runs a cursor
 * over it; a variable's data pointer refers into that mapping, so tensor bytes are not copied and
 * live no longer than the ModelBin. Lengths and sizes claimed by the file are checked against the
 * bytes that remain before they are used, and the first inconsistency ends the parse with a
 * FormatError. Later lookups follow aliases to a stored variable, and layers are counted from the
 * names alone.
 */
#include "asr/model_bin.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qvlf::asr {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t NEWEST_BINARY_VERSION = 6;
constexpr std::uint32_t NEWEST_WHISPER_REVISION = 3;
// The rank is a single byte in the file, so a damaged one could claim up to 255 dimensions; this
// bounds the shape loop.
constexpr std::size_t MAX_RANK = 8;

}  // namespace

// A read-only private mapping of a whole file; unmapped when the last user lets go.
class ModelBin::Mapping {
 public:
  // The descriptor is closed on every path after a successful open, since a mapping stays valid
  // without it. An empty file is left unmapped because mmap refuses a length of zero; size() is
  // then 0 and the cursor's first read reports the truncation.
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
      // close() may overwrite errno, so the reason for a failed mmap is saved before it.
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
  // A copy would unmap the same pages a second time.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const std::byte* data() const { return _data; }
  std::size_t size() const { return _size; }

 private:
  const std::byte* _data = nullptr;
  std::size_t _size = 0;
};

// Bounds-checked little-endian cursor over model.bin; every failure names the file, the byte and the context.
class ModelBin::Cursor {
 public:
  Cursor(const std::string& path, const Mapping& map) : _path(path), _data(map.data()), _size(map.size()) {}

  [[noreturn]] void fail(const std::string& what) const { throw FormatError(_path + ": " + what); }

  void need(std::size_t n, const std::string& context) const {
    // Compared with what is left rather than as _pos + n, which could wrap for a huge n. The
    // subtraction cannot wrap, because _pos only advances after this check and so never passes
    // _size.
    if (n > _size - _pos)
      fail("the file ends at byte " + std::to_string(_size) + " while reading " + context +
           " (the file is truncated or is not a model)");
  }
  template <class T>
  T read(const std::string& context) {
    need(sizeof(T), context);
    T value{};
    // Copied bytewise because the file packs its values after strings of any length, so a
    // four-byte value may start at an odd offset.
    std::memcpy(&value, _data + _pos, sizeof(T));
    static_assert(std::endian::native == std::endian::little, "model.bin is little-endian");
    _pos += sizeof(T);
    return value;
  }
  std::string read_string(const std::string& context) {
    // The stored length counts the closing zero byte: "abc" is stored with length 4 and returned
    // as 3 characters. A length of 0 therefore cannot be valid, and the message points back 2
    // bytes to the length field itself.
    const auto length = read<std::uint16_t>(context);
    if (length == 0) fail("empty string at byte " + std::to_string(_pos - 2) + " while reading " + context);
    need(length, context);
    const auto* p = reinterpret_cast<const char*>(_data + _pos);
    if (p[length - 1] != '\0') fail("unterminated string at byte " + std::to_string(_pos) + " while reading " + context);
    _pos += length;
    return std::string(p, length - 1);
  }
  // Steps over n bytes and returns a pointer into the mapping, which is valid only as long as the
  // mapping and carries no promise of alignment.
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

bool is_float(DType t) { return t == DType::float32 || t == DType::float16 || t == DType::bfloat16; }

// An empty shape is a scalar and gives 1; a zero in any dimension gives 0.
std::size_t StoredVariable::elements() const {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  return n;
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

ModelBin::ModelBin(const fs::path& path) : _path(path.string()), _map(std::make_unique<Mapping>(path)) {
  Cursor cursor(_path, *_map);
  parse(cursor);
}

// Defined here because the unique_ptr needs the complete Mapping to delete it, and the header only
// declares that class.
ModelBin::~ModelBin() = default;

void ModelBin::fail(const std::string& what) const { throw FormatError(_path + ": " + what); }

// Fields are read strictly in file order, since each one's position follows from the lengths
// before it. The version decides which exist: the kind and revision from 2, aliases from 3,
// explicit type codes from 4.
void ModelBin::parse(Cursor& in) {
  _version = in.read<std::uint32_t>("the format version");
  if (_version < 1 || _version > NEWEST_BINARY_VERSION)
    in.fail("format version " + std::to_string(_version) + " is not one this program reads (1 to " +
            std::to_string(NEWEST_BINARY_VERSION) + "); it may not be a model file");
  // Version 1 stores no kind, so this default stands and the check below refuses the file as not
  // Whisper.
  std::string model_kind = "TransformerSpec";
  if (_version >= 2) {
    model_kind = in.read_string("the model kind");
    _revision = in.read<std::uint32_t>("the model revision");
  }
  if (model_kind != "WhisperSpec") in.fail("holds a " + model_kind + " model, not a Whisper model");
  if (_revision > NEWEST_WHISPER_REVISION)
    in.fail("Whisper revision " + std::to_string(_revision) + " is newer than this program reads (up to " +
            std::to_string(NEWEST_WHISPER_REVISION) + ")");

  const auto count = in.read<std::uint32_t>("the number of variables");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string where = "variable " + std::to_string(i + 1) + " of " + std::to_string(count);
    std::string name = in.read_string("the name of " + where);
    const std::string context = "variable \"" + name + "\"";
    const auto rank = in.read<std::uint8_t>("the rank of " + context);
    if (rank > MAX_RANK) in.fail(context + " has rank " + std::to_string(rank) + ", more than any model uses");
    StoredVariable v;
    std::size_t elements = 1;
    for (std::uint8_t r = 0; r < rank; ++r) {
      const auto dim = in.read<std::uint32_t>("the shape of " + context);
      v.shape.push_back(dim);
      // Dividing the limit keeps the test itself from overflowing: 65536 by 65536 is refused
      // because 4294967295 / 65536 is 65535. A zero dimension skips the division and makes the
      // count 0.
      if (dim != 0 && elements > std::numeric_limits<std::uint32_t>::max() / dim)
        in.fail(context + " has a shape too large for the format");
      elements *= dim;
    }
    std::size_t bytes;
    if (_version >= 4) {
      const auto code = in.read<std::uint8_t>("the type of " + context);
      if (code > static_cast<std::uint8_t>(DType::bfloat16))
        in.fail(context + " has unknown type code " + std::to_string(code));
      v.dtype = static_cast<DType>(code);
      bytes = in.read<std::uint32_t>("the size of " + context);
      // The size repeats what shape and type already say, so a mismatch means the file is damaged
      // or the reading has lost its place; going on would misread every later field.
      if (bytes != elements * item_size(v.dtype))
        in.fail(context + " claims " + std::to_string(bytes) + " bytes, but shape " + shape_text(v.shape) + " of " +
                dtype_name(v.dtype) + " needs " + std::to_string(elements * item_size(v.dtype)));
    } else {
      // Before version 4 the type follows from the item width alone, so two-byte items are always
      // taken as int16, and the stored size counts elements instead of bytes.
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
    // The name may be moved from even when the insertion fails, so the message uses context, which
    // was built earlier.
    if (!_variables.emplace(std::move(name), std::move(v)).second) in.fail(context + " appears twice");
  }
  if (_version >= 3) {
    const auto aliases = in.read<std::uint32_t>("the number of aliases");
    for (std::uint32_t i = 0; i < aliases; ++i) {
      std::string alias = in.read_string("the name of alias " + std::to_string(i + 1));
      std::string target = in.read_string("the target of alias \"" + alias + "\"");
      // Keeping the two sets of names apart means resolve() can search the variables first without
      // hiding an alias. A repeated alias keeps its last target, and whether a target exists is
      // not checked here.
      if (_variables.contains(alias)) in.fail("alias \"" + alias + "\" has the name of a variable");
      _aliases[std::move(alias)] = std::move(target);
    }
  }
  if (!in.at_end())
    in.fail("has " + std::to_string(in.position()) + " bytes of model followed by unexpected extra bytes");
}


// Takes one alias per turn. The bound ends chains that circle back on themselves: a variable up to
// 8 aliases away is found, anything further gives null, and `target` is then left untouched.
const StoredVariable* ModelBin::resolve(std::string_view name, std::string* target) const {
  std::string current(name);
  for (int hops = 0; hops <= 8; ++hops) {
    if (auto v = _variables.find(current); v != _variables.end()) {
      if (target) *target = current;
      return &v->second;
    }
    auto a = _aliases.find(current);
    if (a == _aliases.end()) return nullptr;
    current = a->second;
  }
  return nullptr;
}

// Works from the highest index, not from a tally, so gaps do not lower the result. With the prefix
// "layer_", the name "layer_11/x" gives 12, while "layer_11" without a slash is ignored.
std::size_t ModelBin::layer_count(std::string_view prefix) const {
  std::size_t count = 0;
  auto scan = [&](const std::string& name) {
    if (!name.starts_with(prefix)) return;
    std::size_t i = prefix.size(), n = 0;
    bool digits = false;
    // The limit on n keeps it from overflowing; if digits still follow, one of them stands where
    // the slash must be and the name is ignored.
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && n < 100000) {
      n = n * 10 + static_cast<std::size_t>(name[i++] - '0');
      digits = true;
    }
    if (digits && i < name.size() && name[i] == '/') count = std::max(count, n + 1);
  };
  for (const auto& [name, _] : _variables) scan(name);
  // Aliases count as well, because a layer's names may exist only as aliases of variables stored
  // elsewhere.
  for (const auto& [name, _] : _aliases) scan(name);
  return count;
}

}  // namespace qvlf::asr
