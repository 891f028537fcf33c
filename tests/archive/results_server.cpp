/*
 * Answers paged queries over whole MRData tables kept in one map, keyed by the request path
 * without its prefix and ".json". The constructor fills the map from disk, then derives circuit
 * histories from the loaded rounds and adds synthetic standings. A request goes through answer(),
 * which checks the path, applies the burst limit, finds the table, cuts out the page asked for and
 * sets its total. The setters take the same mutex as answer(), so a test can change tables, clock
 * or stamping between requests.
 */
#include "archive/results_server.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "numerics/pyjson.h"

namespace kvt::testing {

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("results server: cannot read " + p.string());
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The query's number `name`, or `fallback`.
uint64_t query_number(std::string_view query, std::string_view name, uint64_t fallback) {
  size_t at = 0;
  while (at < query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view kv = query.substr(at, end - at);
    // The '=' must follow the name directly, so "limits=5" does not match "limit". For
    // "limit=100&offset=0" and "offset", the first part ends at 9 and the search goes on at 10.
    if (kv.starts_with(name) && kv.size() > name.size() && kv[name.size()] == '=') {
      std::string v(kv.substr(name.size() + 1));
      // An empty or non-digit value is passed over, so a later part with the same name can still
      // supply the number before the fallback is used.
      if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) return std::stoull(v);
    }
    at = end + 1;
  }
  return fallback;
}

// The service's burst limit: requests answered in any one second.
constexpr size_t BURST = 4;

constexpr const char* ROW_KEYS[] = {"Results", "SprintResults", "QualifyingResults"};
constexpr const char* STANDING_KEYS[] = {"DriverStandings", "ConstructorStandings"};

// A list of groups (races or standings lists), each with its rows under one key or, without
// one, counting as one row itself. Returns the page [offset, offset + limit) of the rows,
// regrouped, and the number of rows.
std::pair<json::Array, uint64_t> page_groups(const json::Array& groups, const char* const* keys, size_t n_keys,
                                             uint64_t offset, uint64_t limit) {
  json::Array out;
  // Counts rows across all groups, not per group, because offset and limit may cut through the
  // middle of a race.
  uint64_t row = 0;
  for (const json::Value& g : groups) {
    const char* key = nullptr;
    for (size_t k = 0; k < n_keys; ++k)
      if (const json::Value* rows = g.find(keys[k]); rows && rows->is_arr()) key = keys[k];
    if (!key) {
      // A group without a row list is one row, so it is either on the page whole or left out
      // whole.
      if (row >= offset && row < offset + limit) out.push_back(g);
      ++row;
      continue;
    }
    json::Array taken;
    for (const json::Value& r : g.find(key)->as_arr()) {
      if (row >= offset && row < offset + limit) taken.push_back(r);
      // Counts rows outside the page too, since the final count becomes the table's total.
      ++row;
    }
    // A group with no row on this page is dropped. Otherwise its other members are kept and only
    // the row list is narrowed, so one race can appear on two pages with different rows.
    if (!taken.empty()) {
      json::Value copy = g;
      copy.obj_mut().set(key, json::Value(std::move(taken)));
      out.push_back(std::move(copy));
    }
  }
  return {std::move(out), row};
}

}  // namespace

namespace {

// Reads a number stored as text. A missing member or one that is not text gives 0, which sorts
// first.
int number_of(const json::Value& race, const char* key) {
  const json::Value* v = race.find(key);
  return v && v->is_str() ? std::atoi(v->as_str().c_str()) : 0;
}

// The real single-round results regrouped by circuit: winners and fastest laps.
void add_histories(std::map<std::string, json::Value>& out, const std::map<std::string, json::Value>& rounds) {
  std::map<std::string, std::pair<json::Array, json::Array>> by_circuit;
  for (const auto& [path, mrdata] : rounds) {
    const json::Value* races = mrdata.find("RaceTable") ? mrdata.find("RaceTable")->find("Races") : nullptr;
    if (!races || !races->is_arr()) continue;
    for (const json::Value& race : races->as_arr()) {
      const json::Value* circuit = race.find("Circuit");
      const json::Value* id = circuit ? circuit->find("circuitId") : nullptr;
      const json::Value* results = race.find("Results");
      // A race without a circuit id or a result list can't be filed under a circuit, so it is left
      // out of both histories.
      if (!id || !id->is_str() || !results || !results->is_arr()) continue;
      json::Array winners, fastest;
      for (const json::Value& r : results->as_arr()) {
        const json::Value* pos = r.find("position");
        const json::Value* fl = r.find("FastestLap");
        const json::Value* rank = fl ? fl->find("rank") : nullptr;
        if (pos && pos->is_str() && pos->as_str() == "1") winners.push_back(r);
        if (rank && rank->is_str() && rank->as_str() == "1") fastest.push_back(r);
      }
      // The first race of a circuit creates its pair of empty lists here; later races append to
      // the same pair.
      auto& [w, f] = by_circuit[id->as_str()];
      // The race is kept in both lists even if no row qualified. Its "Results" is then empty, and
      // page_groups counts no rows for it and drops it from pages.
      json::Value a = race, b = race;
      a.obj_mut().set("Results", json::Value(std::move(winners)));
      b.obj_mut().set("Results", json::Value(std::move(fastest)));
      w.push_back(std::move(a));
      f.push_back(std::move(b));
    }
  }
  // Compares season and round as numbers: as text, round "10" would come before round "9".
  auto order = [](json::Array& races) {
    std::sort(races.begin(), races.end(), [](const json::Value& x, const json::Value& y) {
      return std::pair{number_of(x, "season"), number_of(x, "round")} < std::pair{number_of(y, "season"), number_of(y, "round")};
    });
  };
  for (auto& [id, lists] : by_circuit) {
    for (int k = 0; k < 2; ++k) {
      json::Array& races = k == 0 ? lists.first : lists.second;
      order(races);
      const std::string path = "circuits/" + id + (k == 0 ? "/results/1" : "/fastest/1/results");
      json::Object table{{"circuitId", json::Value(id)}};
      if (k == 0) table.set("position", json::Value("1"));
      else table.set("fastest", json::Value("1"));
      // Moves the sorted list out of by_circuit, so this must come after order() and each list can
      // be used only once.
      table.set("Races", json::Value(std::move(races)));
      out[path] = json::Value(json::Object{{"xmlns", ""}, {"series", "f1"},
                                           {"url", json::Value("https://api.jolpi.ca/ergast/f1/" + path + ".json")},
                                           {"RaceTable", json::Value(std::move(table))}});
    }
  }
}

}  // namespace

std::filesystem::path ResultsServer::real_answers() {
  const char* d = std::getenv("KVT_DATA_DIR");
  // Without KVT_DATA_DIR the path is relative, so it depends on the directory the tests are
  // started from.
  return std::filesystem::path(d ? d : "../shared/data") / "fastf1-test-data" / "jolpica" / "ergast" / "f1";
}

// The handler captures `this`, so the object must stay at one address for as long as server_ runs.
ResultsServer::ResultsServer(const std::filesystem::path& ergast_f1)
    : server_(ArchiveServerOptions{.root = ergast_f1,
                                   .handler = [this](std::string_view target) { return answer(target); }}) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ergast_f1)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(entry.path(), ergast_f1).generic_string();
    bool first_page = false;
    if (size_t at = rel.find(".json@"); at != std::string::npos) {
      // Cuts after ".json", so "2026/results.json@limit-30" becomes "2026/results.json" and, once
      // the ending is taken off below, the key "2026/results".
      rel.resize(at + 5);
      first_page = true;
    }
    if (!rel.ends_with(".json")) continue;
    rel.resize(rel.size() - 5);
    auto v = json::parse(read_file(entry.path()));
    if (!v || !v->find("MRData")) throw std::runtime_error("results server: not an answer: " + entry.path().string());
    Table t;
    t.mrdata = *v->find("MRData");
    // A page shorter than its total (the real first pages of longer tables) keeps that total.
    auto number = [&](const char* k) {
      const json::Value* x = t.mrdata.find(k);
      return x && x->is_str() ? std::stoull(x->as_str()) : 0ull;
    };
    // Only part of the rows is on disk in this case, so counting them would give too small a
    // total. The stored one is kept; for other tables answer() counts the rows.
    if (first_page || number("total") > number("limit")) {
      t.total_override = *t.mrdata.find("total");
      t.total_set = true;
    }
    tables_[rel] = std::move(t);
  }
  // Histories are gathered in a map of their own, so tables_ is not changed while it is being read
  // for rounds.
  std::map<std::string, json::Value> rounds, histories;
  // Two slashes pick out paths such as "2026/2/results" and leave out "2026/results", which has
  // one.
  for (const auto& [path, t] : tables_)
    if (std::count(path.begin(), path.end(), '/') == 2 && path.ends_with("/results")) rounds[path] = t.mrdata;
  add_histories(histories, rounds);
  for (auto& [path, mrdata] : histories) tables_[path] = Table{std::move(mrdata)};
  // Both sizes need a second page at a limit of 100: 130 rows leave 30 for it, and 101 leave a
  // single row.
  tables_["2025/driverstandings"] = Table{synthetic_standings(2025, "driverstandings", 130)};
  tables_["2025/constructorstandings"] = Table{synthetic_standings(2025, "constructorstandings", 101)};
}

json::Value synthetic_standings(int season, const std::string& kind, int rows) {
  const bool drivers = kind == "driverstandings";
  json::Array list;
  for (int i = 1; i <= rows; ++i) {
    // Points fall by 3 a row, from 497 in row 1 to 110 in row 130, and stop at 0 from row 167 on.
    // Codes run from D10 to D99 and repeat after 90 rows, so only driverId tells all drivers
    // apart.
    json::Object row{{"position", json::Value(std::to_string(i))},
                     {"positionText", json::Value(std::to_string(i))},
                     {"points", json::Value(std::to_string(std::max(0, 500 - 3 * i)))},
                     {"wins", json::Value(i <= 5 ? "2" : "0")}};
    if (drivers)
      row.set("Driver", json::Value(json::Object{{"driverId", json::Value("driver_" + std::to_string(i))},
                                                 {"code", json::Value("D" + std::to_string(10 + i % 90))}}));
    else
      row.set("Constructor", json::Value(json::Object{{"constructorId", json::Value("team_" + std::to_string(i))},
                                                      {"name", json::Value("Team " + std::to_string(i))}}));
    list.push_back(json::Value(std::move(row)));
  }
  json::Object standings{{"season", json::Value(std::to_string(season))}, {"round", "24"},
                         {drivers ? "DriverStandings" : "ConstructorStandings", json::Value(std::move(list))}};
  json::Object table{{"season", json::Value(std::to_string(season))}, {"round", "24"},
                     {"StandingsLists", json::Value(json::Array{json::Value(std::move(standings))})}};
  return json::Value(json::Object{
      {"xmlns", ""}, {"series", "f1"},
      {"url", json::Value("https://api.jolpi.ca/ergast/f1/" + std::to_string(season) + "/" + kind + ".json")},
      {"StandingsTable", json::Value(std::move(table))}});
}

std::optional<json::Value> ResultsServer::table(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(path);
  if (it == tables_.end()) return std::nullopt;
  return it->second.mrdata;
}

void ResultsServer::put(const std::string& path, json::Value mrdata) {
  std::lock_guard lock(mu_);
  // Replaces the whole entry, so an earlier set_total or set_raw for this path ends here. Call
  // those after put, not before.
  tables_[path] = Table{std::move(mrdata)};
}

void ResultsServer::set_total(const std::string& path, std::optional<json::Value> total) {
  std::lock_guard lock(mu_);
  tables_[path].total_override = std::move(total);
  // The flag tells "no total member" (set, but without a value) from "never set", where the rows
  // are counted.
  tables_[path].total_set = true;
}

void ResultsServer::set_raw(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  tables_[path].raw = std::pair{status, std::move(body)};
}

void ResultsServer::set_clock(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
  // Times taken from the old clock can't be compared with the new one, so the burst window starts
  // empty.
  answered_.clear();
}

int ResultsServer::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void ResultsServer::stamp_answers(bool on) {
  std::lock_guard lock(mu_);
  stamp_ = on;
}

std::vector<std::string> ResultsServer::targets() const {
  std::vector<std::string> out;
  for (const auto& r : server_.requests()) out.push_back(r.target);
  return out;
}

std::optional<Rule> ResultsServer::answer(std::string_view target) const {
  constexpr std::string_view PREFIX = "/ergast/f1/";
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
  // Such a target is refused before the burst check, so it does not use up one of the 4 answers.
  if (!path.starts_with(PREFIX) || !path.ends_with(".json")) return Rule{.status = 404};
  std::string table(path.substr(PREFIX.size(), path.size() - PREFIX.size() - 5));
  std::lock_guard lock(mu_);
  // Read under the lock, as set_clock may replace now_. With answers at 0.0, 0.2, 0.4 and 0.6 s, a
  // request at 0.9 s is refused; at 1.0 s the first has left the window and the request is
  // answered.
  const auto now = now_();
  while (!answered_.empty() && now - answered_.front() >= std::chrono::seconds(1)) answered_.pop_front();
  if (answered_.size() >= BURST) {
    ++refused_;
    return Rule{.status = 429, .body = "Too Many Requests", .headers = {{"Retry-After", "1"}}};
  }
  // Counted before the lookup, so unknown tables and raw answers use up the burst as well.
  answered_.push_back(now);
  auto it = tables_.find(table);
  if (it == tables_.end()) return Rule{.status = 404, .body = "no such table: " + table};
  const Table& t = it->second;
  if (t.raw) return Rule{.status = t.raw->first, .body = t.raw->second};
  const uint64_t limit = query_number(query, "limit", 30), offset = query_number(query, "offset", 0);
  // The page is cut in a separate Value, because the stored table must stay whole for the next
  // request.
  json::Value page = t.mrdata;
  uint64_t rows = 0;
  json::Object& o = page.obj_mut();
  if (json::Value* rt = o.find("RaceTable"); rt && rt->find("Races")) {
    auto [races, n] = page_groups(rt->find("Races")->as_arr(), ROW_KEYS, 3, offset, limit);
    rt->obj_mut().set("Races", json::Value(std::move(races)));
    rows = n;
  } else if (json::Value* st = o.find("StandingsTable"); st && st->find("StandingsLists")) {
    auto [lists, n] = page_groups(st->find("StandingsLists")->as_arr(), STANDING_KEYS, 2, offset, limit);
    st->obj_mut().set("StandingsLists", json::Value(std::move(lists)));
    rows = n;
  }
  o.set("limit", json::Value(std::to_string(limit)));
  o.set("offset", json::Value(std::to_string(offset)));
  // `rows` covers the whole table, not just this page. A table with neither races nor standings
  // lists gets "0".
  if (!t.total_set) o.set("total", json::Value(std::to_string(rows)));
  else if (t.total_override) o.set("total", *t.total_override);
  else o.erase("total");
  // Set last so that it ends the MRData. Refusals, unknown tables and raw answers return earlier
  // and take no number.
  if (stamp_) o.set("served", json::Value(++served_));
  json::Object env;
  env.push_back("MRData", std::move(page));
  return Rule{.body = pyjson::dumps(json::Value(std::move(env)), pyjson::COMPACT_UTF8), .headers = {{"Content-Type", "application/json"}}};
}

// The first four races hold 22 + 3 * 20 = 82 rows, so at a limit of 100 the last race has 18 rows
// on the first page and 2 on the second.
json::Value straddling_results(const ResultsServer& s) {
  json::Array races;
  for (const char* t : {"2026/2/results", "2025/1/results", "2025/4/results", "2025/12/results", "2025/16/results"}) {
    auto m = s.table(t);
    if (!m) throw std::runtime_error(std::string("results server: no table ") + t);
    for (const auto& r : m->find("RaceTable")->find("Races")->as_arr()) races.push_back(r);
  }
  json::Value mrdata = *s.table("2026/2/results");
  json::Object& rt = mrdata.obj_mut().find("RaceTable")->obj_mut();
  // The joined races span several rounds and two seasons, so the single round and season of the
  // borrowed table would no longer be true.
  rt.erase("round");
  rt.erase("season");
  rt.set("Races", json::Value(std::move(races)));
  return mrdata;
}

}  // namespace kvt::testing
