/*
 * Downloads one archived session and stores each topic as a parquet table plus a JSON keyframe,
 * with a manifest recording what is held. A pull checks the path, the old manifest and the
 * archive's status, chooses the topics and takes a directory lock before it writes any data.
 * Worker threads then fetch one topic at a time and pass finished results through a locked queue
 * to the calling thread, which alone updates the manifest entries and runs the callback. Folder
 * syncs that the workers put off are carried out after they have joined, and the manifest is
 * written last, so it doesn't name files before their folders are synced.
 */
#include "feed/cache_pull.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "feed/folder_syncs.h"
#include "feed/pq.h"
#include "feed/replay.h"
#include "feed/replay_state.h"
#include "numerics/js.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"
#include "numerics/quote.h"
#include "numerics/utf8.h"

namespace kvt::cache {

namespace {

constexpr size_t MAX_WORKERS = 4;
constexpr int64_t LEAD_IN_MS = 10'800'000;  // three hours before the scheduled start
constexpr int64_t FIRST_KEPT_MS = 60'000;   // where the first kept heartbeat lands

// Only the topic is reduced to its plain form, so a caller may give a feed's full name or its
// plain one. The name itself is compared as it stands.
bool matches(std::string_view name, std::string_view topic) {
  return name == topic || name == plain_topic(topic);
}

bool any_match(const std::vector<std::string>& names, std::string_view topic) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return matches(n, topic); });
}

// The loop has no increment because utf8::next moves i past the code point it reads. Callers check
// that the text is valid UTF-8 first.
bool has_space(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (utf8::is_space(utf8::next(s, i))) return true;
  return false;
}

// The pointer refers into v, so it holds only while v is alive and unchanged. An absent key and a
// value that isn't a string both give null.
const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_str() ? &m->as_str() : nullptr;
}

// The manifest entry for a topic that was fetched or found missing. A missing topic gets a null
// file and zero rows, which still records that the archive was asked, so a later pull without
// force leaves it alone.
json::Value topic_entry(const TopicResult& r) {
  json::Object e;
  e.push_back("status", json::Value(r.status));
  e.push_back("file", r.status == "ok" ? json::Value(std::string(plain_topic(r.topic)) + ".parquet") : json::Value());
  e.push_back("rows", json::Value(r.rows));
  e.push_back("bytes", json::Value(r.bytes));
  e.push_back("fetched_at", json::Value(utc_stamp()));
  if (r.derived_keyframe) e.push_back("keyframe", json::Value("derived"));
  if (r.skipped > 0) e.push_back("skipped", json::Value(r.skipped));
  return json::Value(std::move(e));
}

// Rebuilds the object with its names in byte order, so the order in which successive pulls added
// topics doesn't show in the manifest.
void sort_by_name(json::Object& topics) {
  std::vector<json::Object::Member> members(topics.begin(), topics.end());
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object sorted;
  sorted.reserve(members.size());
  for (auto& m : members) sorted.push_back(std::move(m.first), std::move(m.second));
  topics = std::move(sorted);
}

// An exclusive lock on the session directory for one pull: two processes pulling the same
// session would otherwise share the ".tmp" names and overwrite each other's files.
class PullLock {
 public:
  // The lock belongs to the open descriptor, so closing it releases the lock, and so does the end
  // of the process, however it ends. LOCK_NB makes a second pull fail at once instead of waiting.
  // The lock file stays on disk: if it were removed, a newcomer could lock a fresh file of the
  // same name while the old one is still held.
  static Result<PullLock> take(const Path& dir, const std::string& session_path) {
    Path file = dir / ".pull.lock";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(file.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return fail(session_path + " is being pulled by another process");
    }
    return PullLock(fd);
  }
  // The source is left with -1, so just one object closes the descriptor. Without that, moving the
  // lock out of take() would release it straight away.
  PullLock(PullLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~PullLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit PullLock(int fd) : fd_(fd) {}
  int fd_;
};

// The workers' results, handed to the calling thread.
class Channel {
 public:
  // The notification comes after the mutex is released, so the woken receiver doesn't run straight
  // into a lock that is still held.
  void send(size_t job, TopicResult r) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(job, std::move(r));
    }
    cv_.notify_one();
  }
  // Blocks until a result is there, so it must be called no more often than send(). The predicate
  // covers both spurious wake-ups and results queued before the wait began.
  std::pair<size_t, TopicResult> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    auto item = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return item;
  }

 private:
  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::vector<std::pair<size_t, TopicResult>> queue_;
};

Result<void> write_manifest(const Path& dir, const json::Object& manifest) {
  return write_atomic(dir / "manifest.json", pyjson::dumps(json::Value(manifest), pyjson::INDENTED_ASCII));
}

}  // namespace

// A session without the SessionInfo keyframe, a usable start or a heartbeat stream simply has no
// cut. Other archive errors are returned and end the pull, since storing uncut times after a
// failed request would give a different table from the one a good request gives.
Result<std::optional<Cut>> compute_cut(const archive::Archive& archive, const std::string& session_path) {
  auto info = archive.keyframe(session_path, "SessionInfo");
  if (!info) {
    if (archive::is_missing(info.error())) return std::optional<Cut>();
    return std::unexpected(info.error());
  }
  auto start = start_ms(*info);
  if (!start) return std::optional<Cut>();
  auto beats = archive.stream(session_path, "Heartbeat");
  if (!beats) {
    if (archive::is_missing(beats.error())) return std::optional<Cut>();
    return std::unexpected(beats.error());
  }
  std::vector<std::pair<int64_t, int64_t>> pairs;  // (offset, utc)
  for (const auto& line : *beats) {
    const std::string* utc = text_member(line.value, "Utc");
    // A heartbeat without a Utc text is passed over, but one whose offset or Utc can't be read
    // fails the whole computation.
    if (!utc) continue;
    auto offset = offset_ms(line.time);
    if (!offset) return std::unexpected(offset.error());
    auto at = replay::iso_ms(*utc);
    if (!at) return std::unexpected(at.error());
    pairs.emplace_back(*offset, *at);
  }
  if (pairs.empty()) return std::optional<Cut>();
  const auto& last = pairs.back();
  // For the last heartbeat, utc minus offset is the clock time at which the stream's offset was
  // zero. The start minus that is the start as an offset, and three hours less is the earliest
  // offset kept. With a start five hours into the stream, from is 18,000,000 - 10,800,000 =
  // 7,200,000.
  const int64_t from = *start - (last.second - last.first) - LEAD_IN_MS;
  std::optional<int64_t> first;
  bool any_before = false;
  for (const auto& [offset, utc] : pairs) {
    // Takes the smallest kept offset, not the first one met, so the result doesn't depend on the
    // heartbeats being in order.
    if (offset >= from) first = first ? std::min(*first, offset) : offset;
    else any_before = true;
  }
  // Both sides are needed: with no heartbeat before from the lead-in is short enough already, and
  // with none after it there is nothing to anchor the shift to.
  if (!first || !any_before) return std::optional<Cut>();
  // With from at 7,200,000 and the first kept heartbeat at 7,210,000, the shift is 7,150,000 and
  // that heartbeat lands at 60,000. The shift can be negative: a first kept heartbeat at 12,000
  // gives -48,000, which moves messages later.
  return std::optional<Cut>(Cut{from, *first - FIRST_KEPT_MS});
}

// Runs on a worker thread and changes nothing shared in memory; its output is the files it writes
// and the result it returns. The steps sit in one inner function so that an early return from any
// of them ends in the same place, where the error becomes a status.
TopicResult fetch_topic(const archive::Archive& archive, const std::string& session_path, const std::string& topic,
                        const json::Value& feed, const Path& session_dir, const std::optional<Cut>& cut) {
  const auto began = std::chrono::steady_clock::now();
  TopicResult r{topic, std::nullopt, "ok", 0, 0, 0.0};
  // Rows and skips may already be counted when a later step fails, so they are cleared here and a
  // failed topic reports no partial figures.
  auto fail_with = [&](const Error& e) {
    r.status = archive::is_missing(e) ? "missing" : "error";
    r.detail = e.message();
    r.rows = 0;
    r.bytes = 0;
    r.derived_keyframe = false;
    r.skipped = 0;
    r.skips.clear();
  };
  auto run = [&]() -> Result<void> {
    // Feed names come from the archive's index and become file names.
    if (!safe_topic_name(topic)) return fail("unsafe topic name: " + quote::quoted(topic));
    // The keyframe is asked for first: when the archive has none, the stream's messages are
    // merged into one as they are read, so no second pass over the topic is needed. A failure
    // of the keyframe other than its absence fails the topic, but only after the stream,
    // whose own absence says more ("missing").
    std::optional<json::Value> keyframe;
    std::optional<Error> keyframe_error;
    const std::string* key_path = text_member(feed, "KeyFramePath");
    // A feed that names no keyframe is treated like one whose keyframe is missing: neither value
    // nor error is set, so the state is derived from the stream.
    if (key_path && !key_path->empty()) {
      auto value = [&]() -> Result<json::Value> {
        auto kbody = archive.get(session_path + *key_path);
        if (!kbody) return std::unexpected(kbody.error());
        auto ktext = decode::utf8_sig(*kbody);
        if (!ktext) return std::unexpected(ktext.error());
        auto kv = json::parse(*ktext);
        if (!kv) return std::unexpected(kv.error());
        return decode::decoded(topic, std::move(*kv));
      }();
      if (value) keyframe = std::move(*value);
      else if (!archive::is_missing(value.error())) keyframe_error = value.error();
    }
    // A keyframe that exists but couldn't be fetched or decoded must not be replaced by a derived
    // one, so an error rules out deriving as well.
    const bool derive = !keyframe && !keyframe_error;

    const std::string* stream_path = text_member(feed, "StreamPath");
    auto body = archive.get(session_path + (stream_path ? *stream_path : std::string()));
    if (!body) return std::unexpected(body.error());
    std::string_view text = *body;
    // Only the byte order mark is removed here. The keyframe goes through utf8_sig, which can
    // reject the text as a whole, while the stream is left to be judged message by message.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Each message becomes its stored text as soon as it is decoded; one already in that form
    // is taken as it is, without building its value. A message that does not decode costs
    // itself alone; its place in the stream (seq) stays counted.
    std::vector<pq::TopicRow> rows;
    json::Value state;
    int32_t seq = 0;
    // Called by the walker for messages it can't decode and below for a time that isn't an offset.
    // It advances seq itself, so of three messages with a bad second one, the rows carry 0 and 2.
    auto skip = [&](std::string_view time, const std::string& reason) {
      ++seq;
      if (r.skips.size() < SKIPS_NAMED) r.skips.push_back(std::string(time) + ": " + reason);
      ++r.skipped;
    };
    auto walked = decode::each_text(
        text, topic,
        [&](std::string_view time, std::string message) -> Result<void> {
          auto ms = offset_ms(time);
          if (!ms) {
            skip(time, ms.error().message());
            return {};
          }
          // Numbered before the cut is applied, so messages the cut drops also use up their
          // numbers, though they don't count as skipped.
          int32_t this_seq = seq++;
          int64_t t = *ms;
          // Messages at offset 0 keep their place and are never cut. Others are held to at least 1
          // after the shift, so they can't fall to 0 or below: with a shift of 7,240,000, a
          // message at 7,200,000 would land at -40,000 and is stored at 1.
          if (cut && *ms != 0) {
            if (*ms < cut->from_ms) return {};
            t = std::max<int64_t>(*ms - cut->shift_ms, 1);
          }
          // The merge depends on stream order and has to come before the row takes the message by
          // move. Messages dropped by the cut have returned already and don't enter the derived
          // state.
          if (derive) {
            auto v = json::parse(message);
            if (!v) return std::unexpected(v.error().context(topic + " at " + std::string(time)));
            js::merge_into(state, *v);
          }
          rows.push_back({t, this_seq, std::move(message)});
          return {};
        },
        skip);
    if (!walked) return std::unexpected(walked.error());
    std::string table = (session_dir / (std::string(plain_topic(topic)) + ".parquet")).string();
    // Counted now because the rows are moved into the writer on the next line.
    const size_t row_count = rows.size();
    if (auto w = pq::write_topic(table, std::move(rows)); !w) return std::unexpected(w.error());
    // The table is on disk by this point, but the topic still ends as an error. The caller then
    // drops its manifest entry, which makes the next pull that selects it fetch it again.
    if (keyframe_error) return std::unexpected(*keyframe_error);

    // Old sessions and partial copies lack keyframes; every reader of a session's final state
    // (session facts, the classification, recaps) would otherwise see none at all.
    if (keyframe || row_count > 0) {
      const Path keyframes = session_dir / "keyframes";
      std::error_code ec;
      std::filesystem::create_directories(keyframes, ec);
      if (ec) return fail(keyframes.string() + ": " + ec.message());
      // Merging can leave arrays as objects keyed by index, so a derived state is restored first.
      // A keyframe from the archive is written as decoded.
      const json::Value written = keyframe ? std::move(*keyframe) : canonical(state);
      if (auto w = write_atomic(keyframes / (std::string(plain_topic(topic)) + ".json"),
                                pyjson::dumps(written, pyjson::SPACED_ASCII));
          !w)
        return std::unexpected(w.error());
      r.derived_keyframe = derive;
    }
    r.rows = static_cast<int64_t>(row_count);
    // The size of the stream's body alone; the keyframe isn't included.
    r.bytes = body->size();
    return {};
  };
  if (auto ok = run(); !ok) fail_with(ok.error());
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  r.seconds = py::round(took.count(), 2);
  return r;
}

json::Value canonical(const json::Value& v) {
  if (v.is_arr() || v.is_obj()) {
    auto list = replay::as_list(v);
    // An object that reads as an empty list stays an object, otherwise {} would turn into []. An
    // object such as {"0": 5, "1": {"a": 1}} becomes [5, {"a": 1}].
    if (v.is_arr() || (list && !list->empty())) {
      json::Array a;
      a.reserve(list->size());
      for (const json::Value* e : *list) a.push_back(canonical(*e));
      return json::Value(std::move(a));
    }
    json::Object o;
    o.reserve(v.as_obj().size());
    for (const auto& [k, m] : v.as_obj()) o.push_back(k, canonical(m));
    return json::Value(std::move(o));
  }
  return v;
}

Result<std::string> pull_path(std::string_view session_path) {
  // Text that isn't valid UTF-8 is left untrimmed and refused by the next check. That check tests
  // validity before has_space, which decodes the text. For example, " a/b " becomes "a/b/", while
  // "a b" is refused for its inner space.
  std::string_view trimmed = utf8::valid(session_path) ? utf8::strip(session_path) : session_path;
  if (trimmed.empty() || !utf8::valid(trimmed) || has_space(trimmed) || escapes_root(trimmed))
    return std::unexpected(archive::error(Error::Kind::ArchiveOther, "not an archive path: " + quote::quoted(trimmed)));
  std::string path(trimmed);
  if (!path.ends_with('/')) path += '/';
  return path;
}

// An error is returned only when the pull as a whole can't go on. A topic that fails comes back as
// a result with status "error", and the call still succeeds, so callers must look at each status.
Result<std::vector<TopicResult>> pull(const archive::Archive& archive, std::string_view session_path_in,
                                      const PullOptions& opts, const OnResult& on_result) {
  auto checked = pull_path(session_path_in);
  if (!checked) return std::unexpected(checked.error());
  const std::string path = std::move(*checked);
  const Path dir = session_dir(path, opts.root);

  auto manifest = read_manifest(dir);
  if (!manifest) return std::unexpected(manifest.error());
  auto status = archive.archive_status(path);
  if (!status) return std::unexpected(status.error());
  // A session whose archive gives no status at all is let through; only a status that is present
  // and differs from "Complete" stops the pull.
  if (*status && **status != "Complete")
    return std::unexpected(archive::error(Error::Kind::ArchiveNotReady,
                                          path + ": F1's archive of this session isn't complete yet (" + **status + ")"));
  const bool was_incomplete = incomplete(path, opts.root);
  bool force = opts.force;
  const json::Value* version = manifest->find("schema_version");
  // A manifest of another schema, or one from an incomplete session, can't vouch for its files:
  // its entries are dropped and every selected topic is fetched again. A manifest without a
  // version is accepted.
  if ((version && !(version->type() == json::Type::U64 && version->as_u64() == 1)) || was_incomplete) {
    force = true;
    *manifest = json::Value(json::Object{});
  }
  json::Object previous;
  if (const json::Value* t = manifest->find("topics"); t && t->is_obj()) previous = t->as_obj();

  auto feeds = archive.session_feeds(path);
  if (!feeds) return std::unexpected(feeds.error());
  auto cut = compute_cut(archive, path);
  if (!cut) return std::unexpected(cut.error());

  // These pointers, and those in jobs and cached, refer into feeds, which must stay alive and
  // unchanged until the workers are done.
  std::vector<const json::Object::Member*> selected;
  for (const auto& member : *feeds) {
    const std::string& topic = member.first;
    // A session that was incomplete gets these two topics refreshed even when the caller asked for
    // others, unless they are excluded.
    bool keep = (was_incomplete && (topic == "SessionInfo" || topic == "ArchiveStatus")) || opts.topics.empty() ||
                any_match(opts.topics, topic);
    if (keep && !any_match(opts.exclude, topic)) selected.push_back(&member);
  }
  std::vector<std::string> unknown;
  for (const auto& name : opts.topics)
    if (std::none_of(selected.begin(), selected.end(), [&](const auto* m) { return matches(name, m->first); }))
      unknown.push_back(name);
  // Refusing here, before the directory is made, means a mistyped name leaves nothing behind.
  // Asking twice for the same unknown name lists it once.
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : ", ") + u;
    return std::unexpected(archive::error(Error::Kind::ArchiveOther, "not recorded for this session: " + list));
  }

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": " + ec.message());
  auto lock = PullLock::take(dir, path);
  if (!lock) return std::unexpected(lock.error());
  // Temporaries a killed pull or backfill left: each pull looks again, a long-running service
  // included.
  (void)sweep_temporaries(dir);
  (void)sweep_temporaries(dir / "keyframes");

  // Replaces the old manifest before any download. If the pull dies midway, what remains is marked
  // stale and names no topics, instead of vouching for a mixture of old and new files.
  if (was_incomplete) {
    json::Object stale;
    stale.push_back("schema_version", json::Value(1));
    stale.push_back("path", json::Value(path));
    stale.push_back("updated_at", json::Value(utc_stamp()));
    stale.push_back("stale", json::Value(true));
    stale.push_back("topics", json::Value(json::Object{}));
    if (auto w = write_manifest(dir, stale); !w) return std::unexpected(w.error());
  }

  std::vector<const json::Object::Member*> jobs, cached;
  for (const auto* m : selected) {
    bool fetch = force;
    if (!fetch) {
      const json::Value* entry = previous.find(m->first);
      const std::string* st = entry ? text_member(*entry, "status") : nullptr;
      std::error_code fe;
      // Fetches a topic with no recorded status, one recorded "ok" whose table has gone from disk,
      // and one with a status other than "ok" or "missing". A recorded "missing" is trusted until
      // force is set.
      fetch = !st || (*st == "ok" && !std::filesystem::exists(topic_file(path, m->first, opts.root), fe)) ||
              (*st != "ok" && *st != "missing");
    }
    (fetch ? jobs : cached).push_back(m);
  }
  auto by_name = [](const auto* a, const auto* b) { return a->first < b->first; };
  std::stable_sort(jobs.begin(), jobs.end(), by_name);
  std::stable_sort(cached.begin(), cached.end(), by_name);

  std::vector<TopicResult> results;
  for (const auto* m : cached) {
    TopicResult r{m->first, std::nullopt, "cached", 0, 0, 0.0};
    const json::Value* entry = previous.find(m->first);
    const json::Value* rows = entry ? entry->find("rows") : nullptr;
    // A stored row count may parse as a signed or an unsigned integer, so both are accepted.
    // Anything else, or a value too large for int64_t, leaves 0.
    if (rows && rows->type() == json::Type::I64) r.rows = rows->as_i64();
    else if (rows && rows->type() == json::Type::U64 && rows->as_u64() <= uint64_t(INT64_MAX)) r.rows = int64_t(rows->as_u64());
    on_result(r);
    results.push_back(std::move(r));
  }

  // Runs on the calling thread only, so previous and results need no lock. An error removes the
  // topic's older entry too, since its table may already have been replaced.
  auto handle = [&](TopicResult r) {
    on_result(r);
    if (r.status == "ok" || r.status == "missing") previous.set(r.topic, topic_entry(r));
    else previous.erase(r.topic);
    results.push_back(std::move(r));
  };
  // The topics' tables and keyframes land in two folders: each is synced once, after the last
  // rename into it and before the manifest that names the files.
  FolderSyncs folders;
  if (!jobs.empty()) {
    // The channel and the counter are declared before the workers, so on leaving the block the
    // threads are joined before either is destroyed.
    Channel channel;
    std::atomic<size_t> next{0};
    const std::optional<Cut>& the_cut = *cut;
    std::vector<std::jthread> workers;
    // At least one thread, at most four and no more than there are jobs: workers = 0 with ten jobs
    // gives 1, and workers = 9 with three jobs gives 3.
    size_t n = std::min({jobs.size(), MAX_WORKERS, std::max<size_t>(opts.workers, 1)});
    for (size_t w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        // The deferral is bound to the thread, so each worker opens its own scope. All of them
        // note their folders in the one shared list.
        FolderSyncs::Scope deferred(folders);
        // fetch_add gives each index to a single worker. Each job sends exactly one result, which
        // the receiving loop relies on to finish.
        for (size_t j; (j = next.fetch_add(1)) < jobs.size();)
          channel.send(j, fetch_topic(archive, path, jobs[j]->first, jobs[j]->second, dir, the_cut));
      });
    }
    // Results are handled strictly in job order, whatever order the downloads finish in.
    std::map<size_t, TopicResult> early;
    for (size_t want = 0; want < jobs.size();) {
      auto [j, r] = channel.receive();
      early.emplace(j, std::move(r));
      // If jobs 2 and 1 finish first they wait in the map; when 0 arrives, all three are handled
      // in one run and want becomes 3.
      for (auto it = early.find(want); it != early.end(); it = early.find(want)) {
        handle(std::move(it->second));
        early.erase(it);
        ++want;
      }
    }
    workers.clear();  // joins
  }
  if (auto synced = folders.sync(); !synced) return std::unexpected(synced.error());

  // Entries for topics this pull didn't select are still in previous, so a partial pull keeps what
  // earlier ones recorded.
  sort_by_name(previous);
  json::Object final_manifest;
  final_manifest.push_back("schema_version", json::Value(1));
  final_manifest.push_back("path", json::Value(path));
  final_manifest.push_back("updated_at", json::Value(utc_stamp()));
  final_manifest.push_back("topics", json::Value(std::move(previous)));
  if (*cut) {
    json::Object c;
    c.push_back("from_ms", json::Value((*cut)->from_ms));
    c.push_back("shift_ms", json::Value((*cut)->shift_ms));
    final_manifest.push_back("cut", json::Value(std::move(c)));
  }
  // After an incomplete session, one failed topic keeps the manifest marked stale, because the
  // refresh didn't cover everything selected.
  if (was_incomplete && std::any_of(results.begin(), results.end(), [](const auto& r) { return r.status == "error"; }))
    final_manifest.push_back("stale", json::Value(true));
  if (auto w = write_manifest(dir, final_manifest); !w) return std::unexpected(w.error());

  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.topic < b.topic; });
  return results;
}

}  // namespace kvt::cache
