/*
 * Starts the service's background threads and supplies the clock, sleep, token and change callback
 * that its operations use. The callback is stored before the first thread starts, so whatever a
 * thread publishes can reach it. Each thread's lambda holds a shared_ptr to the App and its loop
 * doesn't end, so a started App lives as long as the process. A function given in the options
 * replaces the real clock, sleep or token store.
 */
#include "app/appsvc.h"

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <system_error>
#include <thread>

#include "app/tokenstore.h"
#include "feed/cache.h"
#include "recap/recap.h"

namespace kvt::appsvc {
namespace {

// Every renewal margin of the service: renew a token that ends within a day.
constexpr double TOKEN_MARGIN_S = 86400;
constexpr uint64_t RENEW_EVERY_S = 1800;
constexpr uint64_t REQUEUE_EVERY_S = 600;
constexpr uint64_t WATCH_EVERY_S = 300;

}  // namespace

void spawn(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // Without its background threads the service cannot do its work: fatal.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

std::shared_ptr<App> App::create(Options options) { return std::make_shared<App>(std::move(options)); }

// Members initialise in declaration order: `root` and `recordings` copy from `options` before it
// is moved from, and backfill_ has to read options_, which is declared ahead of it.
App::App(Options options)
    : root(options.root),
      recordings(options.recordings),
      options_(std::move(options)),
      backfill_(options_.backfill ? options_.backfill : standard_backfill()) {}

void App::start(const std::shared_ptr<App>& app, OnChange on_change, bool record) {
  {
    std::lock_guard lock(app->change_mu_);
    if (!app->on_change_) app->on_change_ = std::make_shared<const OnChange>(std::move(on_change));
  }
  if (app->options_.renew) {
    spawn([app] {
      for (;;) {
        app->options_.renew(*app);
        app->sleep(RENEW_EVERY_S);
      }
    });
  }
  spawn([app] { app->worker(); });
  spawn([app] {
    // Runs once, ahead of the loop; the first requeue_waiting pass follows 600 s later.
    app->requeue_stale();
    for (;;) {
      app->sleep(REQUEUE_EVERY_S);
      app->requeue_waiting();
    }
  });
  if (record) spawn([app] { app->recorder(); });
  spawn([app] { app->recap_worker(); });
  // Out-of-date recaps go to the back, after the worker runs and before the watcher's first pass.
  for (const std::string& key : recap::stale(app->data_root())) app->queue_recap(key, false);
  spawn([app] {
    for (;;) {
      app->watch_recaps();
      app->sleep(WATCH_EVERY_S);
    }
  });
}

Path App::data_root() const { return root ? *root : cache::data_root(); }

void App::publish(const std::string& topic, const json::Value& value) const {
  std::shared_ptr<const OnChange> cb;
  {
    std::lock_guard lock(change_mu_);
    cb = on_change_;
  }
  // Called with change_mu_ released, so a slow callback doesn't hold up other publishing threads;
  // the copied shared_ptr keeps it alive meanwhile.
  if (cb && *cb) (*cb)(topic, value);
}

double App::now_s() const {
  if (options_.now_s) return options_.now_s();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void App::sleep(uint64_t seconds) const {
  if (options_.sleep) return options_.sleep(seconds);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

Result<std::string> App::token() const {
  if (options_.token) return options_.token();
  return tokenstore::get_valid_token([](std::string_view) {}, TOKEN_MARGIN_S);
}

bool App::processed(std::string_view path) const { return backfill_->done(path, root, QUEUE_TELEMETRY); }

}  // namespace kvt::appsvc
