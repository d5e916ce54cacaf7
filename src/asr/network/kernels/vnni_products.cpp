// The exact int8 product of a few rows of A on AVX-512 VNNI, and the weight row sums it needs.
#include "asr/network/kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "asr/cpu_probe.h"
#include "asr/network/kernels/vector_clones.h"

namespace qvlf::asr::kernels {

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

// Only these functions use AVX-512; the rest of the build keeps its baseline flags, and callers ask
// small_int8_available() first.
#define QVLF_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))

constexpr int VNNI_BYTES = 64;  // int8 elements per zmm register
constexpr int ROW_GROUP = 8;    // rows of A whose sums share one pass over a block of B
constexpr int B_BLOCK = 48;     // rows of B per unit of work handed to a thread (a multiple of every J below)

// Sums of the 16 lanes of a, b, c, d in lanes 0..3: one shuffle tree for four outputs rather than four
// separate reductions. (The zero-masked forms only keep GCC from warning about the unmasked ones' undefined
// pass-through operand; with a full mask they are the same instructions.)
QVLF_VNNI [[gnu::always_inline]] inline __m512i sum4(__m512i a, __m512i b, __m512i c, __m512i d) {
  constexpr __mmask16 ALL32 = 0xFFFF;
  constexpr __mmask8 ALL64 = 0xFF;
  // Within each 128-bit lane: [a0+a2, b0+b2, a1+a3, b1+b3], the same for c and d, then [a, b, c, d].
  const __m512i ab =
      _mm512_add_epi32(_mm512_maskz_unpacklo_epi32(ALL32, a, b), _mm512_maskz_unpackhi_epi32(ALL32, a, b));
  const __m512i cd =
      _mm512_add_epi32(_mm512_maskz_unpacklo_epi32(ALL32, c, d), _mm512_maskz_unpackhi_epi32(ALL32, c, d));
  const __m512i abcd =
      _mm512_add_epi32(_mm512_maskz_unpacklo_epi64(ALL64, ab, cd), _mm512_maskz_unpackhi_epi64(ALL64, ab, cd));
  // Then across the four lanes.
  const __m512i pairs = _mm512_add_epi32(abcd, _mm512_maskz_shuffle_i32x4(ALL32, abcd, abcd, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm512_add_epi32(pairs, _mm512_maskz_shuffle_i32x4(ALL32, pairs, pairs, _MM_SHUFFLE(2, 3, 0, 1)));
}

// acc += the four-byte dot products of x (unsigned) and w (signed) per int32 lane. Written out because GCC
// copies the intrinsic's accumulator in and out of spare registers, and spills once there are a dozen of them.
QVLF_VNNI [[gnu::always_inline]] inline void dpbusd(__m512i& acc, __m512i x, __m512i w) {
  __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(x), "v"(w));
}

// Rows j0 .. j0+J-1 of B against M shifted rows of A (row stride ldx, zero beyond k): M x J sums in registers,
// each weight vector loaded once for all M rows. The last partial vector of each weight row is a masked load,
// so nothing past the row is read.
template <int M, int J>
QVLF_VNNI [[gnu::always_inline]] inline void vnni_tile(int k, const std::uint8_t* xu, std::size_t ldx,
                                                       const std::int8_t* b, int j0, const std::int32_t* sums,
                                                       std::int32_t* c, int ldc) {
  __m512i acc[M][J];
#pragma GCC unroll 8
  for (int i = 0; i < M; ++i)
#pragma GCC unroll 8
    for (int q = 0; q < J; ++q) acc[i][q] = _mm512_setzero_si512();
  const std::int8_t* rows[J];
#pragma GCC unroll 8
  for (int q = 0; q < J; ++q) rows[q] = b + std::size_t(j0 + q) * k;
  const int full = k / VNNI_BYTES * VNNI_BYTES;
  for (int e = 0; e < full; e += VNNI_BYTES) {
    __m512i w[J];
#pragma GCC unroll 8
    for (int q = 0; q < J; ++q) {
      w[q] = _mm512_loadu_si512(rows[q] + e);
      _mm_prefetch(reinterpret_cast<const char*>(rows[q] + e + std::size_t(J) * k), _MM_HINT_T0);  // next tile
    }
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i) {
      const __m512i x = _mm512_loadu_si512(xu + i * ldx + e);
#pragma GCC unroll 8
      for (int q = 0; q < J; ++q) dpbusd(acc[i][q], x, w[q]);
    }
  }
  if (full < k) {
    const __mmask64 mask = ~std::uint64_t(0) >> (VNNI_BYTES - (k - full));
    __m512i w[J];
#pragma GCC unroll 8
    for (int q = 0; q < J; ++q) w[q] = _mm512_maskz_loadu_epi8(mask, rows[q] + full);
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i) {
      const __m512i x = _mm512_loadu_si512(xu + i * ldx + full);
#pragma GCC unroll 8
      for (int q = 0; q < J; ++q) dpbusd(acc[i][q], x, w[q]);
    }
  }
  constexpr int PADDED = (J + 3) / 4 * 4;
#pragma GCC unroll 8
  for (int i = 0; i < M; ++i) {
    __m512i lanes[PADDED];
#pragma GCC unroll 8
    for (int q = 0; q < PADDED; ++q) lanes[q] = q < J ? acc[i][q] : _mm512_setzero_si512();
    std::int32_t* out = c + std::size_t(i) * ldc + j0;
#pragma GCC unroll 8
    for (int q = 0; q < J; q += 4) {
      const __mmask16 mask = __mmask16((1u << std::min(4, J - q)) - 1);
      const __m512i shift = _mm512_maskz_slli_epi32(mask, _mm512_maskz_loadu_epi32(mask, sums + j0 + q), 7);
      const __m512i dots = sum4(lanes[q], lanes[q + 1], lanes[q + 2], lanes[q + 3]);
      _mm512_mask_storeu_epi32(out + q, mask, _mm512_sub_epi32(dots, shift));
    }
  }
}

// Rows [j_begin, j_end) of B for M rows of A: J rows of B at a time, as many as keep M x J sums, the J weight
// vectors and one row of A within the 32 registers, then single rows for the remainder.
template <int M>
QVLF_VNNI void vnni_rows(int j_begin, int j_end, int k, const std::uint8_t* xu, std::size_t ldx,
                         const std::int8_t* b, const std::int32_t* sums, std::int32_t* c, int ldc) {
  constexpr int J = M <= 2 ? 8 : M <= 5 ? 4 : 3;
  int j = j_begin;
  for (; j + J <= j_end; j += J) vnni_tile<M, J>(k, xu, ldx, b, j, sums, c, ldc);
  for (; j < j_end; ++j) vnni_tile<M, 1>(k, xu, ldx, b, j, sums, c, ldc);
}

}  // namespace

bool small_int8_available() {
  return cpu::has_avx512_vnni();
}

void small_int8_gemm(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, const std::int32_t* b_row_sums,
                     std::int32_t* c, const parallel::ThreadPool& pool, int threads,
                     const std::function<void(int, int)>& then) {
  if (m <= 0 || n <= 0) return;
  // A + 128 as unsigned bytes (flipping the sign bit), each row padded with zeros to whole vectors.
  const std::size_t ldx = std::size_t(k + VNNI_BYTES - 1) / VNNI_BYTES * VNNI_BYTES;
  thread_local std::vector<std::uint8_t> shifted;
  if (shifted.size() < std::size_t(m) * ldx) shifted.resize(std::size_t(m) * ldx);
  for (int i = 0; i < m; ++i) {
    std::uint8_t* row = shifted.data() + std::size_t(i) * ldx;
    const std::int8_t* from = a + std::size_t(i) * k;
    for (int e = 0; e < k; ++e) row[e] = std::uint8_t(from[e]) ^ 0x80u;
    std::fill(row + k, row + ldx, std::uint8_t(0));
  }
  const std::uint8_t* xu = shifted.data();
  // Each thread gets at least ~64 KB of weights: below that, waking a second thread costs more than it saves.
  const int blocks = (n + B_BLOCK - 1) / B_BLOCK;
  const int grain = std::max(1, (64 << 10) / (B_BLOCK * std::max(1, k)));
  pool.parallel_for(blocks, grain, [&](int begin, int end) {
    const int j0 = begin * B_BLOCK, j1 = std::min(n, end * B_BLOCK);
    for (int i0 = 0; i0 < m; i0 += ROW_GROUP) {
      const std::uint8_t* x = xu + std::size_t(i0) * ldx;
      std::int32_t* out = c + std::size_t(i0) * n;
      switch (std::min(ROW_GROUP, m - i0)) {
        case 8: vnni_rows<8>(j0, j1, k, x, ldx, b, b_row_sums, out, n); break;
        case 7: vnni_rows<7>(j0, j1, k, x, ldx, b, b_row_sums, out, n); break;
        case 6: vnni_rows<6>(j0, j1, k, x, ldx, b, b_row_sums, out, n); break;
        case 5: vnni_rows<5>(j0, j1, k, x, ldx, b, b_row_sums, out, n); break;
        case 4: vnni_rows<4>(j0, j1, k, x, ldx, b, b_row_sums, out, n); break;
        case 3: vnni_rows<3>(j0, j1, k, x, ldx, b, b_row_sums, out, n); break;
        case 2: vnni_rows<2>(j0, j1, k, x, ldx, b, b_row_sums, out, n); break;
        default: vnni_rows<1>(j0, j1, k, x, ldx, b, b_row_sums, out, n); break;
      }
    }
    if (then) then(j0, j1);
  }, threads);
}

#else

bool small_int8_available() { return false; }

void small_int8_gemm(int, int, int, const std::int8_t*, const std::int8_t*, const std::int32_t*, std::int32_t*,
                     const parallel::ThreadPool&, int, const std::function<void(int, int)>&) {
  throw std::logic_error("small_int8_gemm: no AVX-512 VNNI kernel in this build");
}

#endif

namespace {

QVLF_VECTOR_CLONES
std::int32_t row_sum(const std::int8_t* row, int k) {
  std::int32_t sum = 0;
#pragma omp simd reduction(+ : sum)
  for (int e = 0; e < k; ++e) sum += row[e];
  return sum;
}

}  // namespace

void int8_row_sums(const std::int8_t* b, int n, int k, std::int32_t* sums) {
  for (int j = 0; j < n; ++j) sums[j] = row_sum(b + std::size_t(j) * k, k);
}
}  // namespace qvlf::asr::kernels
