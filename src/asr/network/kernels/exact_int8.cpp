// The exact int8 product for CPUs without VNNI. There oneDNN multiplies with vpmaddubsw, whose pairs of
// unsigned-by-signed byte products saturate at 16 bits (the signed rows run shifted to unsigned), so its int8
// results can be off by thousands. Here both sides widen to 16 bits first and vpmaddwd sums the pairs in 32 bits:
// every product and sum is exact, as integers must be.
#include "asr/network/kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "asr/cpu_probe.h"

namespace qvlf::asr::kernels {
namespace {

// A block of MI rows of A against NJ rows of B, 16 elements of k at a time, then the ragged end one by one.
template <int MI, int NJ, class Dot16>
void exact_block(int i0, int j0, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c, int ldc,
                 const Dot16& dot16) {
  std::int32_t sums[MI][NJ];
  const int whole = k / 16 * 16;
  dot16.template run<MI, NJ>(a + std::size_t(i0) * k, b + std::size_t(j0) * k, k, whole, sums);
  for (int r = 0; r < MI; ++r)
    for (int s = 0; s < NJ; ++s) {
      std::int32_t sum = sums[r][s];
      const std::int8_t* x = a + std::size_t(i0 + r) * k;
      const std::int8_t* w = b + std::size_t(j0 + s) * k;
      for (int e = whole; e < k; ++e) sum += std::int32_t(x[e]) * std::int32_t(w[e]);
      c[std::size_t(i0 + r) * ldc + j0 + s] = sum;
    }
}

struct PlainDot {
  template <int MI, int NJ>
  void run(const std::int8_t* a, const std::int8_t* b, int k, int whole, std::int32_t (&sums)[MI][NJ]) const {
    for (int r = 0; r < MI; ++r)
      for (int s = 0; s < NJ; ++s) {
        std::int32_t sum = 0;
        const std::int8_t* x = a + std::size_t(r) * k;
        const std::int8_t* w = b + std::size_t(s) * k;
        for (int e = 0; e < whole; ++e) sum += std::int32_t(x[e]) * std::int32_t(w[e]);
        sums[r][s] = sum;
      }
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define QVLF_AVX2 __attribute__((target("avx2")))

struct Avx2Dot {
  template <int MI, int NJ>
  QVLF_AVX2 void run(const std::int8_t* a, const std::int8_t* b, int k, int whole,
                     std::int32_t (&sums)[MI][NJ]) const {
    __m256i acc[MI][NJ];
    for (int r = 0; r < MI; ++r)
      for (int s = 0; s < NJ; ++s) acc[r][s] = _mm256_setzero_si256();
    for (int e = 0; e < whole; e += 16) {
      __m256i w[NJ];
      for (int s = 0; s < NJ; ++s)
        w[s] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + std::size_t(s) * k + e)));
      for (int r = 0; r < MI; ++r) {
        const __m256i x =
            _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + std::size_t(r) * k + e)));
        for (int s = 0; s < NJ; ++s) acc[r][s] = _mm256_add_epi32(acc[r][s], _mm256_madd_epi16(x, w[s]));
      }
    }
    for (int r = 0; r < MI; ++r)
      for (int s = 0; s < NJ; ++s) {
        const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(acc[r][s]), _mm256_extracti128_si256(acc[r][s], 1));
        const __m128i pairs = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
        sums[r][s] = _mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xB1)));
      }
  }
};
#endif

// Four rows of A share each load of two rows of B: eight sums and six vectors stay within the sixteen registers.
template <class Dot16>
void exact_product(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c, int ldc,
                   const Dot16& dot16) {
  constexpr int MI = 4, NJ = 2;
  for (int j0 = 0; j0 < n; j0 += NJ) {
    const int nj = std::min(NJ, n - j0);
    int i0 = 0;
    for (; i0 + MI <= m; i0 += MI) {
      if (nj == NJ) exact_block<MI, NJ>(i0, j0, k, a, b, c, ldc, dot16);
      else exact_block<MI, 1>(i0, j0, k, a, b, c, ldc, dot16);
    }
    for (; i0 < m; ++i0) {
      if (nj == NJ) exact_block<1, NJ>(i0, j0, k, a, b, c, ldc, dot16);
      else exact_block<1, 1>(i0, j0, k, a, b, c, ldc, dot16);
    }
  }
}

}  // namespace

bool int8_products_saturate() { return !cpu::has_avx512_vnni(); }

void exact_int8_gemm(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c, int ldc) {
  if (m <= 0 || n <= 0) return;
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpu::has_avx2()) {
    exact_product(m, n, k, a, b, c, ldc, Avx2Dot{});
    return;
  }
#endif
  exact_product(m, n, k, a, b, c, ldc, PlainDot{});
}

}  // namespace qvlf::asr::kernels
