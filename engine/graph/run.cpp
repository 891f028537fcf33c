// The batch run over one session.
#include "graph/run.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "graph/key.h"

namespace kvt::grid::engine {

std::string panic_text(std::exception_ptr payload) {
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "panic";
  }
}

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Evaluation {
  const Registry& reg;
  const RunOptions& opts;
  Ctx ctx;
  std::filesystem::path dir;
  bool caching;
  Run run;
  std::unordered_set<std::string> visited;
  // The panic texts of fingerprints, recorded as the node's error when the node is reached.
  std::unordered_map<std::string, std::string> key_panics;

  // The cache file's value; a decoder that panics reads as a miss, like any bad file.
  std::optional<Value> guarded_read(const NodeDef& def, const std::string& key) const {
    try {
      return read_cached(dir, def, key);
    } catch (...) {
      return std::nullopt;
    }
  }

  void eval(const std::string& name) {
    if (!visited.insert(name).second) return;
    auto t0 = Clock::now();
    const NodeDef& def = *reg.get(name);  // the order has checked every name
    if (auto g = opts.given.find(name); g != opts.given.end()) {
      ctx.values_mut()[name] = g->second;
      return;
    }
    // A node whose key could not be formed fails as its fingerprint panicked, before its inputs.
    if (auto p = key_panics.find(name); p != key_panics.end()) {
      run.errors[name] = p->second;
      return;
    }
    const std::string& key = run.keys[name];
    if (caching && def.cached) {
      if (auto v = guarded_read(def, key)) {
        ctx.values_mut()[name] = *v;
        run.hits.push_back(name);
        run.seconds[name] = since(t0);
        return;
      }
    }
    for (const auto& i : def.inputs) eval(i);
    std::string failed;
    for (const auto& i : def.inputs) {
      if (run.errors.contains(i) && !def.is_optional(i)) failed += (failed.empty() ? "" : ", ") + i;
    }
    if (!failed.empty()) {
      run.errors[name] = "skipped: " + failed + " failed";
      return;
    }
    auto t1 = Clock::now();
    std::optional<Result<Value>> out;
    std::string panic;
    try {
      out = def.body(ctx);
    } catch (...) {
      panic = "panic: " + panic_text(std::current_exception());
    }
    run.seconds[name] = since(t1);
    if (!out) {
      run.errors[name] = panic;
      return;
    }
    if (!*out) {
      run.errors[name] = out->error().message();
      return;
    }
    if (caching && def.cached && def.save) {
      // The encoder is the node's own code: its panic fails the node, as the body's would.
      std::optional<Result<std::string>> bytes;
      try {
        bytes = def.save(**out);
      } catch (...) {
        run.errors[name] = "panic: " + panic_text(std::current_exception());
        return;
      }
      if (*bytes) (void)write_cached(dir, name, key, **bytes);
    }
    ctx.values_mut()[name] = **out;
    run.computed.push_back(name);
  }
};

}  // namespace

Result<Run> run(std::string_view path, const RunOptions& opts) {
  const Registry& reg = opts.registry ? *opts.registry : registry();
  std::vector<std::string> targets = opts.targets ? *opts.targets : std::vector<std::string>{"tables"};
  Evaluation ev{reg, opts, Ctx(path, opts.root, opts.write, opts.params), {}, false, {}, {}, {}};
  ev.dir = cache_dir(ev.ctx);
  auto order = reg.order(targets);
  if (!order) return std::unexpected(order.error());
  ev.caching = opts.cache && opts.given.empty();
  // Every key before the first body runs: files a node writes count in the next run's keys.
  for (const auto& name : *order) {
    const NodeDef& def = *reg.get(name);
    if (!ev.caching) {
      ev.run.keys[name] = opts.given.contains(name) ? "give" : "nocache";
      continue;
    }
    std::vector<std::string> input_keys;
    input_keys.reserve(def.inputs.size());
    for (const auto& i : def.inputs) input_keys.push_back(ev.run.keys[i]);
    // A fingerprint runs the node's own code: its panic is that node's error, and the run goes
    // on. The marker is no 24-hex key, so neither it nor its dependants' keys meet a cache file
    // written by a run whose fingerprint answered.
    try {
      ev.run.keys[name] = node_key(def, ev.ctx, input_keys);
    } catch (...) {
      ev.run.keys[name] = "panic";
      ev.key_panics[name] = "panic: " + panic_text(std::current_exception());
    }
  }
  for (const auto& t : targets) ev.eval(t);
  ev.run.values = ev.ctx.values();
  return std::move(ev.run);
}

}  // namespace kvt::grid::engine
