// The real 2025 Mexico City Qualifying: every "timing" text the timing picture makes, sent
// through an acknowledging outbox between car-data texts. A device's copy, patched with each
// "timing.patch" (the sets in order, then the deletes), must equal the params of the full text
// each patch stands for at every step; and patches must be much smaller than full texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "archive/archive_server.h"
#include "feed/pulled_session.h"
#include "feed/replay_source.h"
#include "numerics/json_equal.h"
#include "numerics/pyjson.h"
#include "service/car_data.h"
#include "service/outbox.h"
#include "service/outbox_shadow.h"
#include "service/screen.h"
#include "service/service_fixtures.h"

namespace kvt::service {
namespace {

constexpr const char* PATH = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";

std::string note(std::string_view method, const json::Value& params) {
  json::Object o;
  o.push_back("jsonrpc", "2.0");
  o.push_back("method", json::Value(method));
  o.push_back("params", params);
  return pyjson::dumps(json::Value(std::move(o)), pyjson::COMPACT_UTF8);
}

// The session's texts in feed order: "timing" as the screen emits them, and car data.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> out = [] {
    std::vector<std::string> all;
    auto& pulled = testing::PulledSession::get();
    auto src = replay::archive(testing::MEXICO_Q, pulled.root.path());
    EXPECT_TRUE(src) << (src ? "" : src.error().message());
    if (!src) return all;
    Screen screen;
    RunInfo run{1, PATH};
    RunCopies copies;
    Emit emit = [&](std::string_view name, json::Value v) {
      if (name == "timing") all.push_back(note(name, v));
    };
    while (auto item = (*src)->next()) {
      if (!*item) continue;
      const replay::Delta& d = **item;
      if (d.topic == "CarData") {
        if (auto p = car_data_params(run, d.data, d.t)) all.push_back(note("car_data", *p));
        continue;
      }
      if (d.topic == "Position") continue;
      screen.apply(d);
      screen.send(emit, run, copies, false, Screen::Clock::time_point(std::chrono::milliseconds(d.t)));
    }
    return all;
  }();
  return out;
}

TEST(OutboxSession, ShadowCopyFollowsEveryTimingText) {
  const auto& all = texts();
  size_t timings = std::count_if(all.begin(), all.end(), [](const std::string& t) { return t.find(R"("method":"timing")") != std::string::npos; });
  ASSERT_GT(timings, 1000u);
  outbox::Outbox box;
  box.ack(0);
  outbox::Shadow shadow;
  std::vector<double> ratios;
  size_t patches = 0, fulls = 0;
  for (const std::string& text : all) {
    bool timing = outbox::method_of(text) == "timing";
    box.push(text);
    outbox::Text out = box.next();
    ASSERT_TRUE(out);
    box.ack(box.sent());
    std::string_view method = outbox::method_of(*out);
    if (!timing) {
      EXPECT_EQ(*out, text);
      continue;
    }
    json::Value want = *json::parse(text)->find("params");
    auto got = shadow.take(*out);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(json::deep_equal(**got, want)) << "after " << patches + fulls << " timing texts";
    if (method == "timing.patch") {
      ++patches;
      ratios.push_back(static_cast<double>(out->size()) / static_cast<double>(text.size()));
    } else {
      ++fulls;
      EXPECT_EQ(*out, text);
    }
  }
  EXPECT_EQ(fulls + patches, timings);
  // Full texts go only where a patch is not shorter (the first, and wholesale changes).
  EXPECT_LT(fulls, timings / 100);
  std::sort(ratios.begin(), ratios.end());
  ASSERT_FALSE(ratios.empty());
  std::cout << timings << " timing texts: " << fulls << " full, " << patches << " patches, median patch/full "
            << ratios[ratios.size() / 2] << "\n";
  EXPECT_LT(ratios[ratios.size() / 2], 0.2);
  EXPECT_EQ(box.queued_bytes(), 0u);
}

}  // namespace
}  // namespace kvt::service
