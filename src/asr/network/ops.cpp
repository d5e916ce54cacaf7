#include "asr/network/ops.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "asr/model_file.h"
#include "base/errors.h"

namespace qvlf::asr::ops {

namespace {

constexpr float LAYER_NORM_EPS = 1e-5f;

// Query rows up to which attention runs as direct loops rather than BLAS calls.
constexpr int SMALL_ROWS = 8;
static_assert(ATTENTION_FEW_QUERIES <= SMALL_ROWS, "shared keys are read by the few-rows kernels alone");

// Products run in blocks of this many input rows, or for fewer than two such blocks, of this many outputs; each
// block is one product on one thread, so the blocks are the same whatever the thread count.
constexpr int ROW_BLOCK = 128;
constexpr int COLUMN_BLOCK = 512;
constexpr int INT8_COLUMN_BLOCK = 256;

// The least memory a piece of work handed to another thread should stream (weights, keys and values): below it,
// the hand-over costs about what the piece saves.
constexpr std::size_t PIECE_BYTES = 128 << 10;

int grain_for(std::size_t bytes_per_item) {
  return int(std::max<std::size_t>(1, PIECE_BYTES / std::max<std::size_t>(1, bytes_per_item)));
}

void check(bool ok, const char* what) {
  if (!ok) throw InvalidArgumentError(std::string("network: bad shape in ") + what);
}

template <class T>
T* grow(std::vector<T>& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

// Rows of y = activation(x W^T + b), at most a row block, on the calling thread with the block's buffers. Each
// row comes out as the whole product's row would: quantisation is per row, and the rest per element.
void linear_rows(const Call& ctx, const Linear& w, const float* x, int rows, float* y, Activation activation,
                 RowBlock& block) {
  const int out = w.out, in = w.in;
  if (w.quantized()) {
    std::int8_t* q = grow(block.q, std::size_t(rows) * in);
    float* scales = grow(block.scales, std::size_t(rows));
    std::int32_t* acc = grow(block.acc, std::size_t(rows) * out);
    kernels::quantize_rows(x, rows, in, q, scales);
    ctx.int8.run(rows, out, in, q, w.q, acc, out);
    kernels::dequantize(acc, rows, out, out, scales, w.inv_scale.data(), w.bias, activation, y, out);
  } else {
    ctx.f32.run(rows, out, in, 1.0f, x, in, w.f, in, true, y, out);
    kernels::bias_activation(y, rows, out, out, w.bias, activation);
  }
}

// Runs body(r0, rows, block) over the row blocks of [0, m), each range of blocks with a block of buffers of its own.
template <class Body>
void for_row_blocks(const Call& ctx, int m, Scratch& scratch, Body&& body) {
  const int blocks = (m + ROW_BLOCK - 1) / ROW_BLOCK;
  ctx.parallel_for(blocks, 1, [&](int begin, int end) {
    const RowBlocks::Lease block = scratch.blocks.take();
    for (int b = begin; b < end; ++b) {
      const int r0 = b * ROW_BLOCK;
      body(r0, std::min(ROW_BLOCK, m - r0), *block);
    }
  });
}

}  // namespace

RowBlocks::Lease::~Lease() {
  const std::lock_guard guard(_owner._lock);
  _owner._idle.push_back(std::move(_block));
}

RowBlocks::Lease RowBlocks::take() {
  const std::lock_guard guard(_lock);
  if (!_idle.empty()) {
    std::unique_ptr<RowBlock> block = std::move(_idle.back());
    _idle.pop_back();
    return Lease(*this, std::move(block));
  }
  // Room for every block there is, so that giving one back (in a destructor) never allocates.
  _idle.reserve(++_made);
  return Lease(*this, std::make_unique<RowBlock>());
}

Linear make_linear(const Weight& weight, const float* bias, std::size_t bias_size, int out, int in,
                   const char* name) {
  if (weight.rows != std::size_t(out) || weight.cols != std::size_t(in) || (bias && bias_size != std::size_t(out)))
    throw FormatError(std::string("model.bin: ") + name + " has the wrong shape for this network");
  Linear linear;
  linear.out = out;
  linear.in = in;
  linear.bias = bias;
  if (weight.quantized()) {
    linear.q = weight.q.data();
    linear.inv_scale.resize(std::size_t(out));
    for (int r = 0; r < out; ++r) linear.inv_scale[std::size_t(r)] = 1.0f / weight.scale[std::size_t(r)];
    if (kernels::small_int8_available()) {
      linear.row_sums.resize(std::size_t(out));
      kernels::int8_row_sums(linear.q, out, in, linear.row_sums.data());
    }
  } else {
    linear.f = weight.f.data();
  }
  return linear;
}

void linear(const Call& ctx, const Linear& w, const float* x, int m, float* y, Activation activation,
            Scratch& scratch) {
  check(m >= 0 && w.out > 0 && w.in > 0 && (w.q || w.f), "linear");
  if (m == 0) return;
  const int out = w.out, in = w.in;
  // Each block finishes its own outputs (scales, bias, activation) on the thread that computed them: one
  // hand-over per product, and the block's results are still in cache.
  if (m >= 2 * ROW_BLOCK) {
    // Long inputs (the encoder's) a row block at a time, each block's intermediates in buffers of its own thread.
    for_row_blocks(ctx, m, scratch, [&](int r0, int rows, RowBlock& block) {
      linear_rows(ctx, w, x + std::size_t(r0) * in, rows, y + std::size_t(r0) * out, activation, block);
    });
    return;
  }
  if (w.quantized()) {
    std::int8_t* q = grow(scratch.q, std::size_t(m) * in);
    float* scales = grow(scratch.row_scales, std::size_t(m));
    std::int32_t* acc = grow(scratch.acc, std::size_t(m) * out);
    const auto finish = [&](int r0, int rows, int c0, int columns) {
      kernels::dequantize(acc + std::size_t(r0) * out + c0, rows, columns, out, scales + r0, w.inv_scale.data() + c0,
                          w.bias ? w.bias + c0 : nullptr, activation, y + std::size_t(r0) * out + c0, out);
    };
    kernels::quantize_rows(x, m, in, q, scales);
    // Decoder steps (a few rows) read every weight once per product, and stream them faster in the direct
    // kernel; both give the same integers.
    if (m <= kernels::SMALL_INT8_ROWS && !w.row_sums.empty() && kernels::small_int8_available()) {
      kernels::small_int8_gemm(m, out, in, q, w.q, w.row_sums.data(), acc, ctx.pool, ctx.threads,
                               [&](int c0, int c1) { finish(0, m, c0, c1 - c0); });
      return;
    }
    const int blocks = (out + INT8_COLUMN_BLOCK - 1) / INT8_COLUMN_BLOCK;
    ctx.parallel_for(blocks, grain_for(std::size_t(INT8_COLUMN_BLOCK) * in), [&](int begin, int end) {
      for (int block = begin; block < end; ++block) {
        const int c0 = block * INT8_COLUMN_BLOCK, columns = std::min(INT8_COLUMN_BLOCK, out - c0);
        ctx.int8.run(m, columns, in, q, w.q + std::size_t(c0) * in, acc + c0, out);
        finish(0, m, c0, columns);
      }
    });
    return;
  }
  const int blocks = (out + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
  ctx.parallel_for(blocks, grain_for(std::size_t(COLUMN_BLOCK) * in * sizeof(float)), [&](int begin, int end) {
    for (int block = begin; block < end; ++block) {
      const int c0 = block * COLUMN_BLOCK, columns = std::min(COLUMN_BLOCK, out - c0);
      ctx.f32.run(m, columns, in, 1.0f, x, in, w.f + std::size_t(c0) * in, in, true, y + c0, out);
      kernels::bias_activation(y + c0, m, columns, out, w.bias ? w.bias + c0 : nullptr, activation);
    }
  });
}

void feed_forward(const Call& ctx, const Linear& in, const Linear& out, const float* x, int m, float* y,
                  Activation activation, Scratch& scratch) {
  check(m >= 0 && in.out == out.in, "feed_forward");
  if (m == 0) return;
  if (m < 2 * ROW_BLOCK) {
    const RowBlocks::Lease block = scratch.blocks.take();
    float* hidden = grow(block->rows, std::size_t(m) * in.out);
    linear(ctx, in, x, m, hidden, activation, scratch);
    linear(ctx, out, hidden, m, y, Activation::none, scratch);
    return;
  }
  for_row_blocks(ctx, m, scratch, [&](int r0, int rows, RowBlock& block) {
    float* hidden = grow(block.rows, std::size_t(rows) * in.out);
    linear_rows(ctx, in, x + std::size_t(r0) * in.in, rows, hidden, activation, block);
    linear_rows(ctx, out, hidden, rows, y + std::size_t(r0) * out.out, Activation::none, block);
  });
}

void linear_transposed_halves(const Call& ctx, const Linear& w, const float* x, int m, float* keys, float* values,
                              Scratch& scratch) {
  check(m >= 0 && w.out % 2 == 0, "linear_transposed_halves");
  const int half = w.out / 2;
  for_row_blocks(ctx, m, scratch, [&](int r0, int rows, RowBlock& block) {
    float* kv = grow(block.rows, std::size_t(rows) * w.out);
    linear_rows(ctx, w, x + std::size_t(r0) * w.in, rows, kv, Activation::none, block);
    // In tiles of 16 channels: the tile's source lines stay in L1 while each output row is written along, where
    // a row at a time would touch a new cache line with every store.
    constexpr int TILE_CHANNELS = 16;
    for (int c0 = 0; c0 < half; c0 += TILE_CHANNELS)
      for (int c = c0; c < std::min(half, c0 + TILE_CHANNELS); ++c) {
        float* key = keys + std::size_t(c) * m + r0;
        float* value = values + std::size_t(c) * m + r0;
        for (int j = 0; j < rows; ++j) {
          const float* row = kv + std::size_t(j) * w.out;
          key[j] = row[c];
          value[j] = row[half + c];
        }
      }
  });
}

void linear_transposed_halves(const Call& ctx, const Linear& w, const float* x, int m, std::uint16_t* keys,
                              std::uint16_t* values, Scratch& scratch) {
  check(m >= 0 && w.out % 2 == 0, "linear_transposed_halves");
  const int half = w.out / 2;
  for_row_blocks(ctx, m, scratch, [&](int r0, int rows, RowBlock& block) {
    float* kv = grow(block.rows, std::size_t(rows) * w.out);
    linear_rows(ctx, w, x + std::size_t(r0) * w.in, rows, kv, Activation::none, block);
    // Each channel's rows gathered into a float line, then converted to half along it.
    float* line = grow(block.columns, 2 * std::size_t(rows));
    for (int c = 0; c < half; ++c) {
      for (int j = 0; j < rows; ++j) {
        const float* row = kv + std::size_t(j) * w.out;
        line[j] = row[c];
        line[rows + j] = row[half + c];
      }
      kernels::to_half(line, std::size_t(rows), keys + std::size_t(c) * m + r0);
      kernels::to_half(line + rows, std::size_t(rows), values + std::size_t(c) * m + r0);
    }
  });
}

void conv1d(const Call& ctx, const Linear& w, const float* x, int in, int t, std::size_t channel_stride,
            std::size_t time_stride, int stride, float* y, Activation activation, Scratch& scratch) {
  check(in > 0 && t > 0 && (stride == 1 || stride == 2) && w.in == in * 3, "conv1d");
  const int t_out = (t - 1) / stride + 1;
  const int width = in * 3;
  // Rows [begin, end) of the im2col matrix, from row `begin` at `columns`.
  const auto unfold = [&](int begin, int end, float* columns) {
    for (int o = begin; o < end; ++o) {
      float* row = columns + std::size_t(o - begin) * width;
      for (int k = 0; k < 3; ++k) {
        const int s = o * stride + k - 1;
        if (s < 0 || s >= t) {
          for (int c = 0; c < in; ++c) row[c * 3 + k] = 0.0f;
        } else {
          const float* src = x + std::size_t(s) * time_stride;
          for (int c = 0; c < in; ++c) row[c * 3 + k] = src[std::size_t(c) * channel_stride];
        }
      }
    }
  };
  if (t_out >= 2 * ROW_BLOCK) {
    // A window's columns a row block at a time: the whole matrix would be three times the output.
    for_row_blocks(ctx, t_out, scratch, [&](int r0, int rows, RowBlock& block) {
      float* columns = grow(block.columns, std::size_t(rows) * width);
      unfold(r0, r0 + rows, columns);
      linear_rows(ctx, w, columns, rows, y + std::size_t(r0) * w.out, activation, block);
    });
    return;
  }
  float* columns = grow(scratch.columns, std::size_t(t_out) * width);
  ctx.parallel_for(t_out, 64, [&](int begin, int end) { unfold(begin, end, columns + std::size_t(begin) * width); });
  // The columns buffer is an input of the product below, which reuses the other scratch buffers only.
  std::vector<float> held = std::move(scratch.columns);
  linear(ctx, w, held.data(), t_out, y, activation, scratch);
  scratch.columns = std::move(held);
}

void attention(const Call& ctx, const AttentionArgs& a) {
  check(a.batches > 0 && a.heads > 0 && a.head_dim > 0 && a.queries >= 0 && a.keys > 0, "attention");
  check(a.causal_offset < 0 || a.causal_offset + a.queries <= a.keys, "attention (causal)");
  check(a.shared_keys == 0 || (a.shared_keys > 0 && !a.keys_transposed && !a.values_transposed &&
                               a.queries <= ATTENTION_FEW_QUERIES),
        "attention (shared keys)");
  check((!a.k_half || a.keys_transposed) && (!a.v_half || a.values_transposed), "attention (half keys)");
  if (a.queries == 0) return;
  const float scale = 1.0f / std::sqrt(float(a.head_dim));
  // Blocks of queries keep a block's score rows in cache between the two products; long blocks spare OpenBLAS
  // from packing the same keys again for every few queries.
  const int block = a.queries >= 1024 ? 256 : 64;
  const int blocks = (a.queries + block - 1) / block;
  const int tasks = a.batches * a.heads * blocks;
  // A task streams its head's keys and values (a decoder step's tasks little else).
  const std::size_t task_bytes = std::size_t(a.keys) * a.head_dim * 2 * sizeof(float);
  ctx.parallel_for(tasks, grain_for(task_bytes), [&](int begin, int end) {
    // One score block per pool thread, kept across calls: a fresh 1.5 MB block per layer costs page faults.
    thread_local std::vector<float> scores;
    grow(scores, std::size_t(std::min(block, a.queries)) * a.keys);
    // Half keys and values for many queries: the head's part converted to float32 once per task for oneDNN.
    thread_local std::vector<float> keys_f, values_f;
    for (int task = begin; task < end; ++task) {
      const int b = task / (a.heads * blocks);
      const int h = (task / blocks) % a.heads;
      const int r0 = (task % blocks) * block;
      const int rows = std::min(block, a.queries - r0);
      // Causal rows see a prefix of the keys; the longest prefix of this block bounds the products.
      const int keys = a.causal_offset < 0 ? a.keys : a.causal_offset + r0 + rows;
      const float* q = a.q + b * a.q_batch + std::size_t(r0) * a.ldq + std::size_t(h) * a.head_dim;
      const std::size_t k_at =
          b * a.k_batch + std::size_t(h) * a.head_dim * (a.keys_transposed ? std::size_t(a.ldk) : 1);
      const std::size_t v_at =
          b * a.v_batch + std::size_t(h) * a.head_dim * (a.values_transposed ? std::size_t(a.ldv) : 1);
      const float* k = a.k_half ? nullptr : a.k + k_at;
      const float* v = a.v_half ? nullptr : a.v + v_at;
      float* out = a.out + b * a.out_batch + std::size_t(r0) * a.ldo + std::size_t(h) * a.head_dim;
      const bool few = rows <= SMALL_ROWS;
      int ldk = a.ldk, ldv = a.ldv;
      // The head's [head_dim x keys] half rows as float rows of `keys`.
      const auto widen = [&](const std::uint16_t* from, int ld, std::vector<float>& to) {
        float* rows_f = grow(to, std::size_t(a.head_dim) * keys);
        for (int e = 0; e < a.head_dim; ++e)
          kernels::from_half(from + std::size_t(e) * ld, std::size_t(keys), rows_f + std::size_t(e) * keys);
        return rows_f;
      };
      if (a.k_half && !few) {
        k = widen(a.k_half + k_at, a.ldk, keys_f);
        ldk = keys;
      }
      if (a.v_half && !few) {
        v = widen(a.v_half + v_at, a.ldv, values_f);
        ldv = keys;
      }
      if (a.k_half && few)
        kernels::small_scores_t_half(rows, keys, a.head_dim, scale, q, a.ldq, a.k_half + k_at, a.ldk, scores.data(),
                                     keys);
      else if (a.keys_transposed && few)
        kernels::small_scores_t(rows, keys, a.head_dim, scale, q, a.ldq, k, a.ldk, scores.data(), keys);
      else if (a.keys_transposed)
        ctx.f32.run(rows, keys, a.head_dim, scale, q, a.ldq, k, ldk, false, scores.data(), keys);
      else if (few)
        kernels::small_scores(rows, keys, a.head_dim, scale, q, a.ldq, k, a.ldk, scores.data(), keys,
                              a.k + std::size_t(h) * a.head_dim, a.shared_keys);
      else
        ctx.f32.run(rows, keys, a.head_dim, scale, q, a.ldq, k, a.ldk, true, scores.data(), keys);
      for (int i = 0; i < rows; ++i) {
        float* row = scores.data() + std::size_t(i) * keys;
        const int visible = a.causal_offset < 0 ? keys : a.causal_offset + r0 + i + 1;
        kernels::softmax(row, visible);
        std::fill(row + visible, row + keys, 0.0f);
      }
      if (a.v_half && few)
        kernels::small_weighted_sum_t_half(rows, a.head_dim, keys, scores.data(), keys, a.v_half + v_at, a.ldv, out,
                                           a.ldo);
      else if (a.values_transposed && few)
        kernels::small_weighted_sum_t(rows, a.head_dim, keys, scores.data(), keys, v, a.ldv, out, a.ldo);
      else if (a.values_transposed)
        ctx.f32.run(rows, a.head_dim, keys, 1.0f, scores.data(), keys, v, ldv, true, out, a.ldo);
      else if (few)
        kernels::small_weighted_sum(rows, a.head_dim, keys, scores.data(), keys, v, a.ldv, out, a.ldo,
                                    a.v + std::size_t(h) * a.head_dim, a.shared_keys);
      else
        ctx.f32.run(rows, a.head_dim, keys, 1.0f, scores.data(), keys, v, a.ldv, false, out, a.ldo);
    }
  });
}

void layer_norm(const Call& ctx, const float* x, int m, int n, const float* gamma, const float* beta, float* y) {
  check(m >= 0 && n > 0 && gamma && beta, "layer_norm");
  ctx.parallel_for(m, grain_for(std::size_t(n) * sizeof(float) * 4), [&](int begin, int end) {
    kernels::layer_norm(x + std::size_t(begin) * n, end - begin, n, gamma, beta, LAYER_NORM_EPS,
                        y + std::size_t(begin) * n);
  });
}

void add(const Call& ctx, float* y, const float* x, std::size_t n) {
  constexpr std::size_t SPAN = 1024;
  const int spans = int((n + SPAN - 1) / SPAN);
  ctx.parallel_for(spans, grain_for(SPAN * sizeof(float) * 3), [&](int begin, int end) {
    const std::size_t from = std::size_t(begin) * SPAN, to = std::min(n, std::size_t(end) * SPAN);
    kernels::add(y + from, x + from, to - from);
  });
}

}  // namespace qvlf::asr::ops
