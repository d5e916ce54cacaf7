// Float32 products on OpenBLAS: voice activity, and the yardstick the benchmark compares with.
#include "asr/network/kernels.h"

#include <cblas.h>

#include <mutex>

namespace qvlf::asr::kernels {

namespace {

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
}  // namespace qvlf::asr::kernels
