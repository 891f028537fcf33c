// The batch replay in a private folder and the live-versus-batch comparison.
#include "graph/live_check.h"

#include <unistd.h>

#include "feed/cache.h"
#include "feed/replay_source.h"
#include "graph/codec.h"
#include "graph/tables.h"

namespace kvt::grid::live {
namespace {

// Removes the folder on every way out; remove_all deletes links, never what they point at.
struct Scratch {
  Path dir;
  ~Scratch() {
    // The error_code form reports a failed removal through ec instead of throwing, and an
    // exception leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Names the first difference found, walking the live tables in their order: a missing table, then
// column names, then row counts, then cell contents. A live table of 12 rows against 13 in the
// batch gives "/name: 12 vs 13 rows". The plain "tables" means the walk found nothing, as when the
// batch merely holds an extra table.
std::string table_detail(const tables::Tables& live, const tables::Tables& batch) {
  for (const auto& [name, lt] : live.entries()) {
    const pq::Table* bt = batch.get(name);
    if (!bt) return "/" + name + ": missing";
    if (lt.names != bt->names) return "/" + name + ": columns";
    const size_t lh = lt.height(), bh = bt->height();
    if (lh != bh) return "/" + name + ": " + std::to_string(lh) + " vs " + std::to_string(bh) + " rows";
    // The column names already matched in order, so index c means the same column on both sides.
    for (size_t c = 0; c < lt.cols.size(); ++c) {
      if (codec::encode(lt.cols[c]) != codec::encode(bt->cols[c])) return "/" + name + "/" + lt.names[c];
    }
  }
  return "tables";
}

}  // namespace

std::string quoted_error(const std::optional<std::string>& e) {
  if (!e) return "None";
  std::string out = "Some(\"";
  // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or more would be negative
  // and pass the c < 0x20 test. Such bytes are copied unchanged instead.
  for (unsigned char c : *e) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\")";
}

Result<engine::Run> archive_run(std::string_view path, const std::optional<Path>& root,
                                const std::optional<std::vector<std::string>>& targets,
                                const engine::Registry* registry) {
  // The path is refused before anything else because its trimmed form is later joined to the
  // temporary folder.
  auto trimmed = trimmed_path(path);
  if (!trimmed) return std::unexpected(trimmed.error());
  const Path src = cache::session_dir(*trimmed, root);
  auto topics = replay::cached_topics(path, root);
  if (!topics) return std::unexpected(topics.error());
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& t : *topics) {
    std::string name = std::string(cache::plain_topic(t)) + ".parquet";
    if (std::filesystem::exists(src / name, ec)) names.push_back(std::move(name));
  }
  // Tested before the manifest and keyframes join the list, so a folder holding only those still
  // counts as not cached.
  if (names.empty())
    return fail(std::string(path) + " is not cached. Run `kvt-engine pull " + std::string(path) + "`.");

  // A fresh folder of our own (mkdtemp, mode 0700): never one planted by someone else, and
  // never shared with another run of this process.
  auto made = private_folder(std::filesystem::temp_directory_path(ec),
                             "kvt-batch-" + std::to_string(::getpid()) + "-");
  if (!made) return std::unexpected(made.error());
  // From here on, each return removes the folder, failures included. It is declared before the
  // output override below, so it is destroyed after it.
  Scratch scratch{*made};
  // The session keeps its relative path under the new root, so the run can use the same path with
  // only the root changed.
  const Path session = scratch.dir / *trimmed;
  std::filesystem::create_directories(session, ec);
  if (ec) return fail("cannot create " + session.string() + ": " + ec.message());
  if (auto r = link_weekend(path, root, scratch.dir); !r) return std::unexpected(r.error());
  names.push_back("manifest.json");
  names.push_back("keyframes");
  for (const auto& n : names) {
    std::error_code sec;
    // Either of the two names added last may be absent; it is then skipped, not treated as an
    // error.
    if (!std::filesystem::exists(src / n, sec)) continue;
    // Resolving first makes the link target absolute and free of intermediate links, so it holds
    // from the temporary folder whatever root was given.
    Path target = std::filesystem::canonical(src / n, sec);
    if (sec) return fail("cannot resolve " + (src / n).string() + ": " + sec.message());
    if (std::filesystem::is_directory(target, sec)) std::filesystem::create_directory_symlink(target, session / n, sec);
    else std::filesystem::create_symlink(target, session / n, sec);
    if (sec) return fail("cannot link " + (session / n).string() + ": " + sec.message());
  }
  // Derived tables go to the batch folder whatever KVT_OUT says.
  cache::ScopedOutRoot out(scratch.dir);
  engine::RunOptions opts;
  opts.root = scratch.dir;
  opts.targets = targets;
  opts.write = true;
  opts.cache = false;
  opts.registry = registry;
  return engine::run(path, opts);
}

// Errors are settled before values: a node reaches the byte comparison only when neither side
// recorded an error for it.
std::vector<NodeCheck> check(const Live& live, const engine::Run& run) {
  std::vector<NodeCheck> out;
  const engine::Registry& reg = live.registry();
  for (const auto& n : live.order) {
    auto le = live.errors.find(n);
    auto be = run.errors.find(n);
    std::optional<std::string> l = le == live.errors.end() ? std::nullopt : std::optional<std::string>(le->second);
    std::optional<std::string> b = be == run.errors.end() ? std::nullopt : std::optional<std::string>(be->second);
    // Failing with the same text on both sides counts as agreement.
    if (l && b && *l == *b) {
      out.push_back({std::nullopt, n, "equal"});
      continue;
    }
    // One side failing, or two different texts, ends here, for example: live None, batch Some("no
    // laps").
    if (l || b) {
      out.push_back({"live " + quoted_error(l) + ", batch " + quoted_error(b), n, "error"});
      continue;
    }
    const engine::NodeDef* def = reg.get(n);
    auto lv = live.values.find(n);
    auto bv = run.values.find(n);
    // These stay empty when the registry lacks the node or a side has no value. Two empty sides
    // are not equal: they fall through to "differs" with "0 vs 0 bytes".
    std::optional<std::string> la, ba;
    if (def && lv != live.values.end()) la = def->bytes(lv->second);
    if (def && bv != run.values.end()) ba = def->bytes(bv->second);
    if (la && ba && *la == *ba) {
      out.push_back({std::nullopt, n, "equal"});
      continue;
    }
    std::shared_ptr<const tables::Tables> lt, bt;
    if (lv != live.values.end()) lt = lv->second.as<tables::Tables>();
    if (bv != run.values.end()) bt = bv->second.as<tables::Tables>();
    // When both sides hold tables the detail points at the first differing one; otherwise only the
    // encoded sizes are given, which may be the same number.
    std::string detail = lt && bt ? table_detail(*lt, *bt)
                                  : std::to_string(la ? la->size() : 0) + " vs " + std::to_string(ba ? ba->size() : 0) +
                                        " bytes";
    out.push_back({detail, n, "differs"});
  }
  return out;
}

}  // namespace kvt::grid::live
