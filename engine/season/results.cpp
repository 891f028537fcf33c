#include "season/results.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "feed/cache.h"
#include "numerics/pyjson.h"
#include "season/outside.h"

namespace kvt::results {

namespace {

bool table_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '%';
}

// Segments of letters, digits, "-", "_" and escapes, none empty: nothing in the path can
// change the request's meaning or climb out of "/ergast/f1".
bool valid_table(std::string_view table) {
  if (table.empty() || table.front() == '/' || table.back() == '/') return false;
  for (size_t i = 0; i < table.size(); ++i) {
    char c = table[i];
    if (c == '/') {
      if (table[i - 1] == '/') return false;
    } else if (!table_char(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> read_whole(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::optional<json::Value> read_copy(const Path& file) {
  auto text = read_whole(file);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool fresh(const Path& file, std::chrono::nanoseconds max_age, const Clock& clock) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  using namespace std::chrono;
  const auto mtime = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  const auto elapsed = duration_cast<nanoseconds>(clock.now() - mtime);
  return elapsed.count() >= 0 && elapsed < max_age;
}

const json::Value* races_of(const json::Value& mrdata) {
  const json::Value* table = mrdata.find("RaceTable");
  const json::Value* races = table ? table->find("Races") : nullptr;
  return races && races->is_arr() ? races : nullptr;
}

const json::Value& member_or_null(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? *m : json::null();
}

// A later page's races joined into the first page's race table: a race continuing the last
// one (same season and round) gives it its further rows; any other race is appended.
void join(json::Value& joined, const json::Value& page) {
  const json::Value* b = races_of(page);
  if (!b || b->as_arr().empty() || !races_of(joined)) return;
  json::Array& a = joined.obj_mut().find("RaceTable")->obj_mut().find("Races")->arr_mut();
  for (const json::Value& race : b->as_arr()) {
    if (!a.empty() && member_or_null(a.back(), "season") == member_or_null(race, "season") &&
        member_or_null(a.back(), "round") == member_or_null(race, "round")) {
      json::Value& last = a.back();
      for (std::string_view key : {"Results", "SprintResults", "QualifyingResults"}) {
        const json::Value* more = race.find(key);
        const json::Value* have = last.find(key);
        if (!more || !more->is_arr() || !have || !have->is_arr()) continue;
        json::Array& rows = last.obj_mut().find(key)->arr_mut();
        rows.insert(rows.end(), more->as_arr().begin(), more->as_arr().end());
      }
    } else {
      a.push_back(race);
    }
  }
}

}  // namespace

const Clock& real_clock() {
  static const Clock clock{[] { return std::chrono::system_clock::now(); },
                           [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return clock;
}

std::string circuit_table(std::string_view circuit_id, std::string_view tail) {
  return "circuits/" + outside::encode_segment(circuit_id) + "/" + std::string(tail);
}

Path cache_file(const std::optional<Path>& root, std::string_view table) {
  std::string name(table);
  for (char& c : name)
    if (c == '/') c = '_';
  return (root ? *root : cache::data_root()) / "jolpica" / (name + ".json");
}

uint64_t total_of(const json::Value& mrdata) {
  const json::Value* t = mrdata.find("total");
  if (!t || !t->is_str()) return 0;
  std::string_view s = t->as_str();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

Result<json::Value> pull(std::string_view table, const Clock& clock) {
  const std::string name(table);
  if (!valid_table(table)) return fail(name + ": not a table path");
  auto base = outside::base_url("KVT_RESULTS_URL", DEFAULT_RESULTS_URL, "/ergast/f1");
  if (!base) return std::unexpected(base.error());
  outside::Agent agent(PAGE_TIMEOUT);
  json::Value joined;
  for (uint64_t offset = 0;;) {
    std::string url = *base + "/" + name + ".json?limit=" + std::to_string(PAGE) + "&offset=" + std::to_string(offset);
    auto body = agent.get(url);
    if (!body) return std::unexpected(body.error().context(name));
    auto page = json::parse(*body);
    if (!page) return std::unexpected(page.error());
    const json::Value* mrdata = page->find("MRData");
    if (!mrdata || !mrdata->is_obj()) return fail(name + ": no MRData");
    const uint64_t total = total_of(*mrdata);
    if (offset == 0) joined = *mrdata;
    else join(joined, *mrdata);
    // The next offset would reach the total: done (compared so that no offset can wrap).
    if (offset >= total || total - offset <= PAGE) return joined;
    offset += PAGE;
    clock.sleep(PAGE_GAP);
  }
}

Result<json::Value> fetch(const std::optional<Path>& root, std::string_view table, std::chrono::nanoseconds max_age,
                          bool offline, const Clock& clock) {
  const Path file = cache_file(root, table);
  if (offline || fresh(file, max_age, clock)) {
    if (auto copy = read_copy(file)) return std::move(*copy);
    return fail(std::string(table) + " isn't kept yet");
  }
  auto pulled = pull(table, clock);
  if (!pulled) {
    if (auto copy = read_copy(file)) return std::move(*copy);
    return std::unexpected(pulled.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(file.parent_path().string() + ": " + ec.message());
  // Each writer has its own temporary file: two threads storing one table never mix bytes.
  if (auto stored = cache::write_atomic(file, pyjson::dumps(*pulled, pyjson::COMPACT_UTF8)); !stored)
    return std::unexpected(stored.error());
  return std::move(*pulled);
}

}  // namespace kvt::results
