// The AVX2+FMA GEMM: the only file built with those instructions (Eigen's kernels use FMA
// explicitly); called only after the processor has been found to have them. It includes
// nothing but Eigen, so that no inline function of the standard library is emitted here with
// instructions the baseline callers may lack.
#include <cstdint>

#define KVT_EIGEN_NAMESPACE kvt_eigen_avx2
#define KVT_GEMM_SET avx2
#include "radio/onnx_gemm_kernel.inc"
