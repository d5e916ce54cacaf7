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
#include <vector>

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

// Widening every byte again for each block of rows makes the conversions, not the multiplies, the bound. So the
// AVX2 product widens once: a chunk of k for all rows of A, and for each few rows of B, into 16-bit buffers
// padded with zeros to whole tiles (zeros add nothing, so the ragged edges need no loops of their own). A
// chunk's rows of A stay in L2 while every tile of B passes over them, and each tile's rows of B stay in L1.
constexpr int TILE_ROWS = 4;     // rows of A per register tile
constexpr int TILE_COLUMNS = 2;  // rows of B per register tile: 8 sums, 2 rows of B and 1 of A (wider tiles spill)
constexpr int CHUNK = 1024;      // k per chunk: 128 rows of A widened take 256 KiB, half of this machine's L2
constexpr int FEW_ROWS = 8;      // up to this many rows of A, exact_few_rows_avx2

struct Widened {
  std::vector<std::int16_t> a;  // [padded rows of A x chunk]
  std::vector<std::int16_t> b;  // [TILE_COLUMNS x chunk]
};

QVLF_AVX2 void widen_rows(const std::int8_t* src, int rows, int padded_rows, int ld, int k0, int width,
                          int padded_width, std::int16_t* dst) {
  for (int r = 0; r < padded_rows; ++r) {
    std::int16_t* out = dst + std::size_t(r) * padded_width;
    if (r >= rows) {
      std::fill(out, out + padded_width, std::int16_t(0));
      continue;
    }
    const std::int8_t* in = src + std::size_t(r) * ld + k0;
    int e = 0;
    for (; e + 16 <= width; e += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + e),
                          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e))));
    for (; e < width; ++e) out[e] = in[e];
    for (; e < padded_width; ++e) out[e] = 0;
  }
}

QVLF_AVX2 inline std::int32_t lane_sum(__m256i v) {
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i pairs = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
  return _mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, 0xB1)));
}

// acc += vpmaddwd(x, w), updating acc in its own register: left to itself GCC computes each new sum in another
// register and copies it back at every step, a third more instructions in the product's innermost loop.
#define QVLF_MADD_INTO(acc, x, w)                                                                 \
  do {                                                                                            \
    __m256i product_;                                                                             \
    asm("vpmaddwd %2, %3, %1\n\tvpaddd %1, %0, %0" : "+x"(acc), "=&x"(product_) : "x"(w), "x"(x)); \
  } while (0)

// One tile: TILE_ROWS widened rows of A against TILE_COLUMNS of B over `width` (a multiple of 16) elements.
static_assert(TILE_ROWS == 4 && TILE_COLUMNS == 2, "exact_tile is written out for 4 x 2 tiles");
QVLF_AVX2 void exact_tile(const std::int16_t* a, const std::int16_t* b, int width,
                          std::int32_t (&sums)[TILE_ROWS][TILE_COLUMNS]) {
  __m256i s00 = _mm256_setzero_si256(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00;
  const std::int16_t* a1 = a + width;
  const std::int16_t* a2 = a1 + width;
  const std::int16_t* a3 = a2 + width;
  const std::int16_t* b1 = b + width;
  for (int e = 0; e < width; e += 16) {
    const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + e));
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + e));
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + e));
    QVLF_MADD_INTO(s00, x, w0);
    QVLF_MADD_INTO(s01, x, w1);
    x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + e));
    QVLF_MADD_INTO(s10, x, w0);
    QVLF_MADD_INTO(s11, x, w1);
    x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a2 + e));
    QVLF_MADD_INTO(s20, x, w0);
    QVLF_MADD_INTO(s21, x, w1);
    x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a3 + e));
    QVLF_MADD_INTO(s30, x, w0);
    QVLF_MADD_INTO(s31, x, w1);
  }
  sums[0][0] = lane_sum(s00);
  sums[0][1] = lane_sum(s01);
  sums[1][0] = lane_sum(s10);
  sums[1][1] = lane_sum(s11);
  sums[2][0] = lane_sum(s20);
  sums[2][1] = lane_sum(s21);
  sums[3][0] = lane_sum(s30);
  sums[3][1] = lane_sum(s31);
}

// Kept per thread across calls: a fresh buffer for every product would cost page faults on every block.
Widened& thread_buffers() {
  thread_local Widened widened;
  return widened;
}

QVLF_AVX2 void exact_product_avx2(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c,
                                  int ldc) {
  Widened& widened = thread_buffers();
  const int padded_m = (m + TILE_ROWS - 1) / TILE_ROWS * TILE_ROWS;
  for (int k0 = 0; k0 < k; k0 += CHUNK) {
    const int width = std::min(CHUNK, k - k0), padded = (width + 15) / 16 * 16;
    if (widened.a.size() < std::size_t(padded_m) * padded) widened.a.resize(std::size_t(padded_m) * padded);
    if (widened.b.size() < std::size_t(TILE_COLUMNS) * padded) widened.b.resize(std::size_t(TILE_COLUMNS) * padded);
    widen_rows(a, m, padded_m, k, k0, width, padded, widened.a.data());
    for (int j0 = 0; j0 < n; j0 += TILE_COLUMNS) {
      const int columns = std::min(TILE_COLUMNS, n - j0);
      widen_rows(b + std::size_t(j0) * k, columns, TILE_COLUMNS, k, k0, width, padded, widened.b.data());
      for (int i0 = 0; i0 < m; i0 += TILE_ROWS) {
        std::int32_t sums[TILE_ROWS][TILE_COLUMNS];
        exact_tile(widened.a.data() + std::size_t(i0) * padded, widened.b.data(), padded, sums);
        const int rows = std::min(TILE_ROWS, m - i0);
        for (int r = 0; r < rows; ++r) {
          std::int32_t* out = c + std::size_t(i0 + r) * ldc + j0;
          for (int s = 0; s < columns; ++s) out[s] = k0 == 0 ? sums[r][s] : out[s] + sums[r][s];
        }
      }
    }
  }
}

// A few rows of A (decoder steps: beams x one token) against NJ rows of B at a time: the rows of A, widened once
// per call, stay in L1, and each row of B is widened as it is read, once for all of them, so the product streams
// B once with one conversion per 16 of its bytes. Up to six rows take two rows of B at a time (12 sums, 2 rows of
// B and 1 of A in 16 registers), more rows one.
template <int MI, int NJ>
QVLF_AVX2 void few_rows_columns(const std::int16_t* a, int padded, const std::int8_t* b, int k, std::int32_t* c,
                                int ldc) {
  const int whole = k / 16 * 16;
  __m256i acc[MI][NJ];
#pragma GCC unroll 8
  for (int r = 0; r < MI; ++r)
#pragma GCC unroll 2
    for (int s = 0; s < NJ; ++s) acc[r][s] = _mm256_setzero_si256();
  for (int e = 0; e < whole; e += 16) {
    __m256i w[NJ];
#pragma GCC unroll 2
    for (int s = 0; s < NJ; ++s)
      w[s] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + std::size_t(s) * k + e)));
#pragma GCC unroll 8
    for (int r = 0; r < MI; ++r) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + std::size_t(r) * padded + e));
#pragma GCC unroll 2
      for (int s = 0; s < NJ; ++s) QVLF_MADD_INTO(acc[r][s], x, w[s]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < MI; ++r)
#pragma GCC unroll 2
    for (int s = 0; s < NJ; ++s) {
      std::int32_t sum = lane_sum(acc[r][s]);
      for (int e = whole; e < k; ++e) sum += std::int32_t(a[std::size_t(r) * padded + e]) * b[std::size_t(s) * k + e];
      c[std::size_t(r) * ldc + s] = sum;
    }
}

template <int MI>
QVLF_AVX2 void few_rows_product(int n, int k, const std::int16_t* a, int padded, const std::int8_t* b,
                                std::int32_t* c, int ldc) {
  constexpr int NJ = MI <= 6 ? 2 : 1;
  int j = 0;
  for (; j + NJ <= n; j += NJ) few_rows_columns<MI, NJ>(a, padded, b + std::size_t(j) * k, k, c + j, ldc);
  for (; j < n; ++j) few_rows_columns<MI, 1>(a, padded, b + std::size_t(j) * k, k, c + j, ldc);
}

QVLF_AVX2 void exact_few_rows_avx2(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c,
                                   int ldc) {
  Widened& widened = thread_buffers();
  const int padded = (k + 15) / 16 * 16;
  if (widened.a.size() < std::size_t(m) * padded) widened.a.resize(std::size_t(m) * padded);
  widen_rows(a, m, m, k, 0, k, padded, widened.a.data());
  const std::int16_t* rows = widened.a.data();
  switch (m) {
    case 1: few_rows_product<1>(n, k, rows, padded, b, c, ldc); break;
    case 2: few_rows_product<2>(n, k, rows, padded, b, c, ldc); break;
    case 3: few_rows_product<3>(n, k, rows, padded, b, c, ldc); break;
    case 4: few_rows_product<4>(n, k, rows, padded, b, c, ldc); break;
    case 5: few_rows_product<5>(n, k, rows, padded, b, c, ldc); break;
    case 6: few_rows_product<6>(n, k, rows, padded, b, c, ldc); break;
    case 7: few_rows_product<7>(n, k, rows, padded, b, c, ldc); break;
    default: few_rows_product<8>(n, k, rows, padded, b, c, ldc); break;
  }
}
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
  if (cpu::has_avx2() && m <= FEW_ROWS) {
    exact_few_rows_avx2(m, n, k, a, b, c, ldc);
    return;
  }
  if (cpu::has_avx2() && k > 0) {
    exact_product_avx2(m, n, k, a, b, c, ldc);
    return;
  }
#endif
  exact_product(m, n, k, a, b, c, ldc, PlainDot{});
}

}  // namespace qvlf::asr::kernels
