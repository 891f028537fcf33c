// The live recorder of the service: records every session that streams while a token is
// stored, and queues the recap of a session it saw end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/appsvc.h"
#include "app/tokenstore.h"
#include "numerics/utf8_lossy.h"

namespace kvt::appsvc {
namespace {

constexpr uint64_t STATUS_TIMEOUT_S = 15;
constexpr uint64_t RECORD_EVERY_S = 60;
constexpr double IDLE_LIMIT_S = 1800;

std::string local_stamp(double now_s) {
  std::time_t t = static_cast<std::time_t>(now_s);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

json::Value App::recorder_status() {
  std::optional<std::string> file;
  {
    std::lock_guard lock(recording_mu_);
    file = recording_;
  }
  json::Object o;
  o.push_back("recording", file.has_value());
  o.push_back("file", file ? json::Value(*file) : json::Value());
  return o;
}

recorder::Timer App::timer() const {
  // The record loop's idle limit, end countdown and back-off run on the App's clock, so an
  // injected one drives them too; without one, the loop keeps its monotonic clock.
  recorder::Timer t = recorder::system_timer();
  if (options_.now_s) t.now = options_.now_s;
  if (options_.sleep)
    t.sleep = [sleep = options_.sleep](double s) {
      if (!(s > 0)) return;
      sleep(static_cast<uint64_t>(std::ceil(std::min(s, recorder::LONGEST_WAIT_S))));
    };
  return t;
}

void App::recorder() {
  archive::Archive status(std::nullopt, STATUS_TIMEOUT_S);
  for (;;) {
    record_once(status);
    sleep(RECORD_EVERY_S);
  }
}

void App::record_once(const archive::Archive& status) {
  // The token only has to be there; without one the feed is not even asked.
  auto stored = options_.stored_token ? options_.stored_token() : tokenstore::load_token();
  if (!stored) return;
  auto doc = status.json("StreamingStatus.json");
  if (!doc) return;
  const json::Value* st = doc->is_obj() ? doc->find("Status") : nullptr;
  if (!st || !st->is_str() || st->as_str() != "Available") return;

  recorder::RecordOptions o;
  o.token = [this] { return token(); };
  o.out = recordings / ("live-" + local_stamp(now_s()) + ".jsonl");
  o.resume = [dir = recordings](const std::string& session) { return recorder::resumable(dir, session); };
  o.idle_s = IDLE_LIMIT_S;
  o.on_file = [this](const Path& opened) {
    {
      std::lock_guard lock(recording_mu_);
      recording_ = utf8::lossy(opened.string());
    }
    publish("recorder", recorder_status());
  };
  o.log = recorder::stderr_log();
  o.log_prefix = std::string(recorder::SERVICE_LOG_PREFIX);
  o.timer = timer();
  auto done = options_.record ? options_.record(o) : recorder::record(o);
  if (!done) {
    std::string l = "[recorder] stopped: " + done.error().message() + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
  }

  std::optional<std::string> file;
  {
    std::lock_guard lock(recording_mu_);
    file = recording_;
  }
  if (file) {
    auto info = recorder::last_session(*file);
    if (info && info->is_obj() && recorder::session_over(*info))
      if (auto path = recorder::session_path(*info)) queue_recorded(*path);
  }
  {
    std::lock_guard lock(recording_mu_);
    recording_.reset();
  }
  publish("recorder", recorder_status());
}

}  // namespace kvt::appsvc
