#pragma once
// The parts of an ONNX model file that a hand-written network needs: its float initializers by name and the
// integer and text attributes of its nodes, subgraphs of If and Loop nodes included. Nothing is evaluated.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qvlf::asr {

struct OnnxTensor {
  std::vector<std::int64_t> dims;
  std::vector<float> values;  // row-major
};

struct OnnxNode {
  std::string op_type;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::map<std::string, std::vector<std::int64_t>> ints;  // INT and INTS attributes
  std::map<std::string, std::string> strings;             // STRING attributes
};

class OnnxFile {  // Thread: immutable after load; share freely.
 public:
  // Throws NotFoundError for a missing file and FormatError (naming the file and what is wrong) for a damaged one.
  static OnnxFile load(const std::filesystem::path& path);
  // `source` names the bytes in error messages.
  static OnnxFile parse(std::string_view bytes, const std::string& source);

  // The float initializer of that name with exactly these dims; throws FormatError naming the file otherwise.
  const OnnxTensor& tensor(const std::string& name, const std::vector<std::int64_t>& dims) const;
  // The first node of this type that reads `input`, or nullptr.
  const OnnxNode* node_reading(const std::string& op_type, const std::string& input) const;
  const std::string& source() const { return _source; }

 private:
  std::string _source;
  std::map<std::string, OnnxTensor> _tensors;  // float initializers only
  std::vector<OnnxNode> _nodes;                // every graph, depth first
};

}  // namespace qvlf::asr
