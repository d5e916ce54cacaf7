#pragma once
// Reading NumPy .npy arrays (little-endian float32, C order) in tests.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace qvlf::testing {

struct NpyArray {
  std::vector<std::size_t> shape;
  std::vector<float> values;
};

// Parses a version 1-3 .npy image holding '<f4' data in C order; throws std::runtime_error otherwise.
NpyArray parse_npy(const std::string& bytes);
NpyArray read_npy(const std::filesystem::path& path);

}  // namespace qvlf::testing
