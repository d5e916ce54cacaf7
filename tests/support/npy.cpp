/*
 * Turns the bytes of a .npy file into a shape and a flat vector of floats. The version byte
 * decides where the header text starts and how long it is; the header then gives the element type,
 * the order and the shape, and the bytes behind it are copied unchanged.
 */
#include "support/npy.h"

#include <cstring>
#include <regex>
#include <stdexcept>

#include "support/temp_dir.h"

namespace qvlf::testing {

NpyArray parse_npy(const std::string& bytes) {
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) throw std::runtime_error("not an .npy image");
  const int major = static_cast<unsigned char>(bytes[6]);
  std::size_t header_len = 0, header_at = 0;
  if (major == 1) {
    // Version 1 keeps the length in two bytes, low byte first: 0x76 0x00 is 118, which puts the
    // data at byte 128.
    header_len = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    header_at = 10;
  } else {
    for (int i = 3; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(bytes[8 + i]);
    header_at = 12;
  }
  const std::string header = bytes.substr(header_at, header_len);
  if (header.find("'descr': '<f4'") == std::string::npos) throw std::runtime_error("not little-endian float32");
  if (header.find("'fortran_order': False") == std::string::npos) throw std::runtime_error("not C order");
  std::smatch m;
  if (!std::regex_search(header, m, std::regex(R"('shape': \(([^)]*)\))"))) throw std::runtime_error("no shape");
  NpyArray array;
  // Starting at 1 gives the empty shape "()" one value; "(3, 4)" gives 12 values and 48 bytes.
  std::size_t count = 1;
  const std::string dims = m[1];
  const std::regex number(R"(\d+)");
  for (std::sregex_iterator it(dims.begin(), dims.end(), number), end; it != end; ++it) {
    array.shape.push_back(std::stoul(it->str()));
    count *= array.shape.back();
  }
  const std::size_t data_at = header_at + header_len;
  if (bytes.size() - data_at != count * 4) throw std::runtime_error("data size does not match the shape");
  array.values.resize(count);
  std::memcpy(array.values.data(), bytes.data() + data_at, count * 4);
  return array;
}

NpyArray read_npy(const std::filesystem::path& path) { return parse_npy(read_file(path)); }

}  // namespace qvlf::testing
