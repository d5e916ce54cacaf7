#pragma once
// The network's operations: each checks its shapes, then hands spans to a kernel. Activations are float32,
// row-major, one row per time step or token.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "asr/network/kernels.h"

namespace qvlf::asr {

struct Weight;

namespace ops {

using kernels::Activation;

// y = x W^T + b with W [out x in] in int8 (per-row scales) or float32, as the model file holds it.
struct Linear {
  int out = 0;
  int in = 0;
  const std::int8_t* q = nullptr;  // int8 weights, or null
  std::vector<float> inv_scale;    // 1 / row scale, for int8
  std::vector<std::int32_t> row_sums;  // sum of each int8 row, for the few-rows kernel; empty: oneDNN only
  const float* f = nullptr;        // float32 weights, or null
  const float* bias = nullptr;     // may be null

  bool quantized() const { return q != nullptr; }
};

// Builds a Linear over a weight from the model file; throws FormatError when its shape is not [out x in].
Linear make_linear(const Weight& weight, const float* bias, std::size_t bias_size, int out, int in,
                   const char* name);

// The buffers one thread needs to finish a block of rows of a product on its own: the rows quantised, their
// integer sums, and float rows (a convolution's columns, the feed-forward's hidden layer, the cross-attention's
// keys and values before they are transposed). A block's intermediates stay this size whatever the window's length.
struct RowBlock {
  std::vector<std::int8_t> q;
  std::vector<float> scales;
  std::vector<std::int32_t> acc;
  std::vector<float> rows;
  std::vector<float> columns;
};

// Row blocks lent to the ranges of a parallel loop, one per range while it runs, so the blocks in use never
// outnumber the threads. Thread: any.
class RowBlocks {
 public:
  class Lease {
   public:
    Lease(RowBlocks& owner, std::unique_ptr<RowBlock> block) : _owner(owner), _block(std::move(block)) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    RowBlock& operator*() const { return *_block; }
    RowBlock* operator->() const { return _block.get(); }

   private:
    RowBlocks& _owner;
    std::unique_ptr<RowBlock> _block;
  };
  Lease take();

 private:
  std::mutex _lock;
  std::vector<std::unique_ptr<RowBlock>> _idle;  // guarded by _lock
  std::size_t _made = 0;                         // guarded by _lock
};

// Buffers reused across the layers of one call, so large activations are not reallocated per op: whole
// products of a few rows use the first four; long ones work a block of rows at a time in `blocks`.
struct Scratch {
  std::vector<std::int8_t> q;
  std::vector<float> row_scales;
  std::vector<std::int32_t> acc;
  std::vector<float> columns;
  RowBlocks blocks;
};

// Shared machinery of one network: the int8 and float32 product engines and the threads that share the work.
// Every op splits its work into pieces that each compute on one thread, in an order fixed by the shapes alone, so
// results never depend on the thread count; work too small to pay for a hand-over stays on the calling thread.
struct Context {
  explicit Context(int threads = 1) : pool(threads) {}
  kernels::Int8Gemm int8;
  kernels::F32Gemm f32;  // attention, the convolutions and float32 weights
  parallel::ThreadPool pool;
  int threads() const { return pool.threads(); }
};

// One call's use of a Context: its engines, and how many of the pool's threads this call may use (0: all), so
// callers sharing a network each keep their own limit. A Context alone converts to a call on every thread.
struct Call {
  Call(const Context& ctx, int threads = 0) : int8(ctx.int8), f32(ctx.f32), pool(ctx.pool), threads(threads) {}
  const kernels::Int8Gemm& int8;
  const kernels::F32Gemm& f32;
  const parallel::ThreadPool& pool;
  int threads;

  template <class Body>
  void parallel_for(int count, int grain, Body&& body) const {
    pool.parallel_for(count, grain, std::forward<Body>(body), threads);
  }
};

// y [m x out] = activation(x [m x in] W^T + b).
void linear(const Call& ctx, const Linear& w, const float* x, int m, float* y, Activation activation,
            Scratch& scratch);

// The feed-forward block y = out(activation(in(x))) for x [m x in.in], y [m x out.out].
// Long inputs run a block of rows at a time through both products, so the hidden layer (4 d wide) never exists
// for more rows than the threads hold blocks; each row's result is what the two linears give.
void feed_forward(const Call& ctx, const Linear& in, const Linear& out, const float* x, int m, float* y,
                  Activation activation, Scratch& scratch);

// Rows of y [m x out] = x W^T + b for W [2 d' x in], written transposed and split in two: keys [d' x m] from the
// first d' outputs and values [d' x m] from the rest (row strides m), the layout decoder steps read the window in.
// The second form stores them in IEEE half precision.
void linear_transposed_halves(const Call& ctx, const Linear& w, const float* x, int m, float* keys, float* values,
                              Scratch& scratch);
void linear_transposed_halves(const Call& ctx, const Linear& w, const float* x, int m, std::uint16_t* keys,
                              std::uint16_t* values, Scratch& scratch);

// 1-D convolution, kernel 3, zero padding 1, `stride` 1 or 2, via im2col + the product above. The input is read
// as x(c, t) = x[c * channel_stride + t * time_stride], so both channel-major mel and time-major activations
// work; w is [out x in*3] (in-major). The output is time-major [t_out x out] with t_out = (t - 1) / stride + 1.
void conv1d(const Call& ctx, const Linear& w, const float* x, int in, int t, std::size_t channel_stride,
            std::size_t time_stride, int stride, float* y, Activation activation, Scratch& scratch);

// Multi-head scaled dot-product attention, softmax(Q K^T / sqrt(dh)) V per head.
// Q is [queries x heads*dh] (row stride ldq), K and V [keys x heads*dh] (strides ldk, ldv), out
// [queries x heads*dh] (ldo); `batches` independent problems follow each other at the given batch strides.
// With causal_offset >= 0, query i sees keys 0 .. causal_offset + i only. With keys_transposed, K is stored
// [heads*dh x keys] (row stride ldk, batch stride k_batch), the layout the decoder keeps the window's keys in;
// likewise V with values_transposed. With shared_keys > 0 (K and V stored row by row, at most ATTENTION_FEW_QUERIES
// queries), every batch reads its first shared_keys rows of K and V from batch 0: the beams' common prompt.
// Transposed K and V may come in IEEE half precision instead (k_half, v_half in place of k, v; same strides).
constexpr int ATTENTION_FEW_QUERIES = 8;
struct AttentionArgs {
  int batches = 1;
  int heads = 1;
  int head_dim = 64;
  int queries = 0;
  int keys = 0;
  int causal_offset = -1;
  int shared_keys = 0;
  bool keys_transposed = false;
  bool values_transposed = false;
  const float* q = nullptr;
  int ldq = 0;
  std::size_t q_batch = 0;
  const float* k = nullptr;
  const std::uint16_t* k_half = nullptr;
  int ldk = 0;
  std::size_t k_batch = 0;
  const float* v = nullptr;
  const std::uint16_t* v_half = nullptr;
  int ldv = 0;
  std::size_t v_batch = 0;
  float* out = nullptr;
  int ldo = 0;
  std::size_t out_batch = 0;
};
void attention(const Call& ctx, const AttentionArgs& args);

// Per-row layer norm, eps 1e-5.
void layer_norm(const Call& ctx, const float* x, int m, int n, const float* gamma, const float* beta, float* y);

// y += x
void add(const Call& ctx, float* y, const float* x, std::size_t n);

}  // namespace ops
}  // namespace qvlf::asr
