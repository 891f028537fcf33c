/*
 * Runs the application service unattended and publishes the recaps it makes. After checking that a
 * token is stored, run() starts the App with a callback that logs recorder events and queues the
 * key of each recap that becomes ready. The calling thread then loops for good: it takes a key,
 * reads the recap from disk, compares it with what published.json says is already up, and uploads
 * it if needed. The queue is the link between the App's threads and this loop, so slow uploads
 * don't hold up the callback.
 */
#include "app/station.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/publish.h"
#include "app/tokenstore.h"
#include "feed/cache.h"
#include "numerics/pyjson.h"
#include "recap/recap.h"

namespace kvt::station {
namespace fs = std::filesystem;
namespace {

// Five tries have four pauses between them, so a recap that keeps failing holds the loop for at
// least 240 s while later keys wait in the queue.
constexpr int UPLOAD_TRIES = 5;
constexpr uint64_t UPLOAD_RETRY_S = 60;

// Keys handed from the App's threads to the station's.
struct Keys {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;
  void push(std::string k) {
    std::lock_guard lock(mu);
    q.push_back(std::move(k));
    cv.notify_all();
  }
  std::string pop() {
    std::unique_lock lock(mu);
    // The predicate covers both a spurious wakeup and a key pushed before the wait began.
    cv.wait(lock, [&] { return !q.empty(); });
    std::string k = std::move(q.front());
    q.pop_front();
    return k;
  }
};

std::string text_or_empty(const json::Value& v, std::string_view key) {
  // A value that isn't an object, a missing key and a non-string member all give the empty string.
  const json::Value* m = v.is_obj() ? v.find(key) : nullptr;
  return m && m->is_str() ? m->as_str() : std::string();
}

// published.json: session key -> "archive" or "recording"; unreadable counts as empty.
std::map<std::string, std::string> read_published(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return out;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  auto v = json::parse(text);
  if (!v || !v->is_obj()) return out;
  // Entries that aren't strings are dropped, so those sessions count as not published.
  for (const auto& m : v->as_obj())
    if (m.second.is_str()) out[m.first] = m.second.as_str();
  return out;
}

}  // namespace

void log(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, because the App's callback and the station's loop both log.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // The line goes out in one fwrite, so lines from different threads don't mix.
  std::string line = std::string(stamp) + " " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<void> run(std::optional<Path> root, std::optional<Path> recordings, bool publish, appsvc::Options base) {
  // A stored_token function in the options replaces the real token store. Only the token's
  // presence is checked here, not its expiry.
  auto stored = base.stored_token ? base.stored_token() : tokenstore::load_token();
  if (!stored)
    return fail("not signed in to F1 TV: run  kvt-engine login  first (the station records with the account's token)");
  fs::path data = root ? *root : cache::data_root();
  fs::path rec;
  if (recordings) rec = *recordings;
  else if (const char* r = std::getenv("KVT_RECORDINGS")) rec = r;
  else rec = data / "recordings";
  std::error_code ec;
  fs::create_directories(rec, ec);
  if (ec) return fail("can't create " + rec.string() + ": " + ec.message());
  std::string publishing = "not publishing (--publish puts recaps up)";
  if (publish) publishing = "publishing to " + publish::base().value_or("");
  log("station: data " + data.string() + ", recordings " + rec.string() + ", " + publishing);

  // Copied now because base is moved into the App below, and the retry loop needs the sleeper.
  auto sleep = base.sleep;
  base.root = root;
  base.recordings = rec;
  auto app = appsvc::App::create(std::move(base));
  // Set before start, so the App's work begins with the flag already in place.
  app->is_station.store(true, std::memory_order_release);
  // Shared with the callback, which holds its own reference to the queue.
  auto keys = std::make_shared<Keys>();
  appsvc::App::start(
      app,
      [keys](const std::string& topic, const json::Value& v) {
        if (topic == "recorder") {
          const json::Value* r = v.is_obj() ? v.find("recording") : nullptr;
          if (r && r->is_bool() && r->as_bool()) log("recording " + text_or_empty(v, "file"));
        } else if (topic == "recap") {
          const json::Value* s = v.is_obj() ? v.find("state") : nullptr;
          if (!s || !s->is_str()) return;
          // Only the key is queued; the recap is read from disk when its turn comes.
          if (s->as_str() == "ready") keys->push(text_or_empty(v, "path"));
          else if (s->as_str() == "failed") log("recap " + text_or_empty(v, "path") + ": failed: " + text_or_empty(v, "error"));
        }
      },
      true);

  const fs::path recaps = data / "recaps";
  const fs::path published_file = recaps / "published.json";
  const fs::path upload = recaps / ".publish";
  // Read once; from here on the map is the working copy and the file is rewritten from it.
  auto published = read_published(published_file);
  for (;;) {
    std::string key = keys->pop();
    auto recap = recap::read(key, data);
    if (!recap) continue;
    std::string stamp = appsvc::provisional(*recap) ? "recording" : "archive";
    // "archive" is final: once recorded, it is not replaced by either kind. A recorded "recording"
    // is skipped when the stamp is again "recording", but replaced when the recap now comes from
    // the archive.
    if (auto it = published.find(key); it != published.end() && (it->second == stamp || it->second == "archive")) continue;
    const json::Value* car = recap->find("car");
    log("recap " + key + ": made from the " + stamp + (car && car->is_obj() ? ", with car data" : ""));
    if (!publish) continue;
    // Keys reach public object names: publish::put refuses any that is not a session path.
    for (int n = 1; n <= UPLOAD_TRIES; ++n) {
      auto put = publish::put(key, *recap, upload);
      if (put) {
        log("recap " + key + ": published, " + publish::url(key).value_or(""));
        // Recorded only after a successful upload, so a key whose tries all failed is tried again
        // at its next ready event.
        published[key] = stamp;
        json::Object o;
        for (const auto& [k, s] : published) o.push_back(k, s);
        // Whole or not at all: a torn file would make a final recap look unpublished.
        (void)cache::write_atomic(published_file, pyjson::dumps(o, pyjson::Options{2u, false, false}));
        break;
      }
      log("recap " + key + ": not published (try " + std::to_string(n) + " of " + std::to_string(UPLOAD_TRIES) +
          "): " + put.error().message());
      if (n == UPLOAD_TRIES) break;  // nothing left to wait for
      if (sleep) sleep(UPLOAD_RETRY_S);
      else std::this_thread::sleep_for(std::chrono::seconds(UPLOAD_RETRY_S));
    }
  }
}

}  // namespace kvt::station
