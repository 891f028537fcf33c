// Node declarations and the registry: a node is a named, typed computation over the context
// and the values of its inputs. Builders chain; the registry is built once per process (or by
// a test from its own list) and read-only afterwards, so threads share it without locks.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "graph/code.h"
#include "graph/codec.h"
#include "graph/ctx.h"
#include "graph/value.h"
#include "numerics/error.h"

namespace kvt::grid {

// The panic of a node body or of the registry's build: a programming error with its text.
class Panic : public std::exception {
 public:
  explicit Panic(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace kvt::grid

namespace kvt::grid::engine {

// When the live graph recomputes a node.
enum class Live : std::uint8_t { PerLap, PerStint, SessionEnd };

using Body = std::function<Result<Value>(const Ctx&)>;
using Encoder = std::function<std::optional<std::string>(const Value&)>;
// Hands a value's encoding to the sink in consecutive pieces; false for a value of another type.
using PieceEncoder = std::function<bool(const Value&, const std::function<void(std::string_view)>&)>;
using Saver = std::function<Result<std::string>(const Value&)>;
using Loader = std::function<Result<Value>(std::string_view)>;
using Fingerprint = std::function<std::string(const Ctx&)>;

// One node declaration.
struct NodeDef {
  std::vector<std::string> inputs;
  std::vector<std::string> optional_inputs;
  std::vector<const code::Text*> uses;
  std::string name;
  std::string version = "1";
  Body body;
  Encoder bytes;
  PieceEncoder pieces;      // the same bytes in pieces, for the digest; empty: bytes is used
  Fingerprint fingerprint;  // empty: no outside inputs
  Saver save;               // set by cached
  Loader load;              // set by cached
  bool cached = false;
  Live live = Live::SessionEnd;

  // An uncached node whose body returns Result<T> (or T).
  template <class T, class F>
  static NodeDef make(std::string name, std::vector<std::string> inputs, F body);
  // A node kept in the node cache; T must be encodable and decodable.
  template <class T, class F>
  static NodeDef make_cached(std::string name, std::vector<std::string> inputs, F body);

  // Appends each name to inputs unless present, and to optional_inputs in every case.
  NodeDef& optional(const std::vector<std::string>& names);
  // Appends code texts to uses, in order.
  NodeDef& use(const std::vector<std::string_view>& modules);
  NodeDef& cadence(Live l);
  NodeDef& fingerprint_by(Fingerprint f);

  bool is_optional(std::string_view input) const;
  // The code hash: 16 hex of SHA-256 over name ":" version, the four foundation texts and uses.
  // Memoised per declaration for the process.
  const std::string& code_hash() const;
  // The value digest (24 hex) of a value of this node's type, or none.
  std::optional<std::string> digest(const Value& v) const;

 private:
  // Shared by copies of one declaration; a builder that changes what is hashed starts a new one.
  struct Memo {
    std::once_flag once;
    std::string hash;
  };
  std::shared_ptr<Memo> memo_ = std::make_shared<Memo>();
};

// The list of all nodes, indexed by name.
class Registry {
 public:
  // Keeps the list in order; a repeated name throws Panic "node \"x\" declared twice" naming
  // the later declaration.
  explicit Registry(std::vector<NodeDef> nodes);

  const std::vector<NodeDef>& nodes() const { return nodes_; }
  // The declaration of that name, or null.
  const NodeDef* get(std::string_view name) const;
  // The names to evaluate for the targets, inputs first (depth-first post-order); fails with
  // "unknown node \"x\"" or "cycle through \"x\"".
  [[nodiscard]] Result<std::vector<std::string>> order(const std::vector<std::string>& targets) const;

 private:
  std::vector<NodeDef> nodes_;
  std::unordered_map<std::string, std::size_t> by_name_;
};

// The process-wide registry, built from packs::nodes on first use under a one-time
// initialisation. The packs define it (packs/nodes.cpp), so the graph engine names no pack.
const Registry& registry();

namespace detail {
template <class R>
struct Unwrap {
  using type = R;
};
template <class T>
struct Unwrap<Result<T>> {
  using type = T;
};

template <class T, class F>
Body wrap(F body) {
  return [body = std::move(body)](const Ctx& ctx) -> Result<Value> {
    auto r = body(ctx);
    if constexpr (std::is_same_v<decltype(r), Result<T>>) {
      if (!r) return std::unexpected(std::move(r.error()));
      return Value::of<T>(std::move(*r));
    } else {
      return Value::of<T>(std::move(r));
    }
  };
}

// Digest encoder of a value type; a JSON value uses its tagless layout.
template <class T>
std::optional<std::string> encode_value(const Value& v) {
  auto p = v.as<T>();
  if (!p) return std::nullopt;
  if constexpr (std::is_same_v<T, json::Value>) return codec::encode_json(*p);
  else return codec::encode(*p);
}
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class U>
struct IsShared<std::shared_ptr<const U>> : std::true_type {};

// The encoding of v handed to sink in pieces that join to codec::encode(v): a structure field by
// field, through optionals (their one-byte tag) and shared values, so no one buffer holds the
// whole encoding of a large table (growing one costs more than the hashing).
template <class T, class Sink>
void put_pieces(const T& v, const Sink& sink) {
  if constexpr (codec::HasFields<T>) {
    std::apply([&](auto... m) { (put_pieces(v.*m, sink), ...); }, codec::Fields<T>::list);
  } else if constexpr (IsOptional<T>::value) {
    const char tag = v ? 1 : 0;
    sink(std::string_view(&tag, 1));
    if (v) put_pieces(*v, sink);
  } else if constexpr (IsShared<T>::value) {
    put_pieces(*v, sink);
  } else {
    sink(codec::encode(v));
  }
}

// Digest pieces of a value type (structures only; other types go whole through encode_value).
template <class T>
bool encode_pieces(const Value& v, const std::function<void(std::string_view)>& sink) {
  auto p = v.as<T>();
  if (!p) return false;
  put_pieces(*p, sink);
  return true;
}
}  // namespace detail

template <class T, class F>
NodeDef NodeDef::make(std::string name, std::vector<std::string> inputs, F body) {
  NodeDef d;
  d.name = std::move(name);
  d.inputs = std::move(inputs);
  d.body = detail::wrap<T>(std::move(body));
  d.bytes = &detail::encode_value<T>;
  if constexpr (codec::HasFields<T>) d.pieces = &detail::encode_pieces<T>;
  return d;
}

template <class T, class F>
NodeDef NodeDef::make_cached(std::string name, std::vector<std::string> inputs, F body) {
  NodeDef d = make<T>(std::move(name), std::move(inputs), std::move(body));
  d.cached = true;
  d.save = [](const Value& v) -> Result<std::string> {
    auto p = v.as<T>();
    if (!p) return fail("node value of an unexpected type");
    return codec::encode(*p);
  };
  d.load = [](std::string_view b) -> Result<Value> {
    auto v = codec::decode<T>(b);
    if (!v) return fail("node value does not decode");
    return Value::of<T>(std::move(*v));
  };
  return d;
}

}  // namespace kvt::grid::engine
