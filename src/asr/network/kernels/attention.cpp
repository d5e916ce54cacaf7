// The attention products of a few query rows (decoder steps) against keys and values, as register-blocked loops.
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

#include "asr/network/kernels/vector_clones.h"

namespace qvlf::asr::kernels {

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

// WIDE: 32 vector registers of 16 floats (AVX-512). Otherwise each Vec16 takes two of sixteen AVX2 registers, and
// the blocks are cut to what those hold, or the sums spill to the stack at every step. Which columns or value rows
// share a block does not change any output's sum.
template <int M, bool WIDE>
[[gnu::always_inline]] inline void scores_t_block(int n, int k, float alpha, const float* a, int lda, const float* b,
                                                  int ldb, float* c, int ldc) {
  // AVX-512: up to six rows take 64 columns at a time (24 sums in flight), more rows 32. AVX2: up to two rows 32
  // columns, more 16 (M * W sums and W key vectors, two registers each).
  constexpr int W = WIDE ? (M <= 6 ? 4 : 2) : (M <= 2 ? 2 : 1);
  scores_t_rows<M, W>(n, k, alpha, a, lda, b, ldb, c, ldc);
}

template <int M, bool WIDE>
[[gnu::always_inline]] inline void weighted_sum_t_block(int n, int k, const float* a, int lda, const float* b, int ldb,
                                                        float* c, int ldc) {
  // AVX-512: up to six rows take four value rows at a time (24 sums), more rows two. AVX2: up to two rows two value
  // rows, more one.
  constexpr int E = WIDE ? (M <= 6 ? 4 : 2) : (M <= 2 ? 2 : 1);
  int e = 0;
  for (; e + E <= n; e += E) weighted_sum_t_rows<M, E>(e, k, a, lda, b, ldb, c, ldc);
  for (; e < n; ++e) weighted_sum_t_rows<M, 1>(e, k, a, lda, b, ldb, c, ldc);
}

// Runs CALL(rows) over the rows in groups of at most `most` (eight: the attention's few-rows limit, whose sums
// still fit the 32 AVX-512 registers; six for AVX2's sixteen).
#define QVLF_ROW_GROUPS(most, m, a, lda, c, ldc, CALL)   \
  for (int i0 = 0; i0 < (m);) {                          \
    const int group = std::min(most, (m) - i0);          \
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

template <bool WIDE>
[[gnu::always_inline]] inline void scores_t_groups(int m, int n, int k, float alpha, const float* a, int lda,
                                                   const float* b, int ldb, float* c, int ldc) {
#define QVLF_SCORES(R) scores_t_block<R, WIDE>(n, k, alpha, rows_a, lda, b, ldb, rows_c, ldc)
  QVLF_ROW_GROUPS(WIDE ? 8 : 6, m, a, lda, c, ldc, QVLF_SCORES)
#undef QVLF_SCORES
}

template <bool WIDE>
[[gnu::always_inline]] inline void weighted_sum_t_groups(int m, int n, int k, const float* a, int lda, const float* b,
                                                         int ldb, float* c, int ldc) {
#define QVLF_WEIGHTED(R) weighted_sum_t_block<R, WIDE>(n, k, rows_a, lda, b, ldb, rows_c, ldc)
  QVLF_ROW_GROUPS(WIDE ? 8 : 6, m, a, lda, c, ldc, QVLF_WEIGHTED)
#undef QVLF_WEIGHTED
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v4"))) void small_scores_t_impl(int m, int n, int k, float alpha, const float* a,
                                                                     int lda, const float* b, int ldb, float* c,
                                                                     int ldc) {
  scores_t_groups<true>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
__attribute__((target("arch=x86-64-v3"))) void small_scores_t_impl(int m, int n, int k, float alpha, const float* a,
                                                                     int lda, const float* b, int ldb, float* c,
                                                                     int ldc) {
  scores_t_groups<false>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
__attribute__((target("default"))) void small_scores_t_impl(int m, int n, int k, float alpha, const float* a, int lda,
                                                            const float* b, int ldb, float* c, int ldc) {
  scores_t_groups<false>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
__attribute__((target("arch=x86-64-v4"))) void small_weighted_sum_t_impl(int m, int n, int k, const float* a, int lda,
                                                                           const float* b, int ldb, float* c,
                                                                           int ldc) {
  weighted_sum_t_groups<true>(m, n, k, a, lda, b, ldb, c, ldc);
}
__attribute__((target("arch=x86-64-v3"))) void small_weighted_sum_t_impl(int m, int n, int k, const float* a, int lda,
                                                                           const float* b, int ldb, float* c,
                                                                           int ldc) {
  weighted_sum_t_groups<false>(m, n, k, a, lda, b, ldb, c, ldc);
}
__attribute__((target("default"))) void small_weighted_sum_t_impl(int m, int n, int k, const float* a, int lda,
                                                                  const float* b, int ldb, float* c, int ldc) {
  weighted_sum_t_groups<false>(m, n, k, a, lda, b, ldb, c, ldc);
}
#else
void small_scores_t_impl(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                         int ldc) {
  scores_t_groups<false>(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}
void small_weighted_sum_t_impl(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
                               int ldc) {
  weighted_sum_t_groups<false>(m, n, k, a, lda, b, ldb, c, ldc);
}
#endif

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

// alpha * the dots of one query with keys j .. j + W - 1. In the last group, past the last key (`count` of them from
// j) the last one is repeated, so reads stay inside the keys and a key's dot comes out the same whatever group it
// falls in. Each key's sum runs over the chunks of W in order, then the zero-padded rest of the row. Keys below
// `shared` are read from `shared_keys` (rows at the same index), the others from `keys`.
template <int W, bool LAST>
[[gnu::always_inline]] inline void key_group_dots(int k, const float* q, const float* keys, const float* shared_keys,
                                                  int shared, int j, int ldb, int count, float alpha,
                                                  typename Width<W>::Floats& dots) {
  typedef typename Width<W>::Floats V;
  static constexpr std::array<int, W> key_of = folded_keys<W>();
  const int chunks = k / W, rest = k % W;
  V sums[W];
#pragma GCC unroll 16
  for (int t = 0; t < W; ++t) {
    const int key_index = j + (LAST ? std::min(key_of[t], count - 1) : key_of[t]);
    const float* key = (key_index < shared ? shared_keys : keys) + std::size_t(key_index) * ldb;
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
[[gnu::always_inline]] inline void query_scores(int n, int k, float alpha, const float* q, const float* b,
                                                const float* shared_b, int shared, int ldb, float* c) {
  typename Width<W>::Floats dots;
  int j = 0;
  for (; j + W <= n; j += W) {
    key_group_dots<W, false>(k, q, b, shared_b, shared, j, ldb, W, alpha, dots);
    __builtin_memcpy(c + j, &dots, sizeof dots);
  }
  if (j < n) {
    key_group_dots<W, true>(k, q, b, shared_b, shared, j, ldb, n - j, alpha, dots);
    __builtin_memcpy(c + j, &dots, sizeof(float) * (n - j));
  }
}

// W keys at a time: each key's products stay in the W lanes of its own sum, and the folds then add the lanes of
// all W sums together, rather than one horizontal sum per key.
template <int W>
[[gnu::always_inline]] inline void scores_rows(int m, int n, int k, float alpha, const float* a, int lda,
                                               const float* b, int ldb, float* c, int ldc, const float* shared_b,
                                               int shared) {
  // One query at a time: decoder steps have one per head and sequence; a few more read the keys again from cache.
  for (int i = 0; i < m; ++i) {
    // Whisper's heads are all 64 wide: that width gets its own copy with the chunk loop unrolled.
    if (k == 64)
      query_scores<W>(n, 64, alpha, a + std::size_t(i) * lda, b, shared_b, shared, ldb, c + std::size_t(i) * ldc);
    else
      query_scores<W>(n, k, alpha, a + std::size_t(i) * lda, b, shared_b, shared, ldb, c + std::size_t(i) * ldc);
  }
}

// One row of weights against C * W columns of the values: the outputs stay in registers over all keys and are
// stored once. Each output sums over the keys in order, the first `shared` of them from `shared_b`.
template <int W, int C>
[[gnu::always_inline]] inline void weighted_sum_columns(int k, const float* p, const float* b, const float* shared_b,
                                                        int shared, int ldb, float* out) {
  typedef typename Width<W>::Floats V;
  V sums[C];
#pragma GCC unroll 16
  for (int x = 0; x < C; ++x) sums[x] = V{};
  const auto keys = [&](const float* values, int from, int to) {
    for (int j = from; j < to; ++j) {
      const float* value = values + std::size_t(j) * ldb;
      const float w = p[j];
#pragma GCC unroll 16
      for (int x = 0; x < C; ++x) {
        V v;
        __builtin_memcpy(&v, value + x * W, sizeof v);
        sums[x] += w * v;
      }
    }
  };
  keys(shared_b, 0, std::min(shared, k));
  keys(b, std::min(shared, k), k);
#pragma GCC unroll 16
  for (int x = 0; x < C; ++x) __builtin_memcpy(out + x * W, &sums[x], sizeof sums[x]);
}

// C blocks of W columns per pass over the keys: eight sums in flight hide the multiply-add latency and leave
// registers for the loads.
template <int W, int C>
[[gnu::always_inline]] inline void weighted_sum_rows(int m, int n, int k, const float* a, int lda, const float* b,
                                                     int ldb, float* c, int ldc, const float* shared_b, int shared) {
  for (int i = 0; i < m; ++i) {
    const float* p = a + std::size_t(i) * lda;
    float* out = c + std::size_t(i) * ldc;
    int e = 0;
    for (; e + C * W <= n; e += C * W) weighted_sum_columns<W, C>(k, p, b + e, shared_b + e, shared, ldb, out + e);
    for (; e + W <= n; e += W) weighted_sum_columns<W, 1>(k, p, b + e, shared_b + e, shared, ldb, out + e);
    for (; e < n; ++e) {
      float sum = 0.0f;
      for (int j = 0; j < k; ++j) sum += p[j] * (j < shared ? shared_b : b)[std::size_t(j) * ldb + e];
      out[e] = sum;
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v4"))) void small_scores_impl(int m, int n, int k, float alpha, const float* a,
                                                                   int lda, const float* b, int ldb, float* c,
                                                                   int ldc, const float* shared_b, int shared) {
  scores_rows<16>(m, n, k, alpha, a, lda, b, ldb, c, ldc, shared_b, shared);
}
__attribute__((target("arch=x86-64-v3"))) void small_scores_impl(int m, int n, int k, float alpha, const float* a,
                                                                   int lda, const float* b, int ldb, float* c,
                                                                   int ldc, const float* shared_b, int shared) {
  scores_rows<8>(m, n, k, alpha, a, lda, b, ldb, c, ldc, shared_b, shared);
}
__attribute__((target("default"))) void small_scores_impl(int m, int n, int k, float alpha, const float* a, int lda,
                                                          const float* b, int ldb, float* c, int ldc,
                                                          const float* shared_b, int shared) {
  scores_rows<4>(m, n, k, alpha, a, lda, b, ldb, c, ldc, shared_b, shared);
}
__attribute__((target("arch=x86-64-v4"))) void small_weighted_sum_impl(int m, int n, int k, const float* a, int lda,
                                                                         const float* b, int ldb, float* c,
                                                                         int ldc, const float* shared_b, int shared) {
  weighted_sum_rows<16, 4>(m, n, k, a, lda, b, ldb, c, ldc, shared_b, shared);
}
__attribute__((target("arch=x86-64-v3"))) void small_weighted_sum_impl(int m, int n, int k, const float* a, int lda,
                                                                         const float* b, int ldb, float* c,
                                                                         int ldc, const float* shared_b, int shared) {
  weighted_sum_rows<8, 8>(m, n, k, a, lda, b, ldb, c, ldc, shared_b, shared);
}
__attribute__((target("default"))) void small_weighted_sum_impl(int m, int n, int k, const float* a, int lda,
                                                                const float* b, int ldb, float* c, int ldc,
                                                                const float* shared_b, int shared) {
  weighted_sum_rows<4, 8>(m, n, k, a, lda, b, ldb, c, ldc, shared_b, shared);
}
#else
void small_scores_impl(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                       int ldc, const float* shared_b, int shared) {
  scores_rows<4>(m, n, k, alpha, a, lda, b, ldb, c, ldc, shared_b, shared);
}
void small_weighted_sum_impl(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
                             int ldc, const float* shared_b, int shared) {
  weighted_sum_rows<4, 8>(m, n, k, a, lda, b, ldb, c, ldc, shared_b, shared);
}
#endif

}  // namespace

void small_scores(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                  int ldc, const float* shared_b, int shared) {
  small_scores_impl(m, n, k, alpha, a, lda, b, ldb, c, ldc, shared ? shared_b : b, shared);
}

void small_scores_t(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                    int ldc) {
  small_scores_t_impl(m, n, k, alpha, a, lda, b, ldb, c, ldc);
}

void small_weighted_sum_t(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc) {
  small_weighted_sum_t_impl(m, n, k, a, lda, b, ldb, c, ldc);
}

void small_weighted_sum(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                        const float* shared_b, int shared) {
  small_weighted_sum_impl(m, n, k, a, lda, b, ldb, c, ldc, shared ? shared_b : b, shared);
}
}  // namespace qvlf::asr::kernels
