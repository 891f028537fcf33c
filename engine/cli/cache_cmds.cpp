// pull and cached over the session cache. The pull hands each topic's result to its callback
// on this thread, so every topic line is written whole as it arrives.
#include "cli/cache_cmds.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "cli/archive_cmds.h"
#include "cli/lines.h"
#include "cli/token.h"
#include "feed/cache_pull.h"
#include "numerics/quote.h"

namespace kvt::cli {

namespace {

std::string topic_line(const cache::TopicResult& r) {
  std::string detail;
  if (r.status == "ok")
    detail = fmt::format("{:>8} msgs  {:6.2} MB  {:5.1}s", r.rows, Real{double(r.bytes) / 1e6}, Real{r.seconds});
  else if (r.status == "cached")
    detail = fmt::format("{:>8} msgs  cached", r.rows);
  else if (r.status == "missing")
    detail = "not in archive";
  else
    detail = r.detail.value_or("");
  return fmt::format("  {:7} {:26} {}", Text{r.status}, Text{shown(r.topic)}, detail);
}

// A manifest count: a whole number within the signed 64-bit range, else 0.
int64_t count(const json::Value* v) {
  if (!v) return 0;
  if (v->type() == json::Type::I64) return v->as_i64();
  if (v->type() == json::Type::U64 && v->as_u64() <= uint64_t(INT64_MAX)) return int64_t(v->as_u64());
  return 0;
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  for (; u; u /= 10) s.insert(s.begin(), char('0' + int(u % 10)));
  return neg ? "-" + s : s;
}

}  // namespace

Result<int> execute(const Pull& cmd, Io& io) {
  // Empty items (a trailing comma, ",,") name nothing and are left out; a list of nothing else
  // is an error, not a request for every topic.
  std::vector<std::string> topics;
  if (cmd.topics) {
    for (size_t start = 0;;) {
      size_t comma = cmd.topics->find(',', start);
      std::string item = cmd.topics->substr(start, comma == std::string::npos ? comma : comma - start);
      if (!item.empty()) topics.push_back(std::move(item));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (topics.empty()) return fail("--topics " + quote::quoted(*cmd.topics) + " names no topic");
  }
  auto token = valid_token([&io](std::string_view m) { put_line(io.err, m); }, RENEWAL_MARGIN_S);
  if (!token) return std::unexpected(token.error());
  archive::Archive client(*token, PULL_TIMEOUT_S);

  int64_t failed_total = 0;
  for (const std::string& given : cmd.paths) {
    auto resolved = session_path(given, client);
    if (!resolved) return std::unexpected(resolved.error());
    // The path as the pull takes it (trimmed, one trailing "/") and the folder it writes.
    auto path = cache::pull_path(*resolved);
    if (!path) return std::unexpected(path.error());
    put_line(io.err, fmt::format("{} \u2192 {}", shown(*path), shown(cache::session_dir(*path, cmd.root).string())));
    cache::PullOptions opts;
    opts.root = cmd.root;
    opts.topics = topics;
    opts.force = cmd.force;
    auto results = cache::pull(client, *path, opts, [&io](const cache::TopicResult& r) {
      put_line(io.err, topic_line(r));
      // Each message left out is named once, with its time, under its topic's line.
      for (const std::string& s : r.skips) put_line(io.err, "          skipped a message at " + shown(s));
      if (r.skipped > static_cast<int64_t>(r.skips.size()))
        put_line(io.err, fmt::format("          skipped {} more messages", r.skipped - int64_t(r.skips.size())));
    });
    if (!results) return std::unexpected(with_listing_hint(results.error(), *path));
    int64_t ok = 0, cached = 0, missing = 0, failed = 0;
    for (const auto& r : *results) {
      if (r.status == "ok") ++ok;
      else if (r.status == "cached") ++cached;
      else if (r.status == "missing") ++missing;
      else if (r.status == "error") ++failed;
    }
    put_line(io.err, fmt::format("  {} fetched, {} cached, {} missing, {} failed", ok, cached, missing, failed));
    failed_total += failed;
  }
  return failed_total > 0 ? 1 : 0;
}

Result<int> execute(const Cached& cmd, Io& io) {
  // A mistyped root would otherwise read as an empty cache.
  if (cmd.root) {
    std::error_code ec;
    const auto st = std::filesystem::status(*cmd.root, ec);
    if (!std::filesystem::exists(st)) return fail(cmd.root->string() + " does not exist");
    if (!std::filesystem::is_directory(st)) return fail(cmd.root->string() + " is not a folder");
  }
  auto manifests = cache::cached_sessions(cmd.root);
  if (!manifests) return std::unexpected(manifests.error());
  for (const json::Value& m : *manifests) {
    const json::Value* path = m.find("path");
    const json::Value* updated = m.find("updated_at");
    int64_t topics = 0;
    __int128 rows = 0, bytes = 0;
    if (const json::Value* t = m.find("topics"); t && t->is_obj()) {
      for (const auto& [_, entry] : t->as_obj()) {
        const json::Value* status = entry.find("status");
        if (!status || !status->is_str() || status->as_str() != "ok") continue;
        ++topics;
        rows += count(entry.find("rows"));
        bytes += count(entry.find("bytes"));
      }
    }
    put_line(io.out, fmt::format("{:64} {:3} topics  {:>9} msgs  {:7.1} MB  {}",
                                 Text{path && path->is_str() ? std::string_view(path->as_str()) : ""}, topics,
                                 int128_text(rows), Real{double(bytes) / 1e6},
                                 updated && updated->is_str() ? updated->as_str() : ""));
  }
  return 0;
}

}  // namespace kvt::cli
