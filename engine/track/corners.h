// Corners, bends and straights of a racing line, and their official turn numbers and names
// from the built-in circuit catalogue (parsed once, on first use, and then only read).
// Corners are curvature peaks tighter than 250 m, merged, with extent, apex, radius and angle;
// bends are gentler peaks outside every corner; straights run from one corner to the next.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "track/track.h"

namespace kvt::json {
class Value;
}  // namespace kvt::json

namespace kvt::track {

inline constexpr double MAX_RADIUS_M = 250.0;  // a corner peak has |curvature| >= 1/250
inline constexpr double SPLIT_RATIO = 0.7;     // peaks merge when the dip stays at 0.7 of the lower
inline constexpr double EDGE_RATIO = 0.35;     // the extent ends before 0.35 of the peak
inline constexpr double RADIUS_RATIO = 0.95;   // points at 0.95 of the peak make the radius
inline constexpr double APEX_RATIO = 0.85;     // points at 0.85 of the peak make the apex span
inline constexpr double MIN_ANGLE_DEG = 12.0;  // corners turning less are dropped
inline constexpr double BEND_RADIUS_M = 600.0; // bend peaks have |curvature| >= 1/600
inline constexpr double BEND_SMOOTH_M = 48.0;  // curvature window for bends
inline constexpr double MATCH_M = 60.0;        // largest marker-to-apex distance that pairs them

// One corner or bend; the extent runs forward from s_start to s_end and may wrap.
struct Corner {
  int64_t number = 0;     // 1-based, by apex fraction within its kind
  std::string direction;  // "L" when the peak's curvature is positive, else "R"
  double s_start = 0.0;   // metres along the line
  double s_apex = 0.0;
  double s_end = 0.0;
  double frac_start = 0.0;
  double frac_apex = 0.0;
  double frac_end = 0.0;
  double radius_m = 0.0;
  double angle_deg = 0.0;  // signed, positive to the left
  double length_m = 0.0;   // points in the extent times ds
  std::string kind;        // "corner" or "bend"
  std::vector<int64_t> turns;       // official turn numbers, empty until labelled
  std::optional<std::string> name;  // official name, none until labelled

  bool operator==(const Corner&) const = default;
};

// Detection options; the default is the corners'.
struct CornerOpts {
  double max_radius = MAX_RADIUS_M;
  double split_ratio = SPLIT_RATIO;
  double edge_ratio = EDGE_RATIO;
  double min_angle = MIN_ANGLE_DEG;
};

// A stretch from one corner's end to the next corner's start.
struct Straight {
  std::optional<int64_t> after;  // the corner it follows; none for the whole-lap straight
  double s_start = 0.0;
  double s_end = 0.0;
  std::optional<double> frac_start;
  std::optional<double> frac_end;
  double length_m = 0.0;

  bool operator==(const Straight&) const = default;
};

// One official turn marker.
struct Turn {
  int64_t n = 0;
  double x = 0.0;  // metres, position-feed frame
  double y = 0.0;
  std::optional<std::string> name;
};

// One pairing of a turn with a corner.
struct TurnMatch {
  int64_t turn = 0;
  int64_t corner = 0;
  double distance_m = 0.0;  // along the line, the short way round

  bool operator==(const TurnMatch&) const = default;
};

// Corners of kind "corner" numbered by apex fraction; kappa has one value per line point.
std::vector<Corner> corners(const Line& line, std::span<const double> kappa, const CornerOpts& opts = {});
// Bends of kind "bend": peaks of the 48 m curvature up to 600 m outside every given corner.
std::vector<Corner> bends(const Line& line, const std::vector<Corner>& corners);
// One straight after each corner in list order; one whole-lap straight when there are none.
std::vector<Straight> straights(const Line& line, const std::vector<Corner>& corners);

// The markers of a circuit of the built-in catalogue in file order; empty for an unknown key
// or an entry without a "turns" array.
std::vector<Turn> official(std::string_view circuit_key);
// The same from a catalogue given as a parsed JSON object with a "circuits" member.
std::vector<Turn> official(const json::Value& catalogue, std::string_view circuit_key);
// The official lap length of a circuit of the built-in catalogue, kilometres ("length_km");
// none for an unknown key or an entry without one.
std::optional<double> lap_km(std::string_view circuit_key);
// One-to-one pairs of turn and corner, closest first (then turn, then corner), each within max_m.
std::vector<TurnMatch> match_turns(const Line& line, const std::vector<Corner>& corners, std::span<const Turn> turns,
                                   double max_m);
// Fills turns and name of each corner from the catalogue's markers of the circuit; an unknown
// key changes nothing.
void label(const Line& line, std::vector<Corner>& corners, std::string_view circuit_key);
// label with the given markers instead of the catalogue's.
void label(const Line& line, std::vector<Corner>& corners, std::span<const Turn> turns);

}  // namespace kvt::track
