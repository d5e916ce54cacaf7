#include "asr/network/kernels.h"

#include <cblas.h>
#include <omp.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <oneapi/dnnl/dnnl.hpp>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

// The build targets baseline x86-64; the element-wise loops below also get AVX2 and AVX-512 copies, picked at
// load time, since they run over every activation of every layer.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QVLF_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QVLF_VECTOR_CLONES
#endif

#include "asr/cpu_probe.h"
#include "asr/int8_rule.h"

namespace qvlf::asr::kernels {

namespace {

// Cephes-style expf: 2^n * p(r) with r = x - n ln 2 split in two parts for accuracy. Branch-free so it vectorises.
inline float exp_inline(float x) {
  x = std::min(88.0f, std::max(-87.3365447504f, x));
  const float n = std::floor(x * 1.44269504088896341f + 0.5f);
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  const std::int32_t bits = (std::int32_t(n) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// Rational approximation of erf on [-4, 4] (outside it erf is +-1 in float32), odd numerator over even denominator.
inline float erf_inline(float x) {
  x = std::min(4.0f, std::max(-4.0f, x));
  const float x2 = x * x;
  float p = -2.72614225801306e-10f;
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 + -2.10102402082508e-06f;
  p = p * x2 + -5.69250639462346e-05f;
  p = p * x2 + -7.34990630326855e-04f;
  p = p * x2 + -2.95459980854025e-03f;
  p = p * x2 + -1.60960333262415e-02f;
  p = p * x;
  float q = -1.45660718464996e-05f;
  q = q * x2 + -2.13374055278905e-04f;
  q = q * x2 + -1.68282697438203e-03f;
  q = q * x2 + -7.37332916720468e-03f;
  q = q * x2 + -1.42647390514189e-02f;
  return p / q;
}

inline float gelu_inline(float x) { return 0.5f * x * (1.0f + erf_inline(x * 0.70710678118654752f)); }

inline float gelu_tanh_inline(float x) {
  const float y = 0.79788456080286536f * (x + 0.044715f * x * x * x);
  const float t = 1.0f - 2.0f / (exp_inline(2.0f * y) + 1.0f);  // tanh(y), saturating cleanly at both ends
  return 0.5f * x * (1.0f + t);
}

// Max reductions over 16 independent lanes: the compiler will not vectorise a float max reduction by itself.
constexpr int LANES = 16;

inline float max_of(const float* x, int n, float init, bool absolute) {
  float lanes[LANES];
  for (float& l : lanes) l = init;
  int j = 0;
  for (; j + LANES <= n; j += LANES)
    for (int l = 0; l < LANES; ++l) {
      const float v = absolute ? std::fabs(x[j + l]) : x[j + l];
      lanes[l] = lanes[l] > v ? lanes[l] : v;
    }
  float m = init;
  for (float l : lanes) m = m > l ? m : l;
  for (; j < n; ++j) {
    const float v = absolute ? std::fabs(x[j]) : x[j];
    m = m > v ? m : v;
  }
  return m;
}

QVLF_VECTOR_CLONES
void dequantize_row(const std::int32_t* acc, int n, float row_inv, const float* col_inv, const float* bias,
                    Activation activation, float* y) {
  if (bias) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = float(acc[j]) * row_inv * col_inv[j] + bias[j];
  } else {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = float(acc[j]) * row_inv * col_inv[j];
  }
  if (activation == Activation::gelu) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = gelu_inline(y[j]);
  } else if (activation == Activation::gelu_tanh) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = gelu_tanh_inline(y[j]);
  }
}

QVLF_VECTOR_CLONES
void bias_activation_row(float* y, int n, const float* bias, Activation activation) {
  if (bias) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] += bias[j];
  }
  if (activation == Activation::gelu) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = gelu_inline(y[j]);
  } else if (activation == Activation::gelu_tanh) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = gelu_tanh_inline(y[j]);
  }
}

QVLF_VECTOR_CLONES
void layer_norm_row(const float* x, int n, const float* gamma, const float* beta, float eps, float* y) {
  float sum = 0.0f, sum_sq = 0.0f;
#pragma omp simd reduction(+ : sum, sum_sq)
  for (int j = 0; j < n; ++j) {
    sum += x[j];
    sum_sq += x[j] * x[j];
  }
  const float mean = sum / float(n);
  const float var = std::max(0.0f, sum_sq / float(n) - mean * mean);
  const float inv = 1.0f / std::sqrt(var + eps);
#pragma omp simd
  for (int j = 0; j < n; ++j) y[j] = (x[j] - mean) * inv * gamma[j] + beta[j];
}

QVLF_VECTOR_CLONES
void softmax_row(float* x, int n) {
  const float mx = max_of(x, n, x[0], false);
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (int j = 0; j < n; ++j) {
    x[j] = exp_inline(x[j] - mx);
    sum += x[j];
  }
  const float inv = 1.0f / sum;
#pragma omp simd
  for (int j = 0; j < n; ++j) x[j] *= inv;
}

QVLF_VECTOR_CLONES
float max_value_impl(const float* x, int n) { return max_of(x, n, -std::numeric_limits<float>::infinity(), false); }

QVLF_VECTOR_CLONES
int first_max_index_impl(const float* x, int n) {
  const float top = max_of(x, n, -std::numeric_limits<float>::infinity(), false);
  // Sixteen at a time, a vectorised test for a hit; the hit's place is then found one by one.
  int j = 0;
  for (; j + LANES <= n; j += LANES) {
    bool hit = false;
    for (int l = 0; l < LANES; ++l) hit |= x[j + l] == top;
    if (hit) break;
  }
  for (; j < n; ++j)
    if (x[j] == top) return j;
  return 0;
}

QVLF_VECTOR_CLONES
double sum_allowed_impl(const float* weights, const float* logits, int n) {
  constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
  double lanes[LANES] = {};
  int j = 0;
  for (; j + LANES <= n; j += LANES)
    for (int l = 0; l < LANES; ++l) lanes[l] += logits[j + l] != NEG_INF ? double(weights[j + l]) : 0.0;
  double sum = 0;
  for (double l : lanes) sum += l;
  for (; j < n; ++j)
    if (logits[j] != NEG_INF) sum += weights[j];
  return sum;
}

QVLF_VECTOR_CLONES
void add_span(float* y, const float* x, std::size_t n) {
#pragma omp simd
  for (std::size_t j = 0; j < n; ++j) y[j] += x[j];
}

// Our own pool splits the work; OpenBLAS runs single-threaded inside its chunks rather than wake a pool of its own
// that would fight ours for the same cores.
void single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

void sgemm_nt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
              int ldc) {
  single_threaded_blas();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, 0.0f, c, ldc);
}

void sgemm_nn(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
  single_threaded_blas();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, alpha, a, lda, b, ldb, 0.0f, c, ldc);
}

namespace {

// Sixteen floats: one AVX-512 register, two AVX2 ones. Only ever a local inside the cloned kernels below, so the
// vector never crosses a call boundary whose ABI depends on the target.
typedef float Vec16 __attribute__((vector_size(64)));
constexpr int VEC = 16;

// Rows of queries against transposed keys, register-blocked: each key row is loaded once per 16 * W columns for
// all M queries, and M * W independent sums hide the multiply-add latency. Key rows are taken eight at a time so
// the loads run along a few rows (streams the prefetcher follows) rather than down all of them; each output's
// sum still runs over e in order, and alpha scales it once at the end.
template <int M, int W>
[[gnu::always_inline]] inline void scores_t_rows(int n, int k, float alpha, const float* a, int lda, const float* b,
                                                 int ldb, float* c, int ldc) {
  constexpr int KEY_ROWS = 8;
  const int wide = n - n % (VEC * W);
  for (int e0 = 0; e0 < k; e0 += KEY_ROWS) {
    const int e1 = std::min(k, e0 + KEY_ROWS);
    const bool first = e0 == 0, last = e1 == k;
    for (int j = 0; j < wide; j += VEC * W) {
      Vec16 acc[M][W];
#pragma GCC unroll 8
      for (int i = 0; i < M; ++i)
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w) {
          if (first)
            acc[i][w] = Vec16{};
          else
            __builtin_memcpy(&acc[i][w], c + std::size_t(i) * ldc + j + w * VEC, sizeof(Vec16));
        }
      for (int e = e0; e < e1; ++e) {
        const float* key = b + std::size_t(e) * ldb + j;
        Vec16 kv[W];
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w) __builtin_memcpy(&kv[w], key + w * VEC, sizeof(Vec16));
#pragma GCC unroll 8
        for (int i = 0; i < M; ++i) {
          const float q = a[std::size_t(i) * lda + e];
#pragma GCC unroll 8
          for (int w = 0; w < W; ++w) acc[i][w] += q * kv[w];
        }
      }
#pragma GCC unroll 8
      for (int i = 0; i < M; ++i)
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w) {
          const Vec16 r = last ? acc[i][w] * alpha : acc[i][w];
          __builtin_memcpy(c + std::size_t(i) * ldc + j + w * VEC, &r, sizeof(Vec16));
        }
    }
  }
  if (n < VEC) {
    for (int j = wide; j < n; ++j)
      for (int i = 0; i < M; ++i) {
        float dot = 0.0f;
        for (int e = 0; e < k; ++e) dot += a[std::size_t(i) * lda + e] * b[std::size_t(e) * ldb + j];
        c[std::size_t(i) * ldc + j] = dot * alpha;
      }
    return;
  }
  // The last columns sixteen at a time, the final group shifted back to end at n. A column the shift covers twice
  // gets the same sum again: every column's sum runs over e in order from zero and is scaled once.
  for (int j = wide; j < n; j += VEC) {
    const int at = std::min(j, n - VEC);
    Vec16 acc[M];
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i) acc[i] = Vec16{};
    for (int e = 0; e < k; ++e) {
      Vec16 kv;
      __builtin_memcpy(&kv, b + std::size_t(e) * ldb + at, sizeof(Vec16));
#pragma GCC unroll 8
      for (int i = 0; i < M; ++i) acc[i] += a[std::size_t(i) * lda + e] * kv;
    }
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i) {
      const Vec16 r = acc[i] * alpha;
      __builtin_memcpy(c + std::size_t(i) * ldc + at, &r, sizeof(Vec16));
    }
  }
}

// Rows of weights against transposed values: E value rows at a time share every load of the M weight rows. Each
// output is 16 lane sums over its columns, then the lanes summed in a fixed order, then the leftover columns.
template <int M, int E>
[[gnu::always_inline]] inline void weighted_sum_t_rows(int e0, int k, const float* a, int lda, const float* b,
                                                       int ldb, float* c, int ldc) {
  Vec16 acc[M][E];
  #pragma GCC unroll 8
  for (int i = 0; i < M; ++i)
    #pragma GCC unroll 8
    for (int x = 0; x < E; ++x) acc[i][x] = Vec16{};
  int j = 0;
  for (; j + VEC <= k; j += VEC) {
    Vec16 v[E];
    #pragma GCC unroll 8
    for (int x = 0; x < E; ++x) __builtin_memcpy(&v[x], b + std::size_t(e0 + x) * ldb + j, sizeof(Vec16));
    #pragma GCC unroll 8
    for (int i = 0; i < M; ++i) {
      Vec16 p;
      __builtin_memcpy(&p, a + std::size_t(i) * lda + j, sizeof(Vec16));
      #pragma GCC unroll 8
      for (int x = 0; x < E; ++x) acc[i][x] += p * v[x];
    }
  }
  #pragma GCC unroll 8
  for (int i = 0; i < M; ++i)
    #pragma GCC unroll 8
    for (int x = 0; x < E; ++x) {
      float lanes[VEC];
      __builtin_memcpy(lanes, &acc[i][x], sizeof lanes);
      for (int half = VEC / 2; half > 0; half /= 2)
        for (int l = 0; l < half; ++l) lanes[l] += lanes[l + half];
      float dot = lanes[0];
      const float* p = a + std::size_t(i) * lda;
      const float* value = b + std::size_t(e0 + x) * ldb;
      for (int t = j; t < k; ++t) dot += p[t] * value[t];
      c[std::size_t(i) * ldc + e0 + x] = dot;
    }
}

template <int M>
[[gnu::always_inline]] inline void scores_t_block(int n, int k, float alpha, const float* a, int lda, const float* b,
                                                  int ldb, float* c, int ldc) {
  // Up to six rows take 64 columns at a time (24 sums in flight), more rows 32.
  scores_t_rows<M, (M <= 6 ? 4 : 2)>(n, k, alpha, a, lda, b, ldb, c, ldc);
}

template <int M>
[[gnu::always_inline]] inline void weighted_sum_t_block(int n, int k, const float* a, int lda, const float* b, int ldb,
                                                        float* c, int ldc) {
  // Up to six rows take four value rows at a time (24 sums), more rows two.
  constexpr int E = M <= 6 ? 4 : 2;
  int e = 0;
  for (; e + E <= n; e += E) weighted_sum_t_rows<M, E>(e, k, a, lda, b, ldb, c, ldc);
  for (; e < n; ++e) weighted_sum_t_rows<M, 1>(e, k, a, lda, b, ldb, c, ldc);
}

// Runs CALL(rows) over the rows in groups of at most eight (the attention's few-rows limit), whose sums still fit
// the 32 AVX-512 registers.
#define QVLF_ROW_GROUPS(m, a, lda, c, ldc, CALL)          \
  for (int i0 = 0; i0 < (m);) {                          \
    const int group = std::min(8, (m) - i0);             \
    const float* rows_a = (a) + std::size_t(i0) * (lda); \
    float* rows_c = (c) + std::size_t(i0) * (ldc);       \
    switch (group) {                                     \
      case 8: CALL(8); break;                            \
      case 7: CALL(7); break;                            \
      case 6: CALL(6); break;                            \
      case 5: CALL(5); break;                            \
      case 4: CALL(4); break;                            \
      case 3: CALL(3); break;                            \
      case 2: CALL(2); break;                            \
      default: CALL(1); break;                           \
    }                                                    \
    i0 += group;                                         \
  }

QVLF_VECTOR_CLONES
void small_scores_t_impl(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                         int ldc) {
#define QVLF_SCORES(R) scores_t_block<R>(n, k, alpha, rows_a, lda, b, ldb, rows_c, ldc)
  QVLF_ROW_GROUPS(m, a, lda, c, ldc, QVLF_SCORES)
#undef QVLF_SCORES
}

QVLF_VECTOR_CLONES
void small_weighted_sum_t_impl(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
                               int ldc) {
#define QVLF_WEIGHTED(R) weighted_sum_t_block<R>(n, k, rows_a, lda, b, ldb, rows_c, ldc)
  QVLF_ROW_GROUPS(m, a, lda, c, ldc, QVLF_WEIGHTED)
#undef QVLF_WEIGHTED
}

// The two products against keys and values stored row by row (the decoder's self-attention cache: one query per
// head and sequence) are written for one vector width W of floats, and built once per instruction set with the
// width its registers hold: generic vectors wider than the target's are split through memory by GCC and run
// several times slower there, so these do not share one body across target_clones as the loops above do.
template <int W>
struct Width;
template <>
struct Width<4> {
  typedef float Floats __attribute__((vector_size(16)));
  typedef int Ints __attribute__((vector_size(16)));
};
template <>
struct Width<8> {
  typedef float Floats __attribute__((vector_size(32)));
  typedef int Ints __attribute__((vector_size(32)));
};
template <>
struct Width<16> {
  typedef float Floats __attribute__((vector_size(64)));
  typedef int Ints __attribute__((vector_size(64)));
};

// Folding two vectors of per-key sums into one: lane r of the result adds two lanes of a (first half of each
// block) or of b (second half), one from an even and one from an odd granule of `granule` lanes. Granules of 4
// lanes or more move across 128-bit lanes (whole blocks of the vector); smaller ones stay inside each 128 bits,
// where the unpack and shufps shuffles do them.
constexpr int fold_source(int width, int granule, int r, bool odd) {
  const int block = granule >= 4 ? width : 4;
  const int base = r / block * block, pos = r % block, side = block / 2;
  const int from_b = pos >= side ? width : 0, p = pos % side;
  return from_b + base + ((p / granule) * 2 + (odd ? 1 : 0)) * granule + p % granule;
}

template <int W, int GRANULE, bool ODD, typename R = std::make_index_sequence<W>>
struct FoldMask;
template <int W, int GRANULE, bool ODD, std::size_t... R>
struct FoldMask<W, GRANULE, ODD, std::index_sequence<R...>> {
  static constexpr typename Width<W>::Ints lanes{fold_source(W, GRANULE, int(R), ODD)...};
};

// Folds 2 * GRANULE vectors of sums into GRANULE, then on down to one: W sums of W lanes end as one vector of W
// totals, with 2W - 2 shuffles and W - 1 additions in all.
template <int W, int GRANULE>
[[gnu::always_inline]] inline void fold_sums(typename Width<W>::Floats* sums) {
  constexpr auto x = FoldMask<W, GRANULE, false>::lanes;
  constexpr auto y = FoldMask<W, GRANULE, true>::lanes;
#pragma GCC unroll 16
  for (int t = 0; t < GRANULE; ++t)
    sums[t] = __builtin_shuffle(sums[2 * t], sums[2 * t + 1], x) + __builtin_shuffle(sums[2 * t], sums[2 * t + 1], y);
  if constexpr (GRANULE > 1) fold_sums<W, GRANULE / 2>(sums);
}

// Which key each of the W sums takes so that the folds leave key l's total in lane l: the folds run on labels.
// A fold that added lanes of two different sums fails to compile.
template <int W>
constexpr std::array<int, W> folded_keys() {
  std::array<std::array<int, W>, W> label{};
  for (int t = 0; t < W; ++t) label[t].fill(t);
  for (int granule = W / 2; granule >= 1; granule /= 2)
    for (int t = 0; t < granule; ++t) {
      std::array<int, W> folded{};
      for (int r = 0; r < W; ++r) {
        const int sx = fold_source(W, granule, r, false), sy = fold_source(W, granule, r, true);
        const int lx = sx < W ? label[2 * t][sx] : label[2 * t + 1][sx - W];
        const int ly = sy < W ? label[2 * t][sy] : label[2 * t + 1][sy - W];
        if (lx != ly) throw "a fold adds lanes of two different sums";
        folded[r] = lx;
      }
      label[t] = folded;
    }
  std::array<int, W> key{};
  for (int lane = 0; lane < W; ++lane) key[label[0][lane]] = lane;
  return key;
}

// alpha * the dots of one query with keys 0 .. W - 1 of `keys`. In the last group, past the last key (`count` of
// them) the last one is repeated, so reads stay inside the keys and a key's dot comes out the same whatever group
// it falls in. Each key's sum runs over the chunks of W in order, then the zero-padded rest of the row.
template <int W, bool LAST>
[[gnu::always_inline]] inline void key_group_dots(int k, const float* q, const float* keys, int ldb, int count,
                                                  float alpha, typename Width<W>::Floats& dots) {
  typedef typename Width<W>::Floats V;
  static constexpr std::array<int, W> key_of = folded_keys<W>();
  const int chunks = k / W, rest = k % W;
  V sums[W];
#pragma GCC unroll 16
  for (int t = 0; t < W; ++t) {
    const int key_index = LAST ? std::min(key_of[t], count - 1) : key_of[t];
    const float* key = keys + std::size_t(key_index) * ldb;
    V acc{};
#pragma GCC unroll 16
    for (int c = 0; c < chunks; ++c) {
      V qv, kv;
      __builtin_memcpy(&qv, q + c * W, sizeof qv);
      __builtin_memcpy(&kv, key + c * W, sizeof kv);
      acc += qv * kv;
    }
    if (rest) {
      V qv{}, kv{};
      __builtin_memcpy(&qv, q + chunks * W, sizeof(float) * rest);
      __builtin_memcpy(&kv, key + chunks * W, sizeof(float) * rest);
      acc += qv * kv;
    }
    sums[t] = acc;
  }
  fold_sums<W, W / 2>(sums);
  dots = sums[0] * alpha;
}

template <int W>
[[gnu::always_inline]] inline void query_scores(int n, int k, float alpha, const float* q, const float* b, int ldb,
                                                float* c) {
  typename Width<W>::Floats dots;
  int j = 0;
  for (; j + W <= n; j += W) {
    key_group_dots<W, false>(k, q, b + std::size_t(j) * ldb, ldb, W, alpha, dots);
    __builtin_memcpy(c + j, &dots, sizeof dots);
  }
  if (j < n) {
    key_group_dots<W, true>(k, q, b + std::size_t(j) * ldb, ldb, n - j, alpha, dots);
    __builtin_memcpy(c + j, &dots, sizeof(float) * (n - j));
  }
}

// W keys at a time: each key's products stay in the W lanes of its own sum, and the folds then add the lanes of
// all W sums together, rather than one horizontal sum per key.
template <int W>
[[gnu::always_inline]] inline void scores_rows(int m, int n, int k, float alpha, const float* a, int lda,
                                               const float* b, int ldb, float* c, int ldc) {
  // One query at a time: decoder steps have one per head and sequence; a few more read the keys again from cache.
  for (int i = 0; i < m; ++i) {
    // Whisper's heads are all 64 wide: that width gets its own copy with the chunk loop unrolled.
    if (k == 64)
      query_scores<W>(n, 64, alpha, a + std::size_t(i) * lda, b, ldb, c + std::size_t(i) * ldc);
    else
      query_scores<W>(n, k, alpha, a + std::size_t(i) * lda, b, ldb, c + std::size_t(i) * ldc);
  }
}

// One row of weights against C * W columns of the values: the outputs stay in registers over all keys and are
// stored once. Each output sums over the keys in order.
template <int W, int C>
[[gnu::always_inline]] inline void weighted_sum_columns(int k, const float* p, const float* b, int ldb, float* out) {
  typedef typename Width<W>::Floats V;
  V sums[C];
#pragma GCC unroll 16
  for (int x = 0; x < C; ++x) sums[x] = V{};
  for (int j = 0; j < k; ++j) {
    const float* value = b + std::size_t(j) * ldb;
    const float w = p[j];
#pragma GCC unroll 16
    for (int x = 0; x < C; ++x) {
      V v;
      __builtin_memcpy(&v, value + x * W, sizeof v);
      sums[x] += w * v;
    }
  }
#pragma GCC unroll 16
  for (int x = 0; x < C; ++x) __builtin_memcpy(out + x * W, &sums[x], sizeof sums[x]);
}

// C blocks of W columns per pass over the keys: eight sums in flight hide the multiply-add latency and leave
// registers for the loads.
template <int W, int C>
[[gnu::always_inline]] inline void weighted_sum_rows(int m, int n, int k, const float* a, int lda, const float* b,
                                                     int ldb, float* c, int ldc) {
  for (int i = 0; i < m; ++i) {
    const float* p = a + std::size_t(i) * lda;
    float* out = c + std::size_t(i) * ldc;
    int e = 0;
    for (; e + C * W <= n; e += C * W) weighted_sum_columns<W, C>(k, p, b + e, ldb, out + e);
    for (; e + W <= n; e += W) weighted_sum_columns<W, 1>(k, p, b + e, ldb, out + e);
    for (; e < n; ++e) {
      float sum = 0.0f;
      for (int j = 0; j < k; ++j) sum += p[j] * b[std::size_t(j) * ldb + e];
      out[e] = sum;
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v4"))) void small_scores_impl(int m, int n, int k, float alpha, const float* a,
                                                                   int lda, const float* b, int ldb, float* c,
                                                                   int ldc) {
  scores_rows<16>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
__attribute__((target("arch=x86-64-v3"))) void small_scores_impl(int m, int n, int k, float alpha, const float* a,
                                                                   int lda, const float* b, int ldb, float* c,
                                                                   int ldc) {
  scores_rows<8>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
__attribute__((target("default"))) void small_scores_impl(int m, int n, int k, float alpha, const float* a, int lda,
                                                          const float* b, int ldb, float* c, int ldc) {
  scores_rows<4>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
__attribute__((target("arch=x86-64-v4"))) void small_weighted_sum_impl(int m, int n, int k, const float* a, int lda,
                                                                         const float* b, int ldb, float* c,
                                                                         int ldc) {
  weighted_sum_rows<16, 4>(m, n, k, a, lda, b, ldb, c, ldc);
}
__attribute__((target("arch=x86-64-v3"))) void small_weighted_sum_impl(int m, int n, int k, const float* a, int lda,
                                                                         const float* b, int ldb, float* c,
                                                                         int ldc) {
  weighted_sum_rows<8, 8>(m, n, k, a, lda, b, ldb, c, ldc);
}
__attribute__((target("default"))) void small_weighted_sum_impl(int m, int n, int k, const float* a, int lda,
                                                                const float* b, int ldb, float* c, int ldc) {
  weighted_sum_rows<4, 8>(m, n, k, a, lda, b, ldb, c, ldc);
}
#else
void small_scores_impl(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                       int ldc) {
  scores_rows<4>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
void small_weighted_sum_impl(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
                             int ldc) {
  weighted_sum_rows<4, 8>(m, n, k, a, lda, b, ldb, c, ldc);
}
#endif

}  // namespace

void small_scores(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                  int ldc) {
  small_scores_impl(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}

void small_scores_t(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                    int ldc) {
  small_scores_t_impl(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}

void small_weighted_sum_t(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
  small_weighted_sum_t_impl(m, n, k, a, lda, b, ldb, c, ldc);
}

void small_weighted_sum(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
  small_weighted_sum_impl(m, n, k, a, lda, b, ldb, c, ldc);
}

namespace {

// Pins oneDNN to the calling thread for one product, both when the primitive is built and when it runs. Debian's
// oneDNN threads through OpenMP, whose team spins at every barrier and stalls when one of its threads loses its
// core; our pool splits the products instead. Its float32 kernels also pick their blocking from the thread budget
// they see, and a different blocking sums in a different order.
class OneThread {
 public:
  OneThread() : _saved(omp_get_max_threads()) {
    if (_saved > 1) omp_set_num_threads(1);
  }
  ~OneThread() {
    if (_saved > 1) omp_set_num_threads(_saved);
  }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int _saved;
};

}  // namespace

struct Int8Gemm::Impl {
  using Key = std::tuple<int, int, int, int>;  // m, n, k, ldc
  struct Entry {
    dnnl::matmul primitive;
    std::size_t scratch = 0;  // bytes of scratch memory one execution needs
  };
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  std::mutex lock;
  std::map<Key, Entry> primitives;  // guarded by lock

  // C[m x n] (row stride ldc) = A[m x k] B[n x k]^T on the calling thread alone.
  void product(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c, int ldc);
};

void Int8Gemm::Impl::product(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c,
                             int ldc) {
  using dnnl::memory;
  const memory::desc a_md({m, k}, memory::data_type::s8, memory::dims{k, 1});
  const memory::desc b_md({k, n}, memory::data_type::s8, memory::dims{1, k});  // [n x k] row-major, read as k x n
  const memory::desc c_md({m, n}, memory::data_type::s32, memory::dims{ldc, 1});
  const OneThread one_thread;
  Entry entry;
  {
    std::lock_guard guard(lock);
    auto found = primitives.find({m, n, k, ldc});
    if (found == primitives.end()) {
      // Prompts of every length would otherwise pile up compiled kernels for the life of the model.
      if (primitives.size() >= 512) primitives.clear();
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);  // concurrent calls must not share the library's
      const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_md, c_md), attr, engine);
      found = primitives.emplace(Key{m, n, k, ldc}, Entry{dnnl::matmul(pd), pd.scratchpad_desc().get_size()}).first;
    }
    entry = found->second;
  }
  thread_local std::vector<std::uint8_t> scratch;
  if (scratch.size() < entry.scratch) scratch.resize(entry.scratch);
  memory a_mem(a_md, engine, const_cast<std::int8_t*>(a));
  memory b_mem(b_md, engine, const_cast<std::int8_t*>(b));
  memory c_mem(c_md, engine, c);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, a_mem}, {DNNL_ARG_WEIGHTS, b_mem}, {DNNL_ARG_DST, c_mem}};
  if (entry.scratch > 0)
    args.emplace(DNNL_ARG_SCRATCHPAD,
                 memory(memory::desc({memory::dim(entry.scratch)}, memory::data_type::u8, memory::dims{1}), engine,
                        scratch.data()));
  dnnl::stream stream(engine);
  entry.primitive.execute(stream, args);
  stream.wait();
}

Int8Gemm::Int8Gemm() : _impl(std::make_unique<Impl>()) {}
Int8Gemm::~Int8Gemm() = default;

void Int8Gemm::run(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c, int ldc) const {
  _impl->product(m, n, k, a, b, c, ldc > 0 ? ldc : n);
}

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
                     std::int32_t* c, const ThreadPool& pool, const std::function<void(int, int)>& then) {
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
  });
}

#else

bool small_int8_available() { return false; }

void small_int8_gemm(int, int, int, const std::int8_t*, const std::int8_t*, const std::int32_t*, std::int32_t*,
                     const ThreadPool&, const std::function<void(int, int)>&) {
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

struct F32Gemm::Impl {
  using Key = std::tuple<int, int, int, int, int, int, bool, std::uint32_t>;
  struct Entry {
    dnnl::matmul primitive;
    std::size_t scratch = 0;  // bytes of scratch memory one execution needs
  };
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  std::mutex lock;
  std::map<Key, Entry> primitives;  // guarded by lock
};

F32Gemm::F32Gemm() : _impl(std::make_unique<Impl>()) {}
F32Gemm::~F32Gemm() = default;

void F32Gemm::run(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
                  bool b_transposed, float* c, int ldc) const {
  using dnnl::memory;
  const memory::desc a_md({m, k}, memory::data_type::f32, memory::dims{lda, 1});
  const memory::desc b_md({k, n}, memory::data_type::f32, b_transposed ? memory::dims{1, ldb} : memory::dims{ldb, 1});
  const memory::desc c_md({m, n}, memory::data_type::f32, memory::dims{ldc, 1});
  const OneThread one_thread;
  Impl::Entry entry;
  {
    std::lock_guard guard(_impl->lock);
    const Impl::Key key{m, n, k, lda, ldb, ldc, b_transposed, std::bit_cast<std::uint32_t>(alpha)};
    auto found = _impl->primitives.find(key);
    if (found == _impl->primitives.end()) {
      // Decoder prompts of every length add shapes; a bounded cache keeps the compiled kernels few.
      if (_impl->primitives.size() >= 256) _impl->primitives.clear();
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);  // concurrent calls must not share the library's
      if (alpha != 1.0f) attr.set_output_scales(0, {alpha});
      const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_md, c_md), attr, _impl->engine);
      found = _impl->primitives.emplace(key, Impl::Entry{dnnl::matmul(pd), pd.scratchpad_desc().get_size()}).first;
    }
    entry = found->second;
  }
  thread_local std::vector<std::uint8_t> scratch;
  if (scratch.size() < entry.scratch) scratch.resize(entry.scratch);
  memory a_mem(a_md, _impl->engine, const_cast<float*>(a));
  memory b_mem(b_md, _impl->engine, const_cast<float*>(b));
  memory c_mem(c_md, _impl->engine, c);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, a_mem}, {DNNL_ARG_WEIGHTS, b_mem}, {DNNL_ARG_DST, c_mem}};
  if (entry.scratch > 0)
    args.emplace(DNNL_ARG_SCRATCHPAD,
                 memory(memory::desc({memory::dim(entry.scratch)}, memory::data_type::u8, memory::dims{1}),
                        _impl->engine, scratch.data()));
  dnnl::stream stream(_impl->engine);
  entry.primitive.execute(stream, args);
  stream.wait();
}

void quantize_rows(const float* x, int m, int k, std::int8_t* q, float* scales) {
  for (int i = 0; i < m; ++i)
    scales[i] = quantize_row({x + std::size_t(i) * k, std::size_t(k)}, {q + std::size_t(i) * k, std::size_t(k)});
}

void dequantize(const std::int32_t* acc, int m, int n, int ldacc, const float* row_scales,
                const float* col_inv_scales, const float* bias, Activation activation, float* y, int ldy) {
  for (int i = 0; i < m; ++i)
    dequantize_row(acc + std::size_t(i) * ldacc, n, 1.0f / row_scales[i], col_inv_scales, bias, activation,
                   y + std::size_t(i) * ldy);
}

void bias_activation(float* y, int m, int n, int ldy, const float* bias, Activation activation) {
  if (!bias && activation == Activation::none) return;
  for (int i = 0; i < m; ++i) bias_activation_row(y + std::size_t(i) * ldy, n, bias, activation);
}

void layer_norm(const float* x, int m, int n, const float* gamma, const float* beta, float eps, float* y) {
  for (int i = 0; i < m; ++i) layer_norm_row(x + std::size_t(i) * n, n, gamma, beta, eps, y + std::size_t(i) * n);
}

void softmax(float* x, int n) { softmax_row(x, n); }

void add(float* y, const float* x, std::size_t n) { add_span(y, x, n); }

float max_value(const float* x, int n) { return max_value_impl(x, n); }
int first_max_index(const float* x, int n) { return first_max_index_impl(x, n); }
double sum_allowed(const float* weights, const float* logits, int n) { return sum_allowed_impl(weights, logits, n); }

float fast_exp(float x) { return exp_inline(x); }
float fast_erf(float x) { return erf_inline(x); }
float gelu(float x) { return gelu_inline(x); }
float gelu_tanh(float x) { return gelu_tanh_inline(x); }

}  // namespace qvlf::asr::kernels
