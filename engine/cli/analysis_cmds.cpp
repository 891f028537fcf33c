// `run` over the shared worker pool and `ported` over the catalogue.
#include "cli/analysis_cmds.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/pool.h"
#include "cli/session_arg.h"
#include "feed/cache.h"
#include "feed/replay_source.h"
#include "graph/catalog.h"
#include "graph/run.h"
#include "graph/tables.h"
#include "numerics/quote.h"

namespace kvt::cli {

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  bool ok = false;
  bool clean = false;  // no node failed
  std::string text;    // the result line's text, or the error's full text
};

struct Summary {
  std::string text;
  bool clean = false;
};

// The nodes behind `node`'s failure: a node skipped because its inputs failed ("skipped: a, b
// failed") is followed to those inputs, down to the nodes that failed by themselves, each given
// as "{name} failed: {its own error}", in the order found.
std::string own_failures(const std::map<std::string, std::string>& errors, const std::string& node) {
  constexpr std::string_view SKIPPED = "skipped: ", FAILED = " failed";
  std::vector<std::string> queue{node}, seen;
  std::string out;
  for (size_t i = 0; i < queue.size(); ++i) {
    const std::string name = queue[i];
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    auto e = errors.find(name);
    if (e == errors.end()) continue;
    std::string_view text = e->second;
    if (text.starts_with(SKIPPED) && text.ends_with(FAILED)) {
      text = text.substr(SKIPPED.size(), text.size() - SKIPPED.size() - FAILED.size());
      for (size_t from = 0; from <= text.size();) {
        const size_t comma = std::min(text.find(", ", from), text.size());
        queue.emplace_back(text.substr(from, comma - from));
        from = comma + 2;
      }
    } else if (name != node) {
      out += fmt::format("; {} failed: {}", name, e->second);
    }
  }
  return out;
}

Result<Summary> one_session(const AnalysisRun& o, const std::string& path, std::ostream& err,
                                std::mutex& err_mutex) {
  auto t0 = Clock::now();
  if (o.admit)
    if (auto admitted = o.admit(path); !admitted) return std::unexpected(admitted.error());
  const grid::engine::Registry& reg = o.registry ? *o.registry : grid::engine::registry();
  grid::engine::RunOptions ro;
  ro.root = o.root;
  ro.write = o.write;
  ro.cache = o.cache;
  ro.registry = &reg;
  auto run = grid::engine::run(path, ro);
  if (!run) return std::unexpected(run.error());
  auto summary = [&] {
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return fmt::format("{} hit, {} run, {} error in {}", run->hits.size(), run->computed.size(), run->errors.size(),
                       elapsed_text(secs));
  };
  if (o.save) {
    // Tables built over a failed row node would replace good ones with empty or partial rows.
    if (auto why = grid::tables::unsaveable(run->errors)) {
      // The row node only passes its input's failure on; the user needs the input's own error.
      std::string behind;
      for (const auto& level : grid::catalog::levels())
        if (run->errors.contains(std::string(level.row_node))) {
          behind = own_failures(run->errors, std::string(level.row_node));
          break;
        }
      return fail("not saved: " + *why + behind + "; " + summary());
    }
    if (auto t = run->get<grid::tables::Tables>("tables")) {
      if (auto saved = grid::tables::save(path, o.root, *t); !saved) return std::unexpected(saved.error());
    }
  }
  if (o.verbose) {
    auto order = reg.order({"tables"});
    if (!order) return std::unexpected(order.error());
    auto has = [](const std::vector<std::string>& list, const std::string& n) {
      return std::find(list.begin(), list.end(), n) != list.end();
    };
    std::string block;
    for (const auto& name : *order) {
      auto e = run->errors.find(name);
      std::string_view status = e != run->errors.end() ? "error"
                                : has(run->hits, name)    ? "hit"
                                : has(run->computed, name) ? "run"
                                                           : "\u2013";
      auto s = run->seconds.find(name);
      block += fmt::format("{:22} {:5} {:7.3f}s  {}\n", name, status, s == run->seconds.end() ? 0.0 : s->second,
                           e == run->errors.end() ? std::string() : e->second);
    }
    std::lock_guard lock(err_mutex);
    err.write(block.data(), static_cast<std::streamsize>(block.size()));
    err.flush();
  }
  return Summary{summary(), run->errors.empty()};
}

}  // namespace

Result<void> runnable(const std::string& path, const std::optional<std::filesystem::path>& root) {
  if (cache::escapes_root(path)) return fail("not an archive path: " + quote::quoted(path));
  // The graph would take a session without tables for one without laps and save empty tables.
  auto topics = replay::cached_topics(path, root);
  if (!topics) return std::unexpected(topics.error());
  const cache::Path dir = cache::session_dir(path, root);
  std::error_code ec;
  for (const std::string& topic : *topics)
    if (std::filesystem::exists(dir / (std::string(cache::plain_topic(topic)) + ".parquet"), ec)) return {};
  return fail(path + " is not cached. Run `kvt-engine pull " + path + "`.");
}

std::string elapsed_text(double seconds) {
  if (seconds >= 1) return fmt::format("{:.2f}s", seconds);
  if (seconds >= 1e-3) return fmt::format("{:.2f}ms", seconds * 1e3);
  if (seconds >= 1e-6) return fmt::format("{:.2f}\u00b5s", seconds * 1e6);
  return fmt::format("{:.2f}ns", seconds * 1e9);
}

bool run_sessions(const AnalysisRun& options, std::ostream& err) {
  std::mutex err_mutex;
  auto outcomes = pool::map(options.paths, [&](const std::string& path) -> Result<Outcome> {
    Result<Summary> r = fail("no result");
    try {
      r = one_session(options, path, err, err_mutex);
    } catch (const std::exception& e) {  // nothing may leave a worker
      r = fail(e.what());
    }
    return r ? Outcome{true, r->clean, r->text} : Outcome{false, false, r.error().message()};
  });
  bool all_clean = true;
  for (std::size_t i = 0; i < options.paths.size(); ++i) {
    const Outcome& o = (*outcomes)[i];
    all_clean = all_clean && o.ok && o.clean;
    std::lock_guard lock(err_mutex);
    put_line(err, fmt::format("{}: {}{}", options.paths[i], o.ok ? "" : "error ", o.text));
  }
  return all_clean;
}

void ported(const grid::engine::Registry& registry, std::ostream& out) {
  std::string text;
  for (const auto& level : grid::catalog::levels())
    for (const auto* c : grid::tables::columns_of(level.name))
      if (registry.get(c->node)) text += fmt::format("{}:{}\n", level.file, c->name);
  out << text << std::flush;
}

Result<int> execute(const Run& cmd, Io& io) {
  AnalysisRun o;
  for (const std::string& given : cmd.paths) {
    auto path = session_arg(given);
    if (!path) return std::unexpected(path.error());
    o.paths.push_back(std::move(*path));
  }
  o.root = cmd.root;
  o.save = cmd.save;
  o.cache = !cmd.no_cache;
  o.write = cmd.write;
  o.verbose = cmd.verbose;
  o.admit = [&o](const std::string& path) { return runnable(path, o.root); };
  // Unlike a bare status 0, this lets a script tell a run that failed from one that did not.
  return run_sessions(o, io.err) ? 0 : 1;
}

Result<int> execute(const Ported&, Io& io) {
  ported(grid::engine::registry(), io.out);
  return 0;
}

}  // namespace kvt::cli
