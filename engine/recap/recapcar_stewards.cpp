// The stewards' section: cases keyed by driver and lower-cased reason, kept in the order each
// first appeared, replaced in place as the case moves on.
#include "recap/recapcar.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvt::recapcar {

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(lower(*s)) : json::Value(); }
json::Value opt_int(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

json::Value stewards_of(const events::Events& events) {
  std::vector<std::pair<std::pair<std::string, std::string>, json::Object>> calls;  // first-insertion order
  std::map<std::pair<std::string, std::string>, size_t> at;
  json::Object limits;
  for (const events::Event& e : events) {
    if (!e.driver) continue;
    const std::string& n = *e.driver;
    if (e.kind == "track_limits") {
      json::Value* count = limits.find(n);
      int64_t before = count && count->is_int() ? static_cast<int64_t>(count->number()) : 0;
      limits.set(n, json::Value(before + 1));
      continue;
    }
    if (e.kind != "penalty" && e.kind != "incident") continue;
    std::string why = e.reason ? lower(*e.reason) : std::string();
    std::pair<std::string, std::string> key{n, why};
    auto found = at.find(key);
    json::Value lap = opt_int(e.lap);
    if (e.kind == "incident" && found != at.end()) {
      const json::Object& held = calls[found->second].second;
      const json::Value* kind = held.find("kind");
      if (kind && kind->is_str() && kind->as_str() == "penalty") continue;
      const json::Value* earlier = held.find("lap");
      if (earlier && earlier->is_int()) lap = *earlier;
    }
    json::Object entry;
    entry.push_back("n", n);
    entry.push_back("kind", e.kind);
    entry.push_back("what", opt_text(e.detail));
    entry.push_back("why", why);
    entry.push_back("lap", lap);
    if (found == at.end()) {
      at.emplace(key, calls.size());
      calls.emplace_back(key, std::move(entry));
    } else {
      calls[found->second].second = std::move(entry);
    }
  }
  json::Array list;
  list.reserve(calls.size());
  for (auto& [key, entry] : calls) list.emplace_back(std::move(entry));
  json::Object out;
  out.push_back("calls", json::Value(std::move(list)));
  out.push_back("limits", json::Value(std::move(limits)));
  return json::Value(std::move(out));
}

json::Value stewards(std::string_view key, const std::filesystem::path& root, const laps::Laps& laps) {
  auto events = events::build(key, root, laps);
  if (!events) return stewards_of({});  // no race-control messages cached: nothing to say
  return stewards_of(*events);
}

}  // namespace kvt::recapcar
