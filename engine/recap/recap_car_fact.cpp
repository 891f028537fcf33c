// The car fact: the corner class where one car carried clearly more speed than the next, said
// once, as the fourth sentence of a practice or qualifying recap.
#include "recap/recap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kvt::recap {

namespace {

// One driver's mean speed in one corner class, with the standard error that goes with it.
struct Candidate {
  std::string n;
  double mean, se;
};

// An unsigned value above the signed range is capped, not wrapped to a negative one. A missing or
// non-integer reach gives none.
std::optional<int64_t> reach_of(const json::Value& entry) {
  const json::Value* r = entry.find("reach");
  if (!r || !r->is_int()) return std::nullopt;
  if (r->type() == json::Type::U64 && r->as_u64() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return r->type() == json::Type::U64 ? static_cast<int64_t>(r->as_u64()) : r->as_i64();
}

}  // namespace

// Changes nothing but the recap's "facts", and leaves them alone for a race, without a driver
// list, or when no class stands out.
void car_fact(json::Value& recap, const json::Value& car) {
  const json::Value* kind = recap.find("kind");
  const bool race = kind && kind->is_str() && kind->as_str() == "race";
  const json::Value* drivers = car.find("drivers");
  if (race || !drivers || !drivers->is_arr()) return;
  const bool quali = kind && kind->is_str() && kind->as_str() == "qualifying";
  // The deepest part reached: in qualifying, drivers out in Q1 ran on other laps than the top ten.
  std::optional<int64_t> deepest;
  for (const json::Value& d : drivers->as_arr())
    if (auto r = reach_of(d); r && (!deepest || *r > *deepest)) deepest = r;

  static constexpr std::pair<const char*, const char*> CLASSES[] = {
      {"low", "slow"}, {"medium", "medium-speed"}, {"high", "fast"}};
  std::optional<std::string> sentence;
  double best_z = 0.0;
  for (const auto& [key, word] : CLASSES) {
    const std::string se_key = std::string(key) + "_se";
    std::vector<Candidate> candidates;
    for (const json::Value& d : drivers->as_arr()) {
      // If no driver has a reach, deepest is empty too, and the comparison lets all of them
      // through.
      if (quali && reach_of(d) != deepest) continue;
      const json::Value *n = d.find("n"), *mean = d.find(key), *se = d.find(se_key);
      if (!n || !n->is_str() || !mean || !mean->is_number() || !se || !se->is_number()) continue;
      candidates.push_back({n->as_str(), mean->number(), se->number()});
    }
    // Fewer than six drivers are too few to name a fastest one in this class.
    if (candidates.size() < 6) continue;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mean > b.mean; });
    const Candidate &first = candidates[0], &second = candidates[1];
    const double gap = first.mean - second.mean;
    // The gap is measured against both errors combined: means of 212.4 and 210.0 with errors 0.6
    // and 0.8 give 2.4 / 1.0 = 2.4, which passes. The floor avoids dividing by zero.
    const double z = gap / std::max(std::sqrt(first.se * first.se + second.se * second.se), 1e-9);
    // Written as a negated test so that NaN is rejected. On equal z the earlier class stays.
    if (!(z > 2.0) || (sentence && !(z > best_z))) continue;
    best_z = z;
    sentence = fmt::format("{} carried the most speed through the {} corners, {:.1f} km/h more than {}",
                           driver_ref(first.n), word, gap, driver_ref(second.n));
  }
  if (!sentence) return;
  json::Value* facts = recap.obj_mut().find("facts");
  if (!facts || !facts->is_arr()) return;
  json::Array& list = facts->arr_mut();
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(list.size(), 3)),
              json::Value(json::Object{{"text", json::Value(*sentence)}}));
  // Keeps compute's limit of seven, so inserting into a full list drops its last fact.
  if (list.size() > 7) list.resize(7);
}

}  // namespace kvt::recap
