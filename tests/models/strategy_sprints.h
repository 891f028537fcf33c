// The two real sprints of the strategy tests, pulled from the local archive once per test
// program: the 2025 Miami Sprint (intermediates, then slicks) and the 2023 Azerbaijan Sprint, with
// their lap facts and events (none when the session has no race-control messages).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/archive_server.h"
#include "tables/events.h"
#include "tables/laps.h"
#include "tables/pulled_sessions.h"

namespace kvt::testing {

struct Sprint {
  std::string path;
  laps::Laps laps;
  std::optional<events::Events> events;
};

inline const std::vector<Sprint>& sprints() {
  static const std::vector<Sprint> all = [] {
    const std::vector<std::string> paths = {"2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/",
                                            "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/"};
    static const PulledSessions pulled(paths);
    std::vector<Sprint> out;
    for (const auto& p : paths) {
      auto lf = laps::build(p, pulled.root());
      EXPECT_TRUE(lf.has_value()) << p << ": " << (lf ? "" : lf.error().message());
      Sprint s{p, lf ? *lf : laps::Laps{}, std::nullopt};
      if (auto ev = events::build(p, pulled.root(), s.laps)) s.events = *ev;
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

}  // namespace kvt::testing
