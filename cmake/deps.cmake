# Every outside library the engine links, gathered behind one interface target.
find_package(PkgConfig REQUIRED)
find_package(simdjson REQUIRED)
find_package(fmt REQUIRED)
find_package(TBB REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
# libcurl for the outside-HTTP client: its headers only, as the client loads the library by
# its Debian path on the first request (net/http.cpp), so a command that never fetches neither
# loads nor binds curl and its TLS, LDAP, SSH and HTTP/2 stack. The desktop shell and the
# tunnel call curl themselves and link it.
find_package(CURL REQUIRED)
find_library(KVT_LIBCURL NAMES libcurl.so.4 PATHS /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH REQUIRED)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../engine/net/http.cpp PROPERTIES
  COMPILE_DEFINITIONS "KVT_LIBCURL_PATH=\"${KVT_LIBCURL}\"")
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp)
# ICU for the Unicode letter property and full case mapping of driver codes and transcript
# words: its headers only, as the engine loads the library on first use (base/icu.cpp).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# The Secret Service client that keeps the subscriber token in the login keyring: its headers
# only, as the keyring loads the library itself when an account command first needs it.
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# MP3 decoding of team-radio clips for the voice prints: its headers only, as the decoder loads
# the library itself on the first clip (radio/audio.cpp).
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
# The speaker network's model file is read through ONNX's own protobuf classes (linked to the
# model reader's own library only: the definitions and headers stay with it); the inference is
# the engine's own, its matrix products through Eigen.
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)

# The netlib reference BLAS/LAPACK with 64-bit integers, pinned by path: the generic
# libblas64.so.3 is an alternatives link that an optimised build could take over, and
# an optimised build picks its kernels by processor, so its bits vary between machines.
# The engine loads the two by these paths on its first solve (numerics/lapack_netlib.cpp),
# so they are not linked and no search path is set for them.
set(KVT_BLAS64_DIR /usr/lib/x86_64-linux-gnu/blas64)
set(KVT_LAPACK64_DIR /usr/lib/x86_64-linux-gnu/lapack64)
find_library(KVT_BLAS64 NAMES libblas64.so.3 PATHS ${KVT_BLAS64_DIR} NO_DEFAULT_PATH REQUIRED)
find_library(KVT_LAPACK64 NAMES liblapack64.so.3 PATHS ${KVT_LAPACK64_DIR} NO_DEFAULT_PATH REQUIRED)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../engine/numerics/lapack_netlib.cpp PROPERTIES
  COMPILE_DEFINITIONS "KVT_BLAS64_PATH=\"${KVT_BLAS64}\";KVT_LAPACK64_PATH=\"${KVT_LAPACK64}\"")

add_library(kvt_deps INTERFACE)
target_link_libraries(kvt_deps INTERFACE
  simdjson::simdjson fmt::fmt TBB::tbb ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::ZSTD PkgConfig::SNAPPY PkgConfig::RE2 PkgConfig::GMP date-tz pthread ${CMAKE_DL_LIBS})
# LAPACK's calls to XERBLA reach the engine's own definition only if the program exports it.
target_link_options(kvt_deps INTERFACE -Wl,--export-dynamic-symbol=xerbla_)
target_include_directories(kvt_deps SYSTEM INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:PkgConfig::SECRET,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:PkgConfig::MPG123,INTERFACE_INCLUDE_DIRECTORIES> $<TARGET_PROPERTY:PkgConfig::ICU,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(kvt_deps INTERFACE $<TARGET_PROPERTY:PkgConfig::SECRET,INTERFACE_COMPILE_OPTIONS>
  $<TARGET_PROPERTY:PkgConfig::MPG123,INTERFACE_COMPILE_OPTIONS> $<TARGET_PROPERTY:PkgConfig::ICU,INTERFACE_COMPILE_OPTIONS>)
