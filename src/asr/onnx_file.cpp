/*
 * Turns the bytes of an ONNX model into a map of float tensors by name and a flat list of operator
 * nodes, decoding the protobuf encoding by hand. A cursor walks the bytes and hands each nested
 * message out as a narrower window, so the reading functions mirror the nesting of model, graph,
 * node, attribute and tensor. They fill one shared result, into which subgraphs merge their nodes
 * and tensors too. Damage raises FormatError, so a caller gets a complete object or none. Lookups
 * afterwards search the stored results and do not touch the file bytes.
 */
#include "asr/onnx_file.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "base/errors.h"

namespace qvlf::asr {
namespace {

// Field numbers from onnx.proto.
constexpr std::uint64_t MODEL_GRAPH = 7;
constexpr std::uint64_t GRAPH_NODE = 1, GRAPH_INITIALIZER = 5;
constexpr std::uint64_t NODE_INPUT = 1, NODE_OUTPUT = 2, NODE_NAME = 3, NODE_OP_TYPE = 4, NODE_ATTRIBUTE = 5;
constexpr std::uint64_t ATTR_NAME = 1, ATTR_I = 3, ATTR_S = 4, ATTR_G = 6, ATTR_INTS = 8, ATTR_GRAPHS = 11;
constexpr std::uint64_t TENSOR_DIMS = 1, TENSOR_DATA_TYPE = 2, TENSOR_FLOAT_DATA = 4, TENSOR_NAME = 8,
                        TENSOR_RAW_DATA = 9, TENSOR_DATA_LOCATION = 14;
constexpr std::uint64_t DATA_TYPE_FLOAT = 1;
constexpr std::uint64_t LOCATION_EXTERNAL = 1;
// If nodes nest a few levels deep; a file nesting deeper than this is hostile, not a model.
constexpr int MAX_GRAPH_DEPTH = 32;

// ONNX stores numbers little-endian whatever the machine.
std::uint32_t little_endian_u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// Unscoped and 64 bits wide so that the low bits of a key compare with these names without a cast.
enum Wire : std::uint64_t { VARINT = 0, FIXED64 = 1, BYTES = 2, FIXED32 = 5 };

// One protobuf message: a window of the file's bytes. Positions in errors count from the start of the file.
class Message {
 public:
  Message(std::string_view whole, std::size_t begin, std::size_t end, const std::string& source)
      : _whole(whole), _pos(begin), _end(end), _source(source) {}

  bool done() const { return _pos >= _end; }

  // Reads the next key; false at the end of the message.
  bool next(std::uint64_t& field, std::uint64_t& wire) {
    if (done()) return false;
    // A key packs the field number above three encoding bits: 58 gives field 58 >> 3 = 7 and wire
    // 58 & 7 = 2, a length-delimited graph.
    const std::uint64_t key = varint();
    field = key >> 3;
    wire = key & 7;
    if (field == 0) fail("a field numbered 0");
    return true;
  }

  // Seven bits per byte, lowest group first, with the high bit meaning that more follow. Bytes
  // 0xAC 0x02 give 44 + (2 << 7) = 300. The shift runs 0, 7, ... 63, which allows ten bytes.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (_pos >= _end) fail("a number cut short");
      const auto byte = static_cast<unsigned char>(_whole[_pos++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    fail("a number longer than ten bytes");
  }

  // A length-delimited field as a sub-message window.
  Message bytes() {
    const std::uint64_t length = varint();
    // Compares with what remains instead of adding to _pos, since a huge length could wrap the sum
    // around and pass. This keeps _pos <= _end, which the unsigned subtractions here and in
    // fixed32 and skip rely on.
    if (length > _end - _pos) fail("a field longer than its message");
    const std::size_t begin = _pos;
    // The parent steps over the whole payload at once, so it stays in place however much of the
    // returned window is read.
    _pos += static_cast<std::size_t>(length);
    return Message(_whole, begin, _pos, _source);
  }

  // The unread rest of the window, hence the full payload on a window fresh from bytes(). It
  // points into the file's bytes and copies nothing.
  std::string_view view() const { return _whole.substr(_pos, _end - _pos); }
  std::string text() { Message m = bytes(); return std::string(m.view()); }

  std::uint32_t fixed32() {
    if (_end - _pos < 4) fail("a value cut short");
    const std::uint32_t v = little_endian_u32(_whole.data() + _pos);
    _pos += 4;
    return v;
  }

  // Steps over the value of a field the reader has no use for. It must move exactly past the
  // value, or the next key would be read from the middle of it.
  void skip(std::uint64_t wire) {
    switch (wire) {
      case VARINT: varint(); return;
      case FIXED64:
        if (_end - _pos < 8) fail("a value cut short");
        _pos += 8;
        return;
      case BYTES: bytes(); return;
      case FIXED32: fixed32(); return;
      default: fail("an unknown field encoding " + std::to_string(wire));
    }
  }

  // Call before reading the value: the encoding decides how many bytes the value takes.
  void expect(std::uint64_t wire, std::uint64_t want) {
    if (wire != want) fail("a field with the wrong encoding");
  }

  // Repeated integers, packed or one per key.
  void ints(std::uint64_t wire, std::vector<std::int64_t>& out) {
    if (wire == VARINT) {
      out.push_back(static_cast<std::int64_t>(varint()));
    } else if (wire == BYTES) {
      // Appends to what is there, so a list split over several keys, packed or not, ends up whole
      // and in order.
      Message packed = bytes();
      while (!packed.done()) out.push_back(static_cast<std::int64_t>(packed.varint()));
    } else {
      fail("a list of numbers with the wrong encoding");
    }
  }

  // Being noreturn, it lets varint end in a call to it without a return value.
  [[noreturn]] void fail(const std::string& what) const {
    throw FormatError("The ONNX file " + _source + " is damaged: " + what + " at byte " + std::to_string(_pos) + ".");
  }

 private:
  std::string_view _whole;
  std::size_t _pos;
  std::size_t _end;
  // A reference, so the string given to parse must outlive the windows; they exist only while
  // parse runs.
  const std::string& _source;
};

struct Parsed {
  std::map<std::string, OnnxTensor> tensors;
  std::vector<OnnxNode> nodes;
};

// Declared early because the readers recurse: a graph reads nodes, a node its attributes, and an
// attribute may hold graphs again.
void read_graph(Message graph, Parsed& out, int depth);

// Collects the fields first and judges them after the loop, because they may arrive in any order,
// the type or shape after the data.
void read_tensor(Message m, Parsed& out) {
  OnnxTensor tensor;
  std::string name;
  std::uint64_t data_type = 0, location = 0;
  std::string_view raw;
  bool has_raw = false;
  std::vector<float> floats;
  std::uint64_t field, wire;
  while (m.next(field, wire)) {
    if (field == TENSOR_DIMS) {
      m.ints(wire, tensor.dims);
    } else if (field == TENSOR_DATA_TYPE) {
      m.expect(wire, VARINT);
      data_type = m.varint();
    } else if (field == TENSOR_FLOAT_DATA) {
      if (wire == FIXED32) {
        floats.push_back(std::bit_cast<float>(m.fixed32()));
      } else {
        m.expect(wire, BYTES);
        // A packed payload that is not a multiple of four bytes fails in fixed32 on its last,
        // short value.
        Message packed = m.bytes();
        while (!packed.done()) floats.push_back(std::bit_cast<float>(packed.fixed32()));
      }
    } else if (field == TENSOR_NAME) {
      m.expect(wire, BYTES);
      name = m.text();
    } else if (field == TENSOR_RAW_DATA) {
      m.expect(wire, BYTES);
      raw = m.bytes().view();
      has_raw = true;
    } else if (field == TENSOR_DATA_LOCATION) {
      m.expect(wire, VARINT);
      location = m.varint();
    } else {
      m.skip(wire);
    }
  }
  // Tensors of other types are left out without an error, even when their data lies in another
  // file.
  if (data_type != DATA_TYPE_FLOAT) return;
  if (location == LOCATION_EXTERNAL) m.fail("tensor " + name + " kept in another file");
  std::uint64_t count = 1;
  // Dividing the 2^40 limit by d tests the product before it is formed, so neither count nor count
  // * 4 can overflow. No dimensions leave count at 1, a scalar; a zero dimension makes it 0. Shape
  // [80, 384] gives 30720 values, thus 122880 raw bytes.
  for (const std::int64_t d : tensor.dims) {
    if (d < 0 || (d > 0 && count > (std::uint64_t{1} << 40) / static_cast<std::uint64_t>(d)))
      m.fail("tensor " + name + " with an impossible shape");
    count *= static_cast<std::uint64_t>(d);
  }
  // Raw bytes win if both forms are present. They are copied into values, as the view dies with
  // the file's bytes.
  if (has_raw) {
    if (raw.size() != count * 4) m.fail("tensor " + name + " whose data does not match its shape");
    tensor.values.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < tensor.values.size(); ++i) {
      tensor.values[i] = std::bit_cast<float>(little_endian_u32(raw.data() + 4 * i));
    }
  } else {
    if (floats.size() != count) m.fail("tensor " + name + " whose data does not match its shape");
    tensor.values = std::move(floats);
  }
  // Graphs at all depths share this map, so a later tensor replaces an earlier one of the same
  // name.
  out.tensors.insert_or_assign(std::move(name), std::move(tensor));
}

void read_attribute(Message m, OnnxNode& node, Parsed& out, int depth) {
  std::string name;
  std::vector<std::int64_t> ints;
  std::optional<std::string> text;
  std::uint64_t field, wire;
  while (m.next(field, wire)) {
    if (field == ATTR_NAME) {
      m.expect(wire, BYTES);
      name = m.text();
    } else if (field == ATTR_I || field == ATTR_INTS) {
      // A single integer and a list land in the same vector, so a lone value reads back as a list
      // of one.
      m.ints(wire, ints);
    } else if (field == ATTR_S) {
      m.expect(wire, BYTES);
      text = m.text();
    } else if (field == ATTR_G || field == ATTR_GRAPHS) {
      m.expect(wire, BYTES);
      read_graph(m.bytes(), out, depth + 1);
    } else {
      m.skip(wire);
    }
  }
  // Stored only now because the name may follow the value. An empty list leaves no entry, while an
  // empty string does, since text then holds a value.
  if (!ints.empty()) node.ints[name] = std::move(ints);
  if (text) node.strings[name] = std::move(*text);
}

void read_node(Message m, Parsed& out, int depth) {
  OnnxNode node;
  std::uint64_t field, wire;
  while (m.next(field, wire)) {
    if (field == NODE_INPUT || field == NODE_OUTPUT || field == NODE_NAME || field == NODE_OP_TYPE) {
      m.expect(wire, BYTES);
      std::string text = m.text();
      if (field == NODE_INPUT) node.inputs.push_back(std::move(text));
      else if (field == NODE_OUTPUT) node.outputs.push_back(std::move(text));
      else if (field == NODE_NAME) node.name = std::move(text);
      else node.op_type = std::move(text);
    } else if (field == NODE_ATTRIBUTE) {
      m.expect(wire, BYTES);
      read_attribute(m.bytes(), node, out, depth);
    } else {
      m.skip(wire);
    }
  }
  // A subgraph's nodes were added while reading the attributes; the node itself follows them.
  out.nodes.push_back(std::move(node));
}

void read_graph(Message m, Parsed& out, int depth) {
  // The main graph has depth 0 and each subgraph one more than the graph around it, so depth 33 is
  // the first refused. The limit bounds the recursion and with it the stack.
  if (depth > MAX_GRAPH_DEPTH) m.fail("graphs nested too deeply");
  std::uint64_t field, wire;
  while (m.next(field, wire)) {
    if (field == GRAPH_NODE) {
      m.expect(wire, BYTES);
      read_node(m.bytes(), out, depth);
    } else if (field == GRAPH_INITIALIZER) {
      m.expect(wire, BYTES);
      read_tensor(m.bytes(), out);
    } else {
      m.skip(wire);
    }
  }
}

std::string shape_text(const std::vector<std::int64_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

}  // namespace

OnnxFile OnnxFile::parse(std::string_view bytes, const std::string& source) {
  Parsed parsed;
  Message model(bytes, 0, bytes.size(), source);
  bool has_graph = false;
  std::uint64_t field, wire;
  while (model.next(field, wire)) {
    if (field == MODEL_GRAPH) {
      model.expect(wire, BYTES);
      // Should the graph field occur more than once, the contents add up in the same result.
      read_graph(model.bytes(), parsed, 0);
      has_graph = true;
    } else {
      model.skip(wire);
    }
  }
  if (!has_graph) throw FormatError("The ONNX file " + source + " is damaged: it holds no graph.");
  OnnxFile file;
  file._source = source;
  file._tensors = std::move(parsed.tensors);
  file._nodes = std::move(parsed.nodes);
  return file;
}

OnnxFile OnnxFile::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw NotFoundError("The ONNX file is missing: " + path.string());
  // Holds the whole file until parse returns; the result owns copies of what it keeps.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FormatError("The ONNX file " + path.string() + " could not be read.");
  return parse(bytes, path.string());
}

// The shape must match exactly, order and number of dimensions included. The reference points into
// this object and is valid no longer than it.
const OnnxTensor& OnnxFile::tensor(const std::string& name, const std::vector<std::int64_t>& dims) const {
  const auto it = _tensors.find(name);
  if (it == _tensors.end())
    throw FormatError("The ONNX file " + _source + " is damaged: it has no float tensor " + name + ".");
  if (it->second.dims != dims)
    throw FormatError("The ONNX file " + _source + " is damaged: tensor " + name + " has shape " +
                      shape_text(it->second.dims) + " instead of " + shape_text(dims) + ".");
  return it->second;
}

// The first match in stored order, where nodes of a subgraph come before the node that holds it;
// nullptr if none matches. The input may stand at any position of the node's inputs.
const OnnxNode* OnnxFile::node_reading(const std::string& op_type, const std::string& input) const {
  for (const OnnxNode& node : _nodes)
    if (node.op_type == op_type && std::find(node.inputs.begin(), node.inputs.end(), input) != node.inputs.end())
      return &node;
  return nullptr;
}

}  // namespace qvlf::asr
