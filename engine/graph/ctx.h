// The evaluation context a node body receives: the session (path, root, write flag), the run's
// parameters and the values made so far. A context belongs to one run or one live tick, on the
// thread that built it; bodies read it (also from worker threads) and never change it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <variant>

#include "graph/value.h"
#include "numerics/error.h"

namespace kvt::grid::engine {

// A run parameter: Bool, Float or Str.
struct Param {
  std::variant<bool, double, std::string> value;
  static Param boolean(bool v) { return Param{v}; }
  static Param real(double v) { return Param{v}; }
  static Param text(std::string v) { return Param{std::move(v)}; }
  bool operator==(const Param&) const = default;
};

using Params = std::map<std::string, Param>;
using Values = std::unordered_map<std::string, Value>;

// The parameter text hashed into every key: {"name": Bool(true), "x": Float(0.03), "s": Str("a")}.
std::string param_text(const Params& params);
// A text in double quotes with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string param_quoted(std::string_view s);
// The shortest decimal that reads back as v: 1.0, 0.03, 1e-5, 1.5e16, NaN, inf, -inf.
std::string float_text(double v);

// What one node keeps from one live tick to the next: a single object of the type first asked
// for (another type replaces it). Belongs to the live graph's thread.
class Scratch {
 public:
  template <class T>
  T& get() {
    if (!ptr_ || *type_ != typeid(T)) {
      ptr_ = std::make_shared<T>();
      type_ = &typeid(T);
    }
    return *static_cast<T*>(ptr_.get());
  }

 private:
  std::shared_ptr<void> ptr_;
  const std::type_info* type_ = nullptr;
};

class Ctx {
 public:
  // A context without values; the path loses every trailing "/".
  Ctx(std::string_view path, std::optional<std::filesystem::path> root, bool write, Params params);

  // The same context with its values replaced.
  Ctx with_values(Values values) const;

  const std::string& path() const { return path_; }
  const std::optional<std::filesystem::path>& root() const { return root_; }
  bool write() const { return write_; }
  const Params& params() const { return params_; }
  const Values& values() const { return values_; }
  // The run's own access while it fills in values (never from a body).
  Values& values_mut() { return values_; }

  // During a live tick, the scratch of the node whose body is running; null in a batch run. A
  // body may keep there what lets its next call redo less, as long as every call returns what
  // it would without it.
  Scratch* scratch() const { return scratch_; }
  // The live tick's own, around each body.
  void set_scratch(Scratch* s) { scratch_ = s; }

  // The named parameter when it is a Bool, else none.
  std::optional<bool> param_bool(std::string_view name) const;
  // The named parameter when it is a Float, else none.
  std::optional<double> param_f64(std::string_view name) const;

  // The value of the named node as T, or none when absent or of another type.
  template <class T>
  std::shared_ptr<const T> get(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : it->second.as<T>();
  }
  // As get, failing with "\"name\" has no value of the expected type".
  template <class T>
  Result<std::shared_ptr<const T>> need(const std::string& name) const {
    auto v = get<T>(name);
    if (!v) return std::unexpected(missing(name));
    return v;
  }

 private:
  static Error missing(const std::string& name);

  std::string path_;
  std::optional<std::filesystem::path> root_;
  bool write_;
  Params params_;
  Values values_;
  Scratch* scratch_ = nullptr;
};

}  // namespace kvt::grid::engine
