// The stewards' section: each driver's part in one incident is a case, followed from its first
// report to its latest status in the place of that report; a penalty decides the case it names.
// An incident is named by its place (what stands before "INCIDENT"), its cars and its reason, so
// two incidents of one car stay two cases, and a report that adds the reason, a correction or a
// repeat of the same text stay one.
#include "recap/recapcar.h"

#include <algorithm>
#include <cctype>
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

json::Value opt_int(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(); }

bool is_open_status(std::string_view what) { return what == "under investigation" || what == "will be investigated after"; }
bool is_closing_status(std::string_view what) {
  return what == "no further action" || what == "no further investigation" || what == "no investigation necessary";
}

// Where an incident happened, as its text says before "INCIDENT INVOLVING": after the last
// "WHO: " prefix ("FIA STEWARDS: ", "CORRECTION: "), without the lap ("LAP 1 TURN 1" and "LAP1,
// TURN 1" are "TURN 1"), since the first report names the lap and later ones drop it.
std::string place_of(std::string_view msg) {
  size_t end = msg.find("INCIDENT INVOLVING");
  std::string_view head = msg.substr(0, end == std::string_view::npos ? 0 : end);
  if (size_t colon = head.rfind(": "); colon != std::string_view::npos) head.remove_prefix(colon + 2);
  std::string out;
  size_t i = 0;
  while (i < head.size()) {
    if (head.substr(i).starts_with("LAP") && (i == 0 || head[i - 1] == ' ')) {
      size_t j = i + 3;
      while (j < head.size() && head[j] == ' ') ++j;
      size_t digits = j;
      while (j < head.size() && std::isdigit(static_cast<unsigned char>(head[j]))) ++j;
      if (j > digits) {
        if (j < head.size() && head[j] == ',') ++j;
        while (j < head.size() && head[j] == ' ') ++j;
        i = j;
        continue;
      }
    }
    out += head[i++];
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Incident {
  std::string place;
  std::vector<std::string> cars;  // sorted
  std::string why;
  std::string status;
  std::string last_text;
  std::optional<int64_t> last_lap;
  bool closed = false;   // a status that ends it without a penalty
  bool decided = false;  // a penalty named it
};

// The rows of one race-control message: equal time, kind and text (a row without a text is a
// message of its own, as hand-made events are).
std::vector<std::vector<const events::Event*>> messages_of(const events::Events& events) {
  std::vector<std::vector<const events::Event*>> out;
  for (size_t i = 0; i < events.size();) {
    size_t j = i;
    while (j < events.size() && events[j].t == events[i].t) ++j;
    std::vector<std::vector<const events::Event*>> at_t;
    for (size_t k = i; k < j; ++k) {
      const events::Event& e = events[k];
      const bool texted = e.message && !e.message->empty();
      auto same = std::find_if(at_t.begin(), at_t.end(), [&](const auto& group) {
        const events::Event& f = *group.front();
        return texted && f.kind == e.kind && f.message == e.message;
      });
      if (same == at_t.end()) at_t.push_back({&e});
      else same->push_back(&e);
    }
    for (auto& g : at_t) out.push_back(std::move(g));
    i = j;
  }
  return out;
}

}  // namespace

std::vector<Case> cases(const events::Events& events) {
  std::vector<Case> out;
  std::vector<Incident> incidents;
  std::vector<std::optional<size_t>> incident_of;    // per case
  std::vector<std::optional<std::string>> texts;     // per case: a lone penalty's text
  auto case_in = [&](const std::string& n, size_t inc) -> std::optional<size_t> {
    for (size_t c = 0; c < out.size(); ++c)
      if (out[c].n == n && incident_of[c] == inc) return c;
    return std::nullopt;
  };

  for (const auto& rows : messages_of(events)) {
    const events::Event& e = *rows.front();
    if (e.kind == "incident") {
      std::vector<const events::Event*> driven;
      for (const events::Event* r : rows)
        if (r->driver) driven.push_back(r);
      if (driven.empty()) continue;
      const std::string text = e.message.value_or("");
      const std::string why = e.reason ? lower(*e.reason) : std::string();
      const std::string what = e.detail ? lower(*e.detail) : std::string();
      const std::string place = place_of(text);
      const bool correction = text.starts_with("CORRECTION:");
      std::vector<std::string> cars;
      for (const events::Event* r : driven) cars.push_back(*r->driver);
      std::sort(cars.begin(), cars.end());
      cars.erase(std::unique(cars.begin(), cars.end()), cars.end());

      std::optional<size_t> found;
      for (size_t k = incidents.size(); k-- > 0;) {
        const Incident& in = incidents[k];
        if (in.place != place || in.cars != cars) continue;
        if (!correction) {
          if (!why.empty() && !in.why.empty() && in.why != why) continue;
          // A new note opens a new incident, unless it repeats the last text on the same lap.
          if (what == "noted" && !(in.last_text == text && in.last_lap == driven.front()->lap)) continue;
        }
        found = k;
        break;
      }
      if (!found) {
        incidents.push_back({place, cars, why, what, text, driven.front()->lap});
        found = incidents.size() - 1;
      } else {
        Incident& in = incidents[*found];
        if (!why.empty() || correction) in.why = why;
        in.status = what;
        in.last_text = text;
        in.last_lap = driven.front()->lap;
      }
      Incident& in = incidents[*found];
      if (is_closing_status(what)) in.closed = true;
      for (const events::Event* r : driven) {
        auto c = case_in(*r->driver, *found);
        if (!c) {
          out.push_back({*r->driver, "incident", r->detail ? std::optional(lower(*r->detail)) : std::nullopt, in.why, r->lap,
                         r->t, false});
          incident_of.push_back(*found);
          texts.emplace_back();
          continue;
        }
        Case& held = out[*c];
        if (held.kind == "penalty") continue;  // a later status never undoes a penalty
        held.what = r->detail ? std::optional(lower(*r->detail)) : std::nullopt;
        if (!held.lap) held.lap = r->lap;
        held.t = r->t;
      }
      // The incident's reason, once a report gives or corrects it, is its every car's.
      for (size_t c = 0; c < out.size(); ++c)
        if (incident_of[c] == *found && out[c].kind != "penalty") out[c].why = in.why;
    } else if (e.kind == "penalty") {
      for (const events::Event* r : rows) {
        if (!r->driver) continue;
        const std::string& n = *r->driver;
        const std::string why = r->reason ? lower(*r->reason) : std::string();
        // The incident it decides: the car's latest one still open with this reason, else its
        // latest investigation whose reports gave none.
        auto pick = [&](bool by_reason) -> std::optional<size_t> {
          for (size_t k = incidents.size(); k-- > 0;) {
            const Incident& in = incidents[k];
            if (in.closed || !std::binary_search(in.cars.begin(), in.cars.end(), n)) continue;
            auto c = case_in(n, k);
            if (c && out[*c].kind == "penalty") continue;
            if (by_reason ? (!why.empty() && in.why == why) : (in.why.empty() && is_open_status(in.status))) return k;
          }
          return std::nullopt;
        };
        std::optional<size_t> inc = pick(true);
        if (!inc) inc = pick(false);
        Case entry{n, "penalty", r->detail ? std::optional(lower(*r->detail)) : std::nullopt, why, r->lap, r->t, false};
        if (inc) {
          incidents[*inc].decided = true;
          if (auto c = case_in(n, *inc)) {
            out[*c] = std::move(entry);
            continue;
          }
        } else if (r->message && !r->message->empty()) {
          // The same text again is the same penalty.
          bool again = false;
          for (size_t c = 0; c < out.size(); ++c) again |= out[c].n == n && out[c].kind == "penalty" && texts[c] == r->message;
          if (again) continue;
        }
        out.push_back(std::move(entry));
        incident_of.push_back(inc);
        texts.push_back(inc ? std::nullopt : r->message);
      }
    }
  }
  for (size_t c = 0; c < out.size(); ++c) {
    if (!incident_of[c] || out[c].kind == "penalty") continue;
    const Incident& in = incidents[*incident_of[c]];
    out[c].open = !in.closed && !in.decided && is_open_status(in.status);
  }
  return out;
}

json::Value stewards_of(const events::Events& events) {
  json::Array list;
  for (const Case& c : cases(events)) {
    json::Object entry;
    entry.push_back("n", c.n);
    entry.push_back("kind", c.kind);
    entry.push_back("what", c.what ? json::Value(*c.what) : json::Value());
    entry.push_back("why", c.why);
    entry.push_back("lap", opt_int(c.lap));
    list.emplace_back(std::move(entry));
  }
  json::Object limits;
  for (const events::Event& e : events) {
    if (!e.driver || e.kind != "track_limits") continue;
    json::Value* count = limits.find(*e.driver);
    int64_t before = count && count->is_int() ? static_cast<int64_t>(count->number()) : 0;
    limits.set(*e.driver, json::Value(before + 1));
  }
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
