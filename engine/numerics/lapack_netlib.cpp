// The platform layer under `lapack`: Debian's netlib reference BLAS (with its C interface) and
// LAPACK built with 64-bit integers, loaded by their full paths on the first call. Loading them
// by path pins the reference build (the generic libblas64.so.3 is an alternatives link that an
// optimised build, whose kernels and bits vary by processor, could take over), and loading them
// late spares every command that never solves anything their start-up, the Fortran runtime's
// included. The prototypes are our own: every integer is 64 bits, CBLAS enumerations are C ints,
// and Fortran character arguments carry their hidden lengths at the end.
#include "numerics/lapack.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

extern "C" {
double cblas_ddot(int64_t n, const double* x, int64_t incx, const double* y, int64_t incy);
void cblas_dgemv(int order, int trans, int64_t m, int64_t n, double alpha, const double* a, int64_t lda,
                 const double* x, int64_t incx, double beta, double* y, int64_t incy);
void cblas_dgemm(int order, int trans_a, int trans_b, int64_t m, int64_t n, int64_t k, double alpha,
                 const double* a, int64_t lda, const double* b, int64_t ldb, double beta, double* c,
                 int64_t ldc);
void cblas_dsyrk(int order, int uplo, int trans, int64_t n, int64_t k, double alpha, const double* a,
                 int64_t lda, double beta, double* c, int64_t ldc);
void dgesv_(const int64_t* n, const int64_t* nrhs, double* a, const int64_t* lda, int64_t* ipiv,
            double* b, const int64_t* ldb, int64_t* info);
void dgesdd_(const char* jobz, const int64_t* m, const int64_t* n, double* a, const int64_t* lda,
             double* s, double* u, const int64_t* ldu, double* vt, const int64_t* ldvt, double* work,
             const int64_t* lwork, int64_t* iwork, int64_t* info, size_t jobz_len);
void dsyevd_(const char* jobz, const char* uplo, const int64_t* n, double* a, const int64_t* lda,
             double* w, double* work, const int64_t* lwork, int64_t* iwork, const int64_t* liwork,
             int64_t* info, size_t jobz_len, size_t uplo_len);

// LAPACK reports an illegal argument through XERBLA, whose reference version prints a line
// and STOPs the whole process with status 0. Our calls pass legal arguments, but a NaN that
// reaches an inner scaling step (dbdsdc, dstedc on a NaN block) trips its check. This
// definition, exported from the program, takes precedence over the libraries' own: the routine returns its negative INFO
// (or, inside a driver, carries on with NaN values) and the caller sees a failed or NaN result.
void xerbla_(const char* name, const int64_t* info, size_t name_len) {}
}

namespace kvt::lapack {
namespace {

struct Netlib {
  decltype(&cblas_ddot) ddot = nullptr;
  decltype(&cblas_dgemv) dgemv = nullptr;
  decltype(&cblas_dgemm) dgemm = nullptr;
  decltype(&cblas_dsyrk) dsyrk = nullptr;
  decltype(&dgesv_) dgesv = nullptr;
  decltype(&dgesdd_) dgesdd = nullptr;
  decltype(&dsyevd_) dsyevd = nullptr;
};

// A missing or broken reference library is an installation fault that no caller can work
// around (the routines have no error path): one line, then the process stops.
[[noreturn]] void unusable(const char* path, const char* what) {
  std::fprintf(stderr, "kvt-engine: cannot use %s: %s\n", path, what ? what : "unknown error");
  std::abort();
}

Netlib load() {
  // BLAS first: LAPACK's own need for libblas64.so.3 is then met by the library already loaded.
  void* blas = ::dlopen(KVT_BLAS64_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!blas) unusable(KVT_BLAS64_PATH, ::dlerror());
  void* lapack = ::dlopen(KVT_LAPACK64_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lapack) unusable(KVT_LAPACK64_PATH, ::dlerror());
  Netlib n;
  auto bind = [](void* lib, const char* path, auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (!fn) unusable(path, ::dlerror());
  };
  bind(blas, KVT_BLAS64_PATH, n.ddot, "cblas_ddot");
  bind(blas, KVT_BLAS64_PATH, n.dgemv, "cblas_dgemv");
  bind(blas, KVT_BLAS64_PATH, n.dgemm, "cblas_dgemm");
  bind(blas, KVT_BLAS64_PATH, n.dsyrk, "cblas_dsyrk");
  bind(lapack, KVT_LAPACK64_PATH, n.dgesv, "dgesv_");
  bind(lapack, KVT_LAPACK64_PATH, n.dgesdd, "dgesdd_");
  bind(lapack, KVT_LAPACK64_PATH, n.dsyevd, "dsyevd_");
  return n;
}

// Loaded once, thread-safely, on the first routine called.
const Netlib& netlib() {
  static const Netlib n = load();
  return n;
}

double ddot(int64_t n, const double* x, int64_t incx, const double* y, int64_t incy) {
  return netlib().ddot(n, x, incx, y, incy);
}

void dgemv(Order order, Trans trans, int64_t m, int64_t n, double alpha, const double* a, int64_t lda,
           const double* x, int64_t incx, double beta, double* y, int64_t incy) {
  netlib().dgemv(std::to_underlying(order), std::to_underlying(trans), m, n, alpha, a, lda, x, incx, beta,
              y, incy);
}

void dgemm(Order order, Trans trans_a, Trans trans_b, int64_t m, int64_t n, int64_t k, double alpha,
           const double* a, int64_t lda, const double* b, int64_t ldb, double beta, double* c,
           int64_t ldc) {
  netlib().dgemm(std::to_underlying(order), std::to_underlying(trans_a), std::to_underlying(trans_b), m, n,
              k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void dsyrk(Order order, Uplo uplo, Trans trans, int64_t n, int64_t k, double alpha, const double* a,
           int64_t lda, double beta, double* c, int64_t ldc) {
  netlib().dsyrk(std::to_underlying(order), std::to_underlying(uplo), std::to_underlying(trans), n, k,
              alpha, a, lda, beta, c, ldc);
}

void dgesdd(const char* jobz, const int64_t* m, const int64_t* n, double* a, const int64_t* lda,
            double* s, double* u, const int64_t* ldu, double* vt, const int64_t* ldvt, double* work,
            const int64_t* lwork, int64_t* iwork, int64_t* info) {
  netlib().dgesdd(jobz, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, iwork, info, 1);
}

void dsyevd(const char* jobz, const char* uplo, const int64_t* n, double* a, const int64_t* lda,
            double* w, double* work, const int64_t* lwork, int64_t* iwork, const int64_t* liwork,
            int64_t* info) {
  netlib().dsyevd(jobz, uplo, n, a, lda, w, work, lwork, iwork, liwork, info, 1, 1);
}

void dgesv(const int64_t* n, const int64_t* nrhs, double* a, const int64_t* lda, int64_t* ipiv, double* b,
           const int64_t* ldb, int64_t* info) {
  netlib().dgesv(n, nrhs, a, lda, ipiv, b, ldb, info);
}

constexpr Routines NETLIB = {ddot, dgemv, dgemm, dsyrk, dgesv, dgesdd, dsyevd};

}  // namespace

const Routines& reference() { return NETLIB; }

}  // namespace kvt::lapack
