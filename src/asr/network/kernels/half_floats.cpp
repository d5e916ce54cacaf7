// IEEE half-precision storage for the window's cross-attention keys and values, and the decoder-step products that
// read them: F16C converts eight values per instruction on the fly, so a step streams half the bytes of float32.
#include "asr/network/kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace qvlf::asr::kernels {

// Splits off sign, 5-bit exponent and 10-bit mantissa, then handles three cases by exponent: 0, 31
// and the normal numbers between. Every half value has an exact float, so nothing is rounded.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu;
  if (exponent == 0) {  // zero or subnormal: mantissa * 2^-24, exact in float
    const float magnitude = float(mantissa) * 0x1p-24f;
    // Negating the float, rather than skipping the sign for a zero mantissa, keeps negative zero.
    return sign ? -magnitude : magnitude;
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));  // infinity, NaN
  // 112 is the difference of the exponent biases, 127 - 15. For 0x3c00 the exponent 15 becomes
  // 127, which is 1.0f.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Works on the bits without the sign, from the largest magnitudes down. The order matters: NaN
// patterns are also above the infinity threshold, so they must be caught first.
std::uint16_t float_to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = std::uint16_t((x >> 16) & 0x8000u);
  const std::uint32_t magnitude = x & 0x7fffffffu;
  if (magnitude > 0x7f800000u) return sign | 0x7e00u;       // NaN stays NaN (quiet)
  // 65520 lies halfway between 65504, the largest finite half, and 65536; the tie goes to the even
  // neighbour, which is already out of range.
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;      // 65520 and up round to infinity
  // The rounded count of units is itself the bit pattern. A value just below 2^-14, say 1023.75
  // units, rounds to 1024 = 0x400, which is exactly the smallest normal half, so that carry needs
  // no case of its own.
  if (magnitude < 0x38800000u) {                            // below 2^-14: a subnormal half, or zero
    // In units of 2^-24 the value is below 1024, so the float scaling is exact and rint rounds to nearest even.
    return sign | std::uint16_t(std::nearbyint(std::bit_cast<float>(magnitude) * 0x1p24f));
  }
  // For 1.0f the shift gives 0x1fc00, and taking off 0x1c000 leaves 0x3c00.
  std::uint32_t h = (magnitude >> 13) - (112u << 10);  // rebias the exponent, keep 10 bits of mantissa
  const std::uint32_t rest = magnitude & 0x1fffu;
  // rest holds the 13 dropped bits, and 0x1000 is exactly half a step. 0x3fffffff, just under 2,
  // gives h = 0x3fff and is rounded up to 0x4000, which is 2.0. The carry cannot reach infinity,
  // because 65520 and above have already returned.
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // to nearest even; a carry moves into the exponent
  return std::uint16_t(sign | h);
}

namespace {

// Also finishes the last n % 8 elements of the vector version.
void to_half_scalar(const float* x, std::size_t n, std::uint16_t* y) {
  for (std::size_t i = 0; i < n; ++i) y[i] = float_to_half(x[i]);
}

void from_half_scalar(const std::uint16_t* x, std::size_t n, float* y) {
  for (std::size_t i = 0; i < n; ++i) y[i] = half_to_float(x[i]);
}

// Portable loops for CPUs without F16C: same products, each output summed in order.
void scores_t_half_scalar(int m, int n, int k, float alpha, const float* a, int lda, const std::uint16_t* b, int ldb,
                          float* c, int ldc) {
  // c = alpha * a * b, where row e of b holds element e of all n keys. Running over e outside j
  // walks b along its rows instead of jumping ldb for every element.
  for (int i = 0; i < m; ++i) {
    float* row = c + std::size_t(i) * ldc;
    // c is output only: its old contents are cleared before the sums build up in it.
    std::fill(row, row + n, 0.0f);
    for (int e = 0; e < k; ++e) {
      const float q = a[std::size_t(i) * lda + e];
      const std::uint16_t* key = b + std::size_t(e) * ldb;
      for (int j = 0; j < n; ++j) row[j] += q * half_to_float(key[j]);
    }
    // Scaling once after the sum, as the vector version does, rather than at every term.
    for (int j = 0; j < n; ++j) row[j] *= alpha;
  }
}

// Here b has one row of k elements per output, the other way round from the scores: c[i][x] is the
// dot product of row i of a and row x of b.
void weighted_sum_t_half_scalar(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb,
                                float* c, int ldc) {
  for (int i = 0; i < m; ++i)
    for (int x = 0; x < n; ++x) {
      const float* p = a + std::size_t(i) * lda;
      const std::uint16_t* value = b + std::size_t(x) * ldb;
      float dot = 0.0f;
      for (int j = 0; j < k; ++j) dot += p[j] * half_to_float(value[j]);
      c[std::size_t(i) * ldc + x] = dot;
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Lets single functions use these instructions while the rest of the file keeps the build's
// baseline. Such functions may run only on a CPU that has them, so they are reached only from the
// x86-64-v3 versions below.
#define QVLF_F16C __attribute__((target("avx2,fma,f16c")))

// Reads exactly eight halves (16 bytes) at any alignment, so callers must have eight elements
// left.
QVLF_F16C inline __m256 load_halves(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Queries against transposed half keys, M rows and W vectors of eight columns at a time, as scores_t_rows does
// for float32: key rows eight at a time so the loads run along a few rows, each column's sum over e in order.
template <int M, int W>
QVLF_F16C inline void scores_t_half_rows(int n, int k, float alpha, const float* a, int lda, const std::uint16_t* b,
                                         int ldb, float* c, int ldc) {
  // KEY_ROWS bounds how many rows of b are read side by side; COLUMNS is how many outputs per row
  // of a stay in registers meanwhile.
  constexpr int KEY_ROWS = 8, COLUMNS = 8 * W;
  const __m256 scale = _mm256_set1_ps(alpha);
  // The part covered by full blocks: with W = 4 and n = 100 it is 96, leaving four columns for the
  // code after the loop.
  const int wide = n - n % COLUMNS;
  for (int e0 = 0; e0 < k; e0 += KEY_ROWS) {
    const int e1 = std::min(k, e0 + KEY_ROWS);
    // Between groups c holds the unscaled partial sums. The first group starts from zero instead
    // of reading c, and only the last applies alpha: k = 20 runs as rows 0-7, 8-15 and 16-19, with
    // the scaling after 19.
    const bool first = e0 == 0, last = e1 == k;
    for (int j = 0; j < wide; j += COLUMNS) {
      __m256 acc[M][W];
      #pragma GCC unroll 8
      for (int i = 0; i < M; ++i)
        #pragma GCC unroll 8
        for (int w = 0; w < W; ++w)
          acc[i][w] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(c + std::size_t(i) * ldc + j + 8 * w);
      // Each key vector is converted once and then used by all M rows, so the conversion cost is
      // shared.
      for (int e = e0; e < e1; ++e) {
        const std::uint16_t* key = b + std::size_t(e) * ldb + j;
        __m256 kv[W];
        #pragma GCC unroll 8
        for (int w = 0; w < W; ++w) kv[w] = load_halves(key + 8 * w);
        #pragma GCC unroll 8
        for (int i = 0; i < M; ++i) {
          const __m256 q = _mm256_broadcast_ss(a + std::size_t(i) * lda + e);
          #pragma GCC unroll 8
          for (int w = 0; w < W; ++w) acc[i][w] = _mm256_fmadd_ps(q, kv[w], acc[i][w]);
        }
      }
      #pragma GCC unroll 8
      for (int i = 0; i < M; ++i)
        #pragma GCC unroll 8
        for (int w = 0; w < W; ++w)
          _mm256_storeu_ps(c + std::size_t(i) * ldc + j + 8 * w, last ? _mm256_mul_ps(acc[i][w], scale) : acc[i][w]);
    }
  }
  // Fewer than eight columns leave no room for a whole vector, even one shifted back. wide is 0
  // here, so this covers the entire row. std::fma rounds once per step, as the vector lanes do.
  if (n < 8) {
    #pragma GCC unroll 8
    for (int i = 0; i < M; ++i)
      for (int j = wide; j < n; ++j) {
        float dot = 0.0f;
        for (int e = 0; e < k; ++e)
          dot = std::fma(a[std::size_t(i) * lda + e], _cvtsh_ss(b[std::size_t(e) * ldb + j]), dot);
        c[std::size_t(i) * ldc + j] = dot * alpha;
      }
    return;
  }
  // The last columns eight at a time, the final group shifted back to end at n: a column covered twice gets the
  // same sum again, summed over e in order from zero.
  for (int j = wide; j < n; j += 8) {
    // For n = 100 and wide = 96 this gives 92, so columns 92 to 99 are computed and 92 to 95 are
    // written a second time. That works because this loop never reads c; adding to it would count
    // those columns twice.
    const int at = std::min(j, n - 8);
    __m256 acc[M];
    #pragma GCC unroll 8
    for (int i = 0; i < M; ++i) acc[i] = _mm256_setzero_ps();
    for (int e = 0; e < k; ++e) {
      const __m256 kv = load_halves(b + std::size_t(e) * ldb + at);
      #pragma GCC unroll 8
      for (int i = 0; i < M; ++i)
        acc[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + std::size_t(i) * lda + e), kv, acc[i]);
    }
    #pragma GCC unroll 8
    for (int i = 0; i < M; ++i) _mm256_storeu_ps(c + std::size_t(i) * ldc + at, _mm256_mul_ps(acc[i], scale));
  }
}

// Weights against transposed half values: E value rows share every load of the M weight rows; each output is
// sixteen lane sums, then the lanes added in a fixed order, then the leftover columns.
template <int M, int E>
QVLF_F16C inline void weighted_sum_t_half_rows(int e0, int k, const float* a, int lda, const std::uint16_t* b,
                                               int ldb, float* c, int ldc) {
  // Two vectors per output, which makes the sixteen lanes; the two chains of additions are
  // independent, so one need not wait for the other.
  __m256 acc[M][E][2];
  #pragma GCC unroll 8
  for (int i = 0; i < M; ++i)
    #pragma GCC unroll 8
    for (int x = 0; x < E; ++x) acc[i][x][0] = acc[i][x][1] = _mm256_setzero_ps();
  int j = 0;
  // k = 20 takes one pass here and leaves elements 16 to 19 to the single steps at the end. Below
  // 16 the loop is skipped and the lanes stay zero.
  for (; j + 16 <= k; j += 16) {
    __m256 v[E][2];
    #pragma GCC unroll 8
    for (int x = 0; x < E; ++x) {
      const std::uint16_t* value = b + std::size_t(e0 + x) * ldb + j;
      v[x][0] = load_halves(value);
      v[x][1] = load_halves(value + 8);
    }
    #pragma GCC unroll 8
    for (int i = 0; i < M; ++i) {
      const float* p = a + std::size_t(i) * lda + j;
      const __m256 p0 = _mm256_loadu_ps(p), p1 = _mm256_loadu_ps(p + 8);
      #pragma GCC unroll 8
      for (int x = 0; x < E; ++x) {
        acc[i][x][0] = _mm256_fmadd_ps(p0, v[x][0], acc[i][x][0]);
        acc[i][x][1] = _mm256_fmadd_ps(p1, v[x][1], acc[i][x][1]);
      }
    }
  }
  #pragma GCC unroll 8
  for (int i = 0; i < M; ++i)
    #pragma GCC unroll 8
    for (int x = 0; x < E; ++x) {
      float lanes[16];
      _mm256_storeu_ps(lanes, acc[i][x][0]);
      _mm256_storeu_ps(lanes + 8, acc[i][x][1]);
      // Folds the upper half onto the lower: 16 lanes become 8, 4, 2 and then 1, with the total in
      // lanes[0]. Changing this order would change the last bits of the results.
      for (int half = 8; half > 0; half /= 2)
        for (int l = 0; l < half; ++l) lanes[l] += lanes[l + half];
      float dot = lanes[0];
      const float* p = a + std::size_t(i) * lda;
      const std::uint16_t* value = b + std::size_t(e0 + x) * ldb;
      // j still marks the first element the vector loop did not take.
      for (int t = j; t < k; ++t) dot = std::fma(p[t], _cvtsh_ss(value[t]), dot);
      c[std::size_t(i) * ldc + e0 + x] = dot;
    }
}

// Sixteen AVX2 registers: few rows take more columns (or value rows) per pass, up to six rows fewer.
template <int M>
QVLF_F16C inline void half_group(int n, int k, float alpha, const float* a, int lda, const std::uint16_t* b, int ldb,
                                 float* c, int ldc, bool scores) {
  // Both products share one dispatch on the row count; alpha is used only on the scores side.
  if (scores) {
    // Sums, key vectors and the broadcast query must fit together: 2 rows by 4 vectors need 8 + 4
    // + 1 registers, 5 rows by 2 need 10 + 2 + 1, while 3 rows by 4 would need 17.
    constexpr int W = M <= 2 ? 4 : M <= 5 ? 2 : 1;
    scores_t_half_rows<M, W>(n, k, alpha, a, lda, b, ldb, c, ldc);
    return;
  }
  // Each output takes two registers here: 2 rows by 2 value rows need 8 sums, 4 value vectors and
  // 2 weight vectors, 14 in all; 3 rows by 2 would need 18.
  constexpr int E = M <= 2 ? 2 : 1;
  int e = 0;
  for (; e + E <= n; e += E) weighted_sum_t_half_rows<M, E>(e, k, a, lda, b, ldb, c, ldc);
  // Takes the last value row when n is odd and E is 2.
  for (; e < n; ++e) weighted_sum_t_half_rows<M, 1>(e, k, a, lda, b, ldb, c, ldc);
}

// Cuts m rows into groups of at most six, so m = 14 runs as 6, 6 and 2. The switch turns the
// run-time count into the template argument that fixes the loop sizes. An output depends only on
// its own row of a, and its sum is formed in the same order in every group size, so the grouping
// does not affect it.
QVLF_F16C inline void half_groups(int m, int n, int k, float alpha, const float* a, int lda, const std::uint16_t* b,
                                  int ldb, float* c, int ldc, bool scores) {
  for (int i0 = 0; i0 < m;) {
    const int group = std::min(6, m - i0);
    const float* rows_a = a + std::size_t(i0) * lda;
    float* rows_c = c + std::size_t(i0) * ldc;
    switch (group) {
      case 6: half_group<6>(n, k, alpha, rows_a, lda, b, ldb, rows_c, ldc, scores); break;
      case 5: half_group<5>(n, k, alpha, rows_a, lda, b, ldb, rows_c, ldc, scores); break;
      case 4: half_group<4>(n, k, alpha, rows_a, lda, b, ldb, rows_c, ldc, scores); break;
      case 3: half_group<3>(n, k, alpha, rows_a, lda, b, ldb, rows_c, ldc, scores); break;
      case 2: half_group<2>(n, k, alpha, rows_a, lda, b, ldb, rows_c, ldc, scores); break;
      default: half_group<1>(n, k, alpha, rows_a, lda, b, ldb, rows_c, ldc, scores); break;
    }
    i0 += group;
  }
}

// GCC builds both versions of this function and the one that fits the CPU is picked at run time.
// The explicit rounding mode is nearest-even, the rule of float_to_half, so vector part and tail
// round alike: n = 21 converts 16 elements in vectors and 5 singly.
__attribute__((target("arch=x86-64-v3"))) void to_half_impl(const float* x, std::size_t n, std::uint16_t* y) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  to_half_scalar(x + i, n - i, y + i);
}
__attribute__((target("default"))) void to_half_impl(const float* x, std::size_t n, std::uint16_t* y) {
  to_half_scalar(x, n, y);
}
// Same split as to_half_impl: whole groups of eight in vectors, the rest one by one.
__attribute__((target("arch=x86-64-v3"))) void from_half_impl(const std::uint16_t* x, std::size_t n, float* y) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, load_halves(x + i));
  from_half_scalar(x + i, n - i, y + i);
}
__attribute__((target("default"))) void from_half_impl(const std::uint16_t* x, std::size_t n, float* y) {
  from_half_scalar(x, n, y);
}
__attribute__((target("arch=x86-64-v3"))) void scores_t_half_impl(int m, int n, int k, float alpha, const float* a,
                                                                    int lda, const std::uint16_t* b, int ldb, float* c,
                                                                    int ldc) {
  // The final true selects the scores product in half_group.
  half_groups(m, n, k, alpha, a, lda, b, ldb, c, ldc, true);
}
// Multiplies and adds in separate steps rather than fused ones, so its results can differ from the
// vector version in the last bits.
__attribute__((target("default"))) void scores_t_half_impl(int m, int n, int k, float alpha, const float* a, int lda,
                                                           const std::uint16_t* b, int ldb, float* c, int ldc) {
  scores_t_half_scalar(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
__attribute__((target("arch=x86-64-v3"))) void weighted_sum_t_half_impl(int m, int n, int k, const float* a, int lda,
                                                                          const std::uint16_t* b, int ldb, float* c,
                                                                          int ldc) {
  // The 1.0f only fills the alpha parameter, which the weighted sum does not read.
  half_groups(m, n, k, 1.0f, a, lda, b, ldb, c, ldc, false);
}
// Adds the terms strictly in order instead of in sixteen lanes, so here too the last bits can
// depend on the CPU.
__attribute__((target("default"))) void weighted_sum_t_half_impl(int m, int n, int k, const float* a, int lda,
                                                                 const std::uint16_t* b, int ldb, float* c, int ldc) {
  weighted_sum_t_half_scalar(m, n, k, a, lda, b, ldb, c, ldc);
}
#else
// Clang and targets other than x86-64 take the scalar loops directly, with the same signatures so
// that the public functions below need no conditions.
void to_half_impl(const float* x, std::size_t n, std::uint16_t* y) { to_half_scalar(x, n, y); }
void from_half_impl(const std::uint16_t* x, std::size_t n, float* y) { from_half_scalar(x, n, y); }
void scores_t_half_impl(int m, int n, int k, float alpha, const float* a, int lda, const std::uint16_t* b, int ldb,
                        float* c, int ldc) {
  scores_t_half_scalar(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
void weighted_sum_t_half_impl(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb, float* c,
                              int ldc) {
  weighted_sum_t_half_scalar(m, n, k, a, lda, b, ldb, c, ldc);
}
#endif

}  // namespace

void to_half(const float* x, std::size_t n, std::uint16_t* y) { to_half_impl(x, n, y); }
void from_half(const std::uint16_t* x, std::size_t n, float* y) { from_half_impl(x, n, y); }

// Shapes: a is m x k, b is k x n with the keys as columns, c is m x n. The leading dimensions
// count elements, not bytes.
void small_scores_t_half(int m, int n, int k, float alpha, const float* a, int lda, const std::uint16_t* b, int ldb,
                         float* c, int ldc) {
  scores_t_half_impl(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}

// Shapes: a is m x k, b is n x k with one output's values per row, c is m x n and is overwritten.
void small_weighted_sum_t_half(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb,
                               float* c, int ldc) {
  weighted_sum_t_half_impl(m, n, k, a, lda, b, ldb, c, ldc);
}

}  // namespace qvlf::asr::kernels
