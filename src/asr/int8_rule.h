#pragma once
// The one int8 rule of the runtime, for the weights the loader converts and the activations the network
// quantises before every int8 product: per row, scale = 127 / max|x| (1 for a row of zeros), q = round(x * scale)
// with halves to even, so x ~ q / scale.
#include <cstdint>
#include <span>

namespace qvlf::asr {

// One row quantised; returns its scale. out holds at least row.size() values.
float quantize_row(std::span<const float> row, std::span<std::int8_t> out);

}  // namespace qvlf::asr
