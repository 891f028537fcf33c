// Turns. Times are shown to the tenth of a second and the least voice confidence to the
// hundredth, both rounded half away from zero.
#include "radio/turns.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kvt::radio {

namespace {

double round_to(double x, double scale) { return std::round(x * scale) / scale; }

}  // namespace

json::Value turns(const std::vector<Piece>& pieces, const std::vector<Guess>& guesses) {
  struct Turn {
    double from, to;
    std::string text;
    std::vector<Guess> guesses;
  };
  std::vector<Turn> list;
  const size_t n = std::min(pieces.size(), guesses.size());
  for (size_t i = 0; i < n; ++i) {
    const Piece& p = pieces[i];
    const Guess& g = guesses[i];
    if (!list.empty()) {
      Turn& t = list.back();
      // Comparing with the turn's last guess is enough, because joining keeps a turn on one side
      // or wholly unguessed. `last` refers into the vector that the push_back below may
      // reallocate, so it must not be read after that.
      const Guess& last = t.guesses.back();
      // Unguessed pieces ending at 4.0 and starting at 4.5 join; a start at 5.0 opens a new turn.
      // A guessed piece never joins an unguessed one, whatever the gap.
      bool join = (!last && !g && p.from - t.to < TURN_GAP_S) || (last && g && last->driver == g->driver);
      if (join) {
        t.to = p.to;
        t.text += " " + p.text;
        t.guesses.push_back(g);
        continue;
      }
    }
    list.push_back(Turn{p.from, p.to, p.text, {g}});
  }
  json::Array out;
  out.reserve(list.size());
  for (const Turn& t : list) {
    const Guess& first = t.guesses.front();
    bool all_tags = true;
    std::optional<double> least;
    for (const Guess& g : t.guesses) {
      if (!g || g->origin != Said::Origin::Tag) all_tags = false;
      // Tags carry p 0 and would pull the minimum down to 0, so only voice guesses count. A tag
      // joined with voice guesses of 0.91 and 0.847 gives by "guess" and p 0.85.
      if (g && g->origin == Said::Origin::Voice) least = least ? std::min(*least, g->p) : g->p;
    }
    json::Object o;
    o.push_back("from", round_to(t.from, 10));
    o.push_back("to", round_to(t.to, 10));
    o.push_back("text", t.text);
    o.push_back("who", first ? json::Value(first->driver ? "driver" : "engineer") : json::Value());
    o.push_back("by", first ? json::Value(all_tags ? "you" : "guess") : json::Value());
    o.push_back("p", least ? json::Value(round_to(*least, 100)) : json::Value());
    out.emplace_back(std::move(o));
  }
  return json::Value(std::move(out));
}

}  // namespace kvt::radio
