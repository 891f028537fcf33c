#include "season/results.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "feed/cache.h"
#include "net/http.h"
#include "numerics/pyjson.h"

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

// The rows a page holds, counted as the service pages them: the result or standings rows of
// each entry of its table's lists, else the entries themselves.
uint64_t rows_of(const json::Value& mrdata) {
  static constexpr std::string_view ROWS[] = {"Results", "SprintResults", "QualifyingResults", "DriverStandings",
                                              "ConstructorStandings", "Laps", "PitStops"};
  uint64_t n = 0;
  for (const auto& [name, table] : mrdata.as_obj()) {
    if (!name.ends_with("Table") || !table.is_obj()) continue;
    for (const auto& [key, list] : table.as_obj()) {
      if (!list.is_arr()) continue;
      for (const json::Value& entry : list.as_arr()) {
        bool counted = false;
        for (std::string_view k : ROWS) {
          const json::Value* rows = entry.is_obj() ? entry.find(k) : nullptr;
          if (rows && rows->is_arr()) n += rows->as_arr().size(), counted = true;
        }
        if (!counted) ++n;
      }
    }
  }
  return n;
}

// One page, asked again after a 429 as the service's Retry-After says.
Result<std::string> page(http::Agent& agent, const std::string& url, const std::string& name, const Clock& clock,
                         Pacer& pacer) {
  for (int attempt = 1;; ++attempt) {
    pacer.wait();
    auto answer = agent.request(url);
    if (!answer) return std::unexpected(answer.error().context(name));
    if (answer->status == 429 && attempt < TRIES) {
      auto wait = answer->retry_after ? http::retry_after(*answer->retry_after, clock.now()) : std::nullopt;
      clock.sleep(std::min<std::chrono::milliseconds>(wait.value_or(std::chrono::seconds(1)), MAX_RETRY_WAIT));
      continue;
    }
    if (answer->status >= 400) return fail(name + ": HTTP " + std::to_string(answer->status));
    return std::move(answer->body);
  }
}

// The tables whose last pull failed and whose copy answered: each is told on stderr once.
struct Stale {
  std::mutex mu;
  std::set<std::string> told;  // guarded by mu
};
Stale& stale_tables() {
  static Stale& s = *new Stale();  // never destroyed: background reads may outlive exit
  return s;
}

}  // namespace

void Pacer::wait() {
  if (last_) {
    const auto since = clock_.now() - *last_;
    // A clock set back counts as no time passed, so the gap is still kept.
    if (since < PAGE_GAP)
      clock_.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(PAGE_GAP - std::max(since, decltype(since)::zero())));
  }
  last_ = clock_.now();
}

const Clock& real_clock() {
  static const Clock clock{[] { return std::chrono::system_clock::now(); },
                           [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return clock;
}

std::string circuit_table(std::string_view circuit_id, std::string_view tail) {
  return "circuits/" + http::encode_segment(circuit_id) + "/" + std::string(tail);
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
  Pacer pacer(clock);
  return pull(table, clock, pacer);
}

Result<json::Value> pull(std::string_view table, const Clock& clock, Pacer& pacer) {
  const std::string name(table);
  if (!valid_table(table)) return fail(name + ": not a table path");
  auto base = http::base_url("KVT_RESULTS_URL", DEFAULT_RESULTS_URL, "/ergast/f1");
  if (!base) return std::unexpected(base.error());
  http::Agent agent(PAGE_TIMEOUT, PAGE_MAX_BYTES);
  json::Value joined;
  for (uint64_t offset = 0;;) {
    std::string url = *base + "/" + name + ".json?limit=" + std::to_string(PAGE) + "&offset=" + std::to_string(offset);
    auto body = results::page(agent, url, name, clock, pacer);
    if (!body) return std::unexpected(body.error());
    auto page = json::parse(*body);
    if (!page) return std::unexpected(page.error());
    const json::Value* mrdata = page->find("MRData");
    if (!mrdata || !mrdata->is_obj()) return fail(name + ": no MRData");
    const uint64_t total = total_of(*mrdata);
    if (offset == 0) joined = *mrdata;
    else join(joined, *mrdata);
    // The next offset would reach the total: done (compared so that no offset can wrap). An
    // empty page or the offset bound ends it too: a `total` from outside never keeps it going.
    if (offset >= total || total - offset <= PAGE) return joined;
    if (rows_of(*mrdata) == 0 || offset + PAGE >= MAX_OFFSET) return joined;
    offset += PAGE;
  }
}

Result<json::Value> fetch(const std::optional<Path>& root, std::string_view table, std::chrono::nanoseconds max_age,
                          bool offline, const Clock& clock, Shared* shared) {
  const Path file = cache_file(root, table);
  if (offline || fresh(file, max_age, clock)) {
    if (auto copy = read_copy(file)) return std::move(*copy);
    return fail(std::string(table) + " isn't kept yet");
  }
  std::optional<Pacer> own;
  if (!shared) own.emplace(clock);
  auto pulled = pull(table, clock, shared ? shared->pacer : *own);
  Stale& told = stale_tables();
  if (!pulled) {
    auto copy = read_copy(file);
    if (!copy) return std::unexpected(pulled.error());
    if (shared) shared->stale.emplace_back(table);
    std::lock_guard lock(told.mu);
    if (told.told.emplace(table).second) {
      // Every error but the JSON reader's already starts with the table.
      std::string why = pulled.error().message();
      if (!why.starts_with(std::string(table) + ": ")) why = std::string(table) + ": " + why;
      std::fprintf(stderr, "[season] %s; answering the kept copy\n", why.c_str());
    }
    return std::move(*copy);
  }
  {
    std::lock_guard lock(told.mu);
    told.told.erase(std::string(table));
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
