#include "asr/int8_rule.h"

#include <algorithm>
#include <cmath>

namespace qvlf::asr {

namespace {

// Runs over every activation row of every int8 product, so it also gets AVX2 and AVX-512 copies picked at load
// time (the build targets baseline x86-64).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QVLF_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QVLF_VECTOR_CLONES
#endif

QVLF_VECTOR_CLONES
float quantize(const float* x, std::size_t k, std::int8_t* q) {
  // max|x| over 16 independent lanes: the compiler will not vectorise a float max reduction by itself.
  constexpr std::size_t LANES = 16;
  float lanes[LANES] = {};
  std::size_t j = 0;
  for (; j + LANES <= k; j += LANES)
    for (std::size_t l = 0; l < LANES; ++l) {
      const float v = std::fabs(x[j + l]);
      lanes[l] = lanes[l] > v ? lanes[l] : v;
    }
  float amax = 0.0f;
  for (float l : lanes) amax = amax > l ? amax : l;
  for (; j < k; ++j) amax = std::max(amax, std::fabs(x[j]));
  const float scale = amax > 0.0f ? 127.0f / amax : 1.0f;
  // Adding and removing 1.5 * 2^23 rounds half to even in any vector width, where nearbyint would be a libm call.
  constexpr float ROUND = 12582912.0f;
#pragma omp simd
  for (std::size_t e = 0; e < k; ++e) {
    // std::max(-127, .) then std::min(127, .), written as selects the vectoriser turns into blends.
    float v = x[e] * scale;
    v = -127.0f < v ? v : -127.0f;
    v = v < 127.0f ? v : 127.0f;
    q[e] = std::int8_t(int((v + ROUND) - ROUND));
  }
  return scale;
}

}  // namespace

float quantize_row(std::span<const float> row, std::span<std::int8_t> out) {
  return quantize(row.data(), row.size(), out.data());
}

}  // namespace qvlf::asr
