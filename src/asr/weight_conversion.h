#pragma once
// Stored model variables turned into what the network computes with: float32 values, or int8 rows with one
// float32 scale each (w = q / scale) under the runtime's one int8 rule. Whatever the file holds (float32, float16,
// bfloat16, or int8 rows with their scales), the result for a given compute type is the same kind of buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "asr/model_bin.h"

namespace qvlf::asr {

// The element of a float16 bit pattern as float32 (exact).
float half_to_float(std::uint16_t bits);
std::uint16_t float_to_half(float value);  // round to nearest even

// Elements [from, from + out.size()) of a stored float variable as float32.
void to_float(const StoredVariable& v, std::size_t from, std::span<float> out);
// A rank-0 variable of any type as a number.
double scalar_value(const StoredVariable& v);

// A [rows, cols] weight as int8 rows and their scales; `disk_scale` is the file's own "<name>_scale" when the
// file already holds the weight as int8 (then copied as it is).
void convert_to_int8(const StoredVariable& v, const StoredVariable* disk_scale, std::size_t rows, std::size_t cols,
                     std::span<std::int8_t> q, std::span<float> scale);
// Any float variable, or an int8 weight with its disk scales, as float32.
void convert_to_float(const StoredVariable& v, const StoredVariable* disk_scale, std::size_t rows, std::size_t cols,
                      std::span<float> out);

}  // namespace qvlf::asr
