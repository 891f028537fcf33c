// The x86-64 baseline GEMM, and the choice between it and the AVX2+FMA build at load.
#include <cstdint>

#define KVT_EIGEN_NAMESPACE kvt_eigen_baseline
#define KVT_GEMM_SET baseline
#include "radio/onnx_gemm_kernel.inc"

#include "radio/onnx_graph.h"

namespace kvt::onnx {

namespace avx2 {
void gemm(int64_t m, int64_t n, int64_t k, const float* a, const float* b, float* c, int64_t ldc);
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

void gemm(bool use_avx2, int64_t m, int64_t n, int64_t k, const float* a, const float* b, float* c, int64_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) c[i * ldc + j] = 0.0f;
    return;
  }
  if (use_avx2) avx2::gemm(m, n, k, a, b, c, ldc);
  else baseline::gemm(m, n, k, a, b, c, ldc);
}

}  // namespace kvt::onnx
