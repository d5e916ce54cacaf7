#pragma once
// Loops over spans, and the one place that calls oneDNN (int8 and float32 products) and OpenBLAS (voice activity,
// and the float32 yardstick the benchmark compares with).
// Callers check shapes; kernels trust them. Everything is row-major with explicit leading dimensions. Kernels run
// on the calling thread, except the two int8 products, which split their blocks over a ThreadPool.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "asr/parallel/thread_pool.h"

namespace qvlf::asr::kernels {

// C[m x n] = alpha * A[m x k] * B[n x k]^T (B holds one output per row, as weights and keys do).
void sgemm_nt(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
              int ldc);
// C[m x n] = alpha * A[m x k] * B[k x n] (attention weights times values, queries times transposed keys).
void sgemm_nn(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c, int ldc);

// The same two products for a handful of rows (decoder steps), as direct loops: BLAS would repack the whole
// key or value block for every call, which costs more than the arithmetic when m is a few rows.
// Rows of B below `shared` are read from shared_b instead (at the same index): the beams' common prompt, kept once.
void small_scores(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                  int ldc, const float* shared_b = nullptr, int shared = 0);
// C = alpha * A B with B [k x n] (keys stored transposed): vectorised along the keys, no horizontal sums.
void small_scores_t(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, float* c,
                    int ldc);
// C = A B^T with B [n x k] (values stored transposed): one long dot product per output.
void small_weighted_sum_t(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc);
void small_weighted_sum(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c, int ldc,
                        const float* shared_b = nullptr, int shared = 0);

// IEEE half precision (binary16, as uint16 bits), rounding to nearest even: the storage of the window's
// cross-attention keys and values for int8 models. F16C converts eight at a time where the CPU has it.
void to_half(const float* x, std::size_t n, std::uint16_t* y);
void from_half(const std::uint16_t* x, std::size_t n, float* y);
float half_to_float(std::uint16_t h);  // one value, in portable code: the fallback, exposed for tests
std::uint16_t float_to_half(float f);
// small_scores_t and small_weighted_sum_t over half B, converted as they are read.
void small_scores_t_half(int m, int n, int k, float alpha, const float* a, int lda, const std::uint16_t* b, int ldb,
                         float* c, int ldc);
void small_weighted_sum_t_half(int m, int n, int k, const float* a, int lda, const std::uint16_t* b, int ldb,
                               float* c, int ldc);

// Exact C = A[m x k] * B[n x k]^T over int8, accumulated in int32, on the oneDNN CPU engine; C's row stride is ldc
// (0: n). Like F32Gemm, each call runs on the calling thread alone and callers split the work. Primitives are
// compiled once per shape and reused. Thread: any; the cache is guarded, and scratch memory is per calling thread.
class Int8Gemm {
 public:
  Int8Gemm();
  ~Int8Gemm();
  Int8Gemm(const Int8Gemm&) = delete;
  Int8Gemm& operator=(const Int8Gemm&) = delete;
  void run(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c, int ldc = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// The same exact product for a few rows of A (decoder steps: beams x one token), as direct AVX-512 VNNI loops
// that read each row of B once for all rows of A. oneDNN's int8 kernels stream unpacked weights far below the
// memory's speed at this size, and packing them for oneDNN would double the model's resident memory.
// vpdpbusd multiplies unsigned by signed bytes, so A runs shifted to A + 128 and the product subtracts
// 128 * rowsum(B_j) again (`b_row_sums`, from int8_row_sums once per weight). Integer sums are exact, so the
// result equals Int8Gemm's to the bit, for any thread count; the pool's threads share the rows of B in fixed blocks.
// `then(j0, j1)`, when given, runs on the thread that just finished columns [j0, j1) of every row of C, so the
// caller's per-column work on them follows while they are in cache, without another hand-over.
// Only call when small_int8_available(). Thread: any; each call keeps its shifted rows per calling thread.
constexpr int SMALL_INT8_ROWS = 8;  // rows of A up to which callers prefer this to Int8Gemm
bool small_int8_available();
void small_int8_gemm(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, const std::int32_t* b_row_sums,
                     std::int32_t* c, const parallel::ThreadPool& pool, int threads = 0,
                     const std::function<void(int, int)>& then = {});
// sums[j] = sum of row j of B [n x k].
void int8_row_sums(const std::int8_t* b, int n, int k, std::int32_t* sums);

// Whether oneDNN's int8 kernels can saturate on this CPU: without VNNI they sum pairs of byte products in 16 bits.
// Int8Gemm then takes exact_int8_gemm instead.
bool int8_products_saturate();
// The same exact product as Int8Gemm (C's row stride ldc), widening to 16 bits before each multiply (AVX2 where
// the CPU has it), on the calling thread.
void exact_int8_gemm(int m, int n, int k, const std::int8_t* a, const std::int8_t* b, std::int32_t* c, int ldc);

// C[m x n] = alpha * A[m x k] * op(B) in float32 on oneDNN's JIT kernels, which use AVX-512 on CPUs the Debian
// OpenBLAS build only drives with AVX2 kernels. op(B) is B^T for B [n x k] (keys, weights) or B [k x n].
// Primitives are compiled once per shape and strides and reused. Each call runs on the calling thread alone,
// so callers split work over threads themselves and a product's summation order never depends on the thread
// count. Thread: any; the cache is guarded, and scratch memory is per calling thread.
class F32Gemm {
 public:
  F32Gemm();
  ~F32Gemm();
  F32Gemm(const F32Gemm&) = delete;
  F32Gemm& operator=(const F32Gemm&) = delete;
  void run(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb, bool b_transposed,
           float* c, int ldc) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Per-row activation quantisation by the rule the loader converts weights by (asr/int8_rule.h). Writes m scales.
void quantize_rows(const float* x, int m, int k, std::int8_t* q, float* scales);

enum class Activation { none, gelu, gelu_tanh };

// y[i][j] = acc[i][j] / (row_scale[i] * col_scale[j]) + bias[j], then the activation, over rows of length n
// (row strides ldacc and ldy). col_inv_scale holds 1 / col_scale; bias may be null.
void dequantize(const std::int32_t* acc, int m, int n, int ldacc, const float* row_scales, const float* col_inv_scales,
                const float* bias, Activation activation, float* y, int ldy);
// y[i][j] = act(y[i][j] + bias[j]) over rows of length n; bias may be null.
void bias_activation(float* y, int m, int n, int ldy, const float* bias, Activation activation);

// Layer norm of each row: mean and mean of squares in float32, var = max(0, E[x^2] - mean^2).
void layer_norm(const float* x, int m, int n, const float* gamma, const float* beta, float eps, float* y);
// In-place softmax of one row.
void softmax(float* x, int n);
// y += x
void add(float* y, const float* x, std::size_t n);

// Scans of one row of logits, vectorised; each gives exactly what the plain loop would.
// The largest of x[0..n), -infinity when n is 0.
float max_value(const float* x, int n);
// The first index holding the largest value, as std::max_element finds it; 0 when n is 0.
int first_max_index(const float* x, int n);
// The sum in double of weights[i] over the i whose logit is not -infinity, in sixteen interleaved partial sums
// (a fixed order, so the same row always gives the same sum).
double sum_allowed(const float* weights, const float* logits, int n);

// Scalar building blocks, exposed for tests: vectorisable exp (relative error ~1e-7 above the float floor) and
// erf (absolute error ~1e-7).
float fast_exp(float x);
float fast_erf(float x);
float gelu(float x);       // 0.5 x (1 + erf(x / sqrt 2))
float gelu_tanh(float x);  // 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))

}  // namespace qvlf::asr::kernels
