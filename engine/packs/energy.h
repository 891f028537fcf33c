// The energy pack: two ways a car runs short of power or saves it. Energy Clip (full throttle
// above 200 km/h while the speed still falls) and Lift & Coast (off both pedals at speed), in
// seconds per lap from the telemetry's driving metrics, as lap columns and as per-driver means
// with their standard errors. It needs the car-data channels alone, never the Position feed.
#pragma once

#include <vector>

#include "graph/codec.h"
#include "graph/node.h"
#include "graph/rows.h"
#include "graph/tel_value.h"
#include "tables/driving.h"
#include "tables/laps.h"

namespace kvt::packs::energy {

// The three declarations in order: driving, energy.cols, lap.energy.
std::vector<grid::engine::NodeDef> nodes();

// The node values as functions of their inputs, for the nodes above and for tests.
// The per-lap metrics of a telemetry table with at least one sample; else empty. With an
// extender (the live graph's, kept between its ticks) the same, from its earlier work.
grid::codec::PerLap driving_(const core::TelValue& tel, driving::Extender* extender = nullptr);
// Per driver with a lap: the means and standard errors over its clean laps that have metrics,
// Null under packs::pace::MIN_CLEAN of them.
grid::Owned energy_cols(const laps::Laps& laps, const grid::codec::PerLap& driving);
// Per lap, in the lap facts' order: its two metrics, Null when the telemetry has no such lap.
grid::Owned lap_energy(const laps::Laps& laps, const grid::codec::PerLap& driving);

}  // namespace kvt::packs::energy
