#pragma once
// model.bin, a converted model's one binary file (CTranslate2's format, versions 1 to 6): named variables with
// their element types, shapes and bytes, and aliases between names. This is the format alone; what a Whisper
// model must hold is the loader's to check.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace qvlf::asr {

// The codes model.bin uses for element types.
enum class DType : std::uint8_t { float32 = 0, int8 = 1, int16 = 2, int32 = 3, float16 = 4, bfloat16 = 5 };
std::size_t item_size(DType dtype);
const char* dtype_name(DType dtype);
bool is_float(DType dtype);

// One variable as the file stores it; `data` points into the mapped file.
struct StoredVariable {
  DType dtype = DType::float32;
  std::vector<std::size_t> shape;
  const std::byte* data = nullptr;
  std::size_t bytes = 0;

  std::size_t elements() const;
};

// "[384, 80, 3]", for messages.
std::string shape_text(const std::vector<std::size_t>& shape);

// Thread: immutable once opened; the variables' data stay valid as long as the ModelBin lives.
class ModelBin {
 public:
  // Maps and reads the whole file. Throws NotFoundError when it is missing and FormatError ("<file>: <what is
  // wrong>", naming the byte where it stops making sense) for a truncated, foreign or inconsistent file.
  explicit ModelBin(const std::filesystem::path& path);
  ~ModelBin();
  ModelBin(const ModelBin&) = delete;
  ModelBin& operator=(const ModelBin&) = delete;

  const std::string& path() const { return _path; }
  std::uint32_t version() const { return _version; }
  std::uint32_t revision() const { return _revision; }  // of the Whisper model layout; 0 before version 2
  const std::map<std::string, StoredVariable, std::less<>>& variables() const { return _variables; }
  const std::map<std::string, std::string, std::less<>>& aliases() const { return _aliases; }  // alias -> target

  // The variable a name finally stands for, following aliases; null when it names nothing. `target`, when given,
  // receives the stored variable's own name.
  const StoredVariable* resolve(std::string_view name, std::string* target = nullptr) const;
  // How many layers "{prefix}{i}/..." the variables and aliases hold: one more than the highest i.
  std::size_t layer_count(std::string_view prefix) const;

  // Throws FormatError("<file>: <what>").
  [[noreturn]] void fail(const std::string& what) const;

 private:
  class Mapping;
  class Cursor;
  void parse(Cursor& in);

  std::string _path;
  std::unique_ptr<Mapping> _map;
  std::uint32_t _version = 0;
  std::uint32_t _revision = 0;
  std::map<std::string, StoredVariable, std::less<>> _variables;
  std::map<std::string, std::string, std::less<>> _aliases;
};

}  // namespace qvlf::asr
