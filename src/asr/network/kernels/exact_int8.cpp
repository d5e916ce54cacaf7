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

// The AVX2 product packs both sides as pairs of 16-bit values, so that one vpmaddwd multiplies a pair of k from
// a row of A (broadcast to every lane) with the same pair from eight rows of B and sums each in 32 bits. A tile
// of TILE_ROWS rows of A by TILE_COLUMNS rows of B keeps its sums in registers over a whole chunk of k and reads
// each packed pair once: its rows of B from L1, one 32-bit broadcast per row of A. The multiplies, not the loads
// or the conversions, are then the bound; each side is widened once per chunk. The packed buffers are padded with
// zeros to whole tiles and pairs (zeros add nothing, so the ragged edges need no loops of their own).
constexpr int TILE_ROWS = 6;      // rows of A per register tile
constexpr int TILE_COLUMNS = 16;  // rows of B per tile: 12 sums, 2 vectors of B, 1 of A and 1 product: 16 registers
constexpr int CHUNK = 256;        // k per chunk: a panel of B takes 8 KiB of L1, 128 rows of A 64 KiB of L2
constexpr int FEW_ROWS = 8;       // up to this many rows of A, exact_few_rows_avx2

struct Packed {
  std::vector<std::int32_t> a;       // [tiles of rows][pairs of the chunk][TILE_ROWS]
  std::vector<std::int32_t> b;       // [pairs of the chunk][TILE_COLUMNS]
  std::vector<std::int16_t> widened;  // the few-rows path's rows of A
};

// Two elements of k as the pair of 16-bit lanes vpmaddwd multiplies: the first in the low half.
inline std::int32_t pair_of(std::int8_t first, std::int8_t second) {
  return std::int32_t(std::uint32_t(std::uint16_t(first)) | (std::uint32_t(std::uint16_t(second)) << 16));
}

// Rows [0, rows) of `width` elements of k from k0 (rows ld apart) as pairs, dst[p * stride + r]; the rows up to
// padded_rows and the missing second element of an odd width are zeros.
void pack_pairs(const std::int8_t* src, int rows, int padded_rows, int ld, int k0, int width, int stride,
                std::int32_t* dst) {
  const int whole = width / 2, pairs = (width + 1) / 2;
  for (int r = 0; r < padded_rows; ++r) {
    if (r >= rows) {
      for (int p = 0; p < pairs; ++p) dst[std::size_t(p) * stride + r] = 0;
      continue;
    }
    const std::int8_t* in = src + std::size_t(r) * ld + k0;
    for (int p = 0; p < whole; ++p) dst[std::size_t(p) * stride + r] = pair_of(in[2 * p], in[2 * p + 1]);
    if (whole < pairs) dst[std::size_t(whole) * stride + r] = pair_of(in[2 * whole], 0);
  }
}

QVLF_AVX2 void widen_rows(const std::int8_t* src, int rows, int ld, int width, int padded_width, std::int16_t* dst) {
  for (int r = 0; r < rows; ++r) {
    std::int16_t* out = dst + std::size_t(r) * padded_width;
    const std::int8_t* in = src + std::size_t(r) * ld;
    int e = 0;
    for (; e + 16 <= width; e += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + e),
                          _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e))));
    for (; e < width; ++e) out[e] = in[e];
    for (; e < padded_width; ++e) out[e] = 0;
  }
}

// A panel of TILE_COLUMNS whole rows of B: sixteen elements of k from each of eight rows widen to eight pairs,
// and an 8 x 8 transpose of the pairs gives eight vectors of one pair from the eight rows. The chunk's ragged end
// (and a panel of fewer rows) is packed one pair at a time.
QVLF_AVX2 void pack_b_panel(const std::int8_t* src, int rows, int ld, int k0, int width, std::int32_t* dst) {
  int e = 0;
  if (rows == TILE_COLUMNS) {
    for (; e + 16 <= width; e += 16) {
      for (int group = 0; group < TILE_COLUMNS; group += 8) {
        __m256i r[8];
        for (int c = 0; c < 8; ++c)
          r[c] = _mm256_cvtepi8_epi16(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t(group + c) * ld + k0 + e)));
        const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
        const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
        const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
        const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
        const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
        const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
        const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
        // Pair q of the sixteen elements sits in lane q % 4 of half q / 4.
        const __m256i pairs[8] = {
            _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
            _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
            _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
            _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31)};
        for (int q = 0; q < 8; ++q)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + std::size_t(e / 2 + q) * TILE_COLUMNS + group),
                              pairs[q]);
      }
    }
  }
  if (e < width)
    pack_pairs(src, rows, TILE_COLUMNS, ld, k0 + e, width - e, TILE_COLUMNS, dst + std::size_t(e / 2) * TILE_COLUMNS);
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

QVLF_AVX2 inline void put_sums(__m256i low, __m256i high, std::int32_t* out, int columns, bool add) {
  if (columns == TILE_COLUMNS) {
    __m256i* lo = reinterpret_cast<__m256i*>(out);
    __m256i* hi = reinterpret_cast<__m256i*>(out + 8);
    if (add) {
      low = _mm256_add_epi32(low, _mm256_loadu_si256(lo));
      high = _mm256_add_epi32(high, _mm256_loadu_si256(hi));
    }
    _mm256_storeu_si256(lo, low);
    _mm256_storeu_si256(hi, high);
    return;
  }
  alignas(32) std::int32_t sums[TILE_COLUMNS];
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums), low);
  _mm256_store_si256(reinterpret_cast<__m256i*>(sums + 8), high);
  for (int s = 0; s < columns; ++s) out[s] = add ? out[s] + sums[s] : sums[s];
}

// One tile over `pairs` packed pairs: rows [0, rows) and columns [0, columns) of its sums go to c, added to what
// is there when `add` (a later chunk of k). Written out sum by sum: held in an array, the sums stay on the stack
// under GCC, a load and a store for every multiply.
static_assert(TILE_ROWS == 6 && TILE_COLUMNS == 16, "exact_tile is written out for 6 x 16 tiles");
QVLF_AVX2 void exact_tile(const std::int32_t* a, const std::int32_t* b, int pairs, std::int32_t* c, int ldc, int rows,
                          int columns, bool add) {
  __m256i s00 = _mm256_setzero_si256(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00,
          s40 = s00, s41 = s00, s50 = s00, s51 = s00;
  for (int p = 0; p < pairs; ++p, a += TILE_ROWS, b += TILE_COLUMNS) {
    const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8));
    __m256i x = _mm256_set1_epi32(a[0]);
    QVLF_MADD_INTO(s00, x, w0);
    QVLF_MADD_INTO(s01, x, w1);
    x = _mm256_set1_epi32(a[1]);
    QVLF_MADD_INTO(s10, x, w0);
    QVLF_MADD_INTO(s11, x, w1);
    x = _mm256_set1_epi32(a[2]);
    QVLF_MADD_INTO(s20, x, w0);
    QVLF_MADD_INTO(s21, x, w1);
    x = _mm256_set1_epi32(a[3]);
    QVLF_MADD_INTO(s30, x, w0);
    QVLF_MADD_INTO(s31, x, w1);
    x = _mm256_set1_epi32(a[4]);
    QVLF_MADD_INTO(s40, x, w0);
    QVLF_MADD_INTO(s41, x, w1);
    x = _mm256_set1_epi32(a[5]);
    QVLF_MADD_INTO(s50, x, w0);
    QVLF_MADD_INTO(s51, x, w1);
  }
  const __m256i sums[TILE_ROWS][2] = {{s00, s01}, {s10, s11}, {s20, s21}, {s30, s31}, {s40, s41}, {s50, s51}};
  for (int r = 0; r < rows; ++r) put_sums(sums[r][0], sums[r][1], c + std::size_t(r) * ldc, columns, add);
}

// Kept per thread across calls: a fresh buffer for every product would cost page faults on every block.
Packed& thread_buffers() {
  thread_local Packed packed;
  return packed;
}

QVLF_AVX2 void exact_product_avx2(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c,
                                  int ldc) {
  Packed& packed = thread_buffers();
  const int padded_m = (m + TILE_ROWS - 1) / TILE_ROWS * TILE_ROWS;
  for (int k0 = 0; k0 < k; k0 += CHUNK) {
    const int width = std::min(CHUNK, k - k0), pairs = (width + 1) / 2;
    if (packed.a.size() < std::size_t(padded_m) * pairs) packed.a.resize(std::size_t(padded_m) * pairs);
    if (packed.b.size() < std::size_t(TILE_COLUMNS) * pairs) packed.b.resize(std::size_t(TILE_COLUMNS) * pairs);
    for (int i0 = 0; i0 < m; i0 += TILE_ROWS)
      pack_pairs(a + std::size_t(i0) * k, std::min(TILE_ROWS, m - i0), TILE_ROWS, k, k0, width, TILE_ROWS,
                 packed.a.data() + std::size_t(i0) * pairs);
    for (int j0 = 0; j0 < n; j0 += TILE_COLUMNS) {
      const int columns = std::min(TILE_COLUMNS, n - j0);
      pack_b_panel(b + std::size_t(j0) * k, columns, k, k0, width, packed.b.data());
      // The weights come from memory: ask for the next panel's rows while this one's tiles run.
      if (j0 + TILE_COLUMNS < n)
        for (int s = 0; s < std::min(TILE_COLUMNS, n - j0 - TILE_COLUMNS); ++s)
          for (int e = 0; e < width; e += 64)
            _mm_prefetch(reinterpret_cast<const char*>(b + std::size_t(j0 + TILE_COLUMNS + s) * k + k0 + e),
                         _MM_HINT_T0);
      for (int i0 = 0; i0 < m; i0 += TILE_ROWS)
        exact_tile(packed.a.data() + std::size_t(i0) * pairs, packed.b.data(), pairs, c + std::size_t(i0) * ldc + j0,
                   ldc, std::min(TILE_ROWS, m - i0), columns, k0 > 0);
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
  Packed& packed = thread_buffers();
  const int padded = (k + 15) / 16 * 16;
  if (packed.widened.size() < std::size_t(m) * padded) packed.widened.resize(std::size_t(m) * padded);
  widen_rows(a, m, k, k, padded, packed.widened.data());
  const std::int16_t* rows = packed.widened.data();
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
