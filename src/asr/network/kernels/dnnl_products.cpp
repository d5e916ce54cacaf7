// The products on oneDNN's CPU engine: exact int8 and float32, each call pinned to the calling thread.
#include "asr/network/kernels.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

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

namespace qvlf::asr::kernels {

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
  if (int8_products_saturate()) {
    exact_int8_gemm(m, n, k, a, b, c, ldc > 0 ? ldc : n);
    return;
  }
  _impl->product(m, n, k, a, b, c, ldc > 0 ? ldc : n);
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
}  // namespace qvlf::asr::kernels
