// Libraries loaded on first use instead of linked: a command that never needs one neither loads
// nor binds it, nor what it needs in turn, at its start. A loaded library stays for the
// process's life. The caller keeps the result in a function-local static, so the load happens
// once, thread-safely, and a failure is kept and reported by every call.
#pragma once

#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "numerics/error.h"

// The name a header's function is exported under, after the header's own renaming (a large-file
// or a version suffix), as text for the binder: KVT_LATE_NAME(u_strToUpper) is "u_strToUpper_72".
#define KVT_LATE_NAME(fn) KVT_LATE_TEXT(fn)
#define KVT_LATE_TEXT(fn) #fn

namespace kvt::late_lib {

// Resolves entry points of one library into typed pointers, keeping the first name not found.
class Binder {
 public:
  explicit Binder(void* lib) : lib_(lib) {}
  template <class F>
  void operator()(F& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<F>>(::dlsym(lib_, name));
    if (!fn && missing_.empty()) missing_ = name;
  }
  // The first name not found, empty when all were.
  const std::string& missing() const { return missing_; }

 private:
  void* lib_;
  std::string missing_;
};

// `name` (a soname, or a full path) loaded with its own symbols kept to itself; fails with
// "`what`: cannot load NAME: why".
[[nodiscard]] Result<void*> open(const std::string& name, std::string_view what);

}  // namespace kvt::late_lib
