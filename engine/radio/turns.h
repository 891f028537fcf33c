// Speaker turns: a transcript's pieces grouped by who speaks, with their JSON form. A turn holds
// either no guess at all or guesses of one side only; pieces of one known speaker join whatever
// the pause between them. Pure functions.
#pragma once

#include <optional>
#include <vector>

#include "numerics/json.h"
#include "radio/transcribe.h"

namespace kvt::radio {

// A speaker guess for one piece: from the user's tag or from the driver's voice model.
struct Said {
  enum class Origin { Tag, Voice };
  Origin origin = Origin::Tag;
  bool driver = false;  // true: the driver; false: the engineer
  double p = 0;         // voice guesses only: the confidence of the chosen side
  bool operator==(const Said&) const = default;
};
using Guess = std::optional<Said>;

// Unguessed pieces join while less than this far apart, in seconds.
inline constexpr double TURN_GAP_S = 0.6;

// The speaker turns of a transcript as JSON objects {from, to, text, who, by, p}: neighbouring
// pieces join while both are unguessed and less than 0.6 s apart, or both are guessed the same
// side. Pieces beyond the end of `guesses` (or guesses beyond the pieces) are left out.
json::Value turns(const std::vector<Piece>& pieces, const std::vector<Guess>& guesses);

}  // namespace kvt::radio
