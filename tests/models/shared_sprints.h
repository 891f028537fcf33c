// The five shared sprints the model checks run over: the 2025 Miami and 2023 Azerbaijan sprints
// pulled from the local archive, and the 2024 Brazil, 2024 Qatar and 2025 Austin sprint
// recordings built message by message. Built once per test program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed/cache.h"
#include "numerics/json.h"
#include "tables/laps.h"
#include "tables/pulled_sessions.h"
#include "tables/streamed_laps.h"

namespace kvt::testing {

struct SharedRace {
  std::string name;  // the archive path or the recording's file name
  laps::Laps laps;
  json::Value info;  // SessionInfo, or null
};

inline const std::vector<SharedRace>& shared_sprints() {
  static const std::vector<SharedRace> all = [] {
    const std::vector<std::string> paths = {"2025/2025-05-04_Miami_Grand_Prix/2025-05-03_Sprint/",
                                            "2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/"};
    static const PulledSessions pulled(paths);
    std::vector<SharedRace> out;
    for (const auto& p : paths) {
      auto lf = laps::build(p, pulled.root());
      EXPECT_TRUE(lf.has_value()) << p << ": " << (lf ? "" : lf.error().message());
      auto kf = cache::read_keyframe(p, "SessionInfo", pulled.root());
      EXPECT_TRUE(kf && *kf) << p;
      out.push_back({p, lf ? *lf : laps::Laps{}, kf && *kf ? **kf : json::null()});
    }
    for (const char* rec : {"2024_brazil_sprint.jsonl", "2024_qatar_gp_sprint.jsonl", "2025_austin_sprint.jsonl"}) {
      auto r = streamed_laps(rec);
      EXPECT_TRUE(r.has_value()) << rec << ": " << (r ? "" : r.error().message());
      if (r) out.push_back({rec, std::move(r->laps), std::move(r->info)});
    }
    return out;
  }();
  return all;
}

}  // namespace kvt::testing
