#include "asr/weight_conversion.h"

#include <unistd.h>
#include <sys/mman.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "asr/cpu_probe.h"
#include "asr/int8_rule.h"

namespace qvlf::asr {
namespace {

// How much of a variable is converted before its file pages are handed back.
constexpr std::size_t RELEASE_STRETCH = 4u << 20;

// Hands the file pages under a converted variable back to the system: the converted copy is what stays in memory,
// so the mapping need not hold the file resident as well. Pages shared with a neighbour fault back in if read.
void release_pages(const std::byte* data, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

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
}  // namespace

void to_float(const StoredVariable& v, std::size_t from, std::span<float> out) {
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

double scalar_value(const StoredVariable& v) {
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

void convert_to_int8(const StoredVariable& v, const StoredVariable* disk_scale, std::size_t rows, std::size_t cols,
                     std::span<std::int8_t> q, std::span<float> scale) {
  if (disk_scale) {
    std::memcpy(q.data(), v.data, rows * cols);
    std::memcpy(scale.data(), disk_scale->data, rows * 4);
    return;
  }
  std::vector<float> row(cols);
  const std::size_t row_bytes = cols * item_size(v.dtype);
  std::size_t released = 0;  // bytes of the variable already handed back
  for (std::size_t r = 0; r < rows; ++r) {
    to_float(v, r * cols, row);
    scale[r] = quantize_row(row, q.subspan(r * cols, cols));
    // A stretch at a time, so a large variable (the embeddings: 133 MB in float16 for large-v3) never sits
    // resident whole beside its converted rows.
    if (const std::size_t done = (r + 1) * row_bytes; done - released >= RELEASE_STRETCH) {
      release_pages(v.data + released, done - released);
      released = done;
    }
  }
  release_pages(v.data + released, v.bytes - released);
}

void convert_to_float(const StoredVariable& v, const StoredVariable* disk_scale, std::size_t rows, std::size_t cols,
                      std::span<float> out) {
  if (disk_scale) {
    for (std::size_t r = 0; r < rows; ++r) {
      float s;
      std::memcpy(&s, disk_scale->data + r * 4, 4);
      for (std::size_t c = 0; c < cols; ++c)
        out[r * cols + c] = static_cast<float>(static_cast<std::int8_t>(v.data[r * cols + c])) / s;
    }
    return;
  }
  const std::size_t elements = rows * cols;
  const std::size_t stretch = std::max<std::size_t>(1, RELEASE_STRETCH / item_size(v.dtype));
  for (std::size_t from = 0; from < elements; from += stretch) {
    const std::size_t count = std::min(stretch, elements - from);
    to_float(v, from, out.subspan(from, count));
    release_pages(v.data + from * item_size(v.dtype), count * item_size(v.dtype));
  }
}

}  // namespace qvlf::asr
