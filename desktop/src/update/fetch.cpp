/*
 * Runs a download as a loop of single requests and hands each body to a Sink as it arrives.
 * fetch_text and fetch_file share that loop and differ in their Sink, which appends to a string or
 * writes to a descriptor, and in the restart callback, which discards what a redirect's answer
 * left there. A failure inside the body callback travels back through the Sink's fields, since
 * libcurl itself can only report that the callback stopped the transfer.
 */
#include "update/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "update/manifest.h"

namespace trelvane::update {

namespace {

constexpr int MAX_REDIRECTS = 5;

struct Sink {
  std::function<bool(const char*, size_t)> take;  // false stops the transfer
  uint64_t limit = 0;
  uint64_t got = 0;
  bool over = false;
  std::string error;  // the sink's own failure (a write error)
};

// libcurl aborts the transfer when the result differs from the byte count, so 0 means stop. A
// block that would pass the limit is dropped whole: with limit 10 and got 8, a block of 3 makes 11
// and none of it is stored, while a block of 2 still fits.
size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  size_t bytes = size * n;
  if (s->got + bytes > s->limit) {
    s->over = true;
    return 0;
  }
  s->got += bytes;
  return s->take(data, bytes) ? bytes : 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<void, std::string> perform(std::string url, Sink& sink, const std::function<void()>& restart, Deadline deadline) {
  global_init();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(std::string("can't start a download"));
  struct Cleanup {
    CURL* h;
    ~Cleanup() { curl_easy_cleanup(h); }
  } cleanup{h};
  const char* ca = std::getenv("KVT_CA_FILE");
  for (int hop = 0;; ++hop) {
    if (!https_url(url)) return std::unexpected("refused an address that isn't https: " + url);
    // Computed again for each hop, so redirects share one budget: if 60 s were left and the first
    // answer took 20 s, the next request gets 40 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string(TOO_SLOW));
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The reset clears the options but keeps open connections for reuse, so the options below have
    // to be set again on each hop.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Trelvane");
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(15000L, static_cast<long>(left.count())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);
    // The sink's own reasons come before rc: both reach libcurl as a plain write error, which
    // would hide the real cause.
    if (sink.over) return std::unexpected(url + " is larger than " + std::to_string(sink.limit) + " bytes");
    if (!sink.error.empty()) return std::unexpected(sink.error);
    // The overall deadline, a connection that never opens or a transfer that stalls: all slow.
    if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string(TOO_SLOW));
    if (rc == CURLE_PARTIAL_FILE) return std::unexpected("the download of " + url + " was cut short");
    if (rc != CURLE_OK) return std::unexpected("can't fetch " + url + ": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (!next) return std::unexpected(url + " answered " + std::to_string(status) + " without an address");
      // hop counts the redirects already followed: the fifth arrives at hop 4 and is followed, a
      // sixth arrives at hop 5 and fails.
      if (hop >= MAX_REDIRECTS) return std::unexpected(url + " redirected more than " + std::to_string(MAX_REDIRECTS) + " times");
      // The handle owns the string behind next, so it is copied before the next round resets the
      // handle.
      std::string to = next;
      if (!https_url(to)) return std::unexpected(url + " redirected to an address that isn't https: " + to);
      url = std::move(to);
      sink.got = 0;
      restart();
      continue;
    }
    if (status != 200) return std::unexpected(url + " answered " + std::to_string(status));
    return {};
  }
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url, uint64_t limit, Deadline deadline) {
  std::string body;
  Sink sink;
  sink.limit = limit;
  sink.take = [&](const char* d, size_t n) {
    body.append(d, n);
    return true;
  };
  auto done = perform(url, sink, [&] { body.clear(); }, deadline);
  if (!done) return std::unexpected(done.error());
  return body;
}

std::expected<void, std::string> fetch_file(const std::string& url, const std::filesystem::path& out, uint64_t limit,
                                            Deadline deadline) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("can't write " + out.string() + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  Sink sink;
  sink.limit = limit;
  sink.take = [&](const char* d, size_t n) {
    while (n > 0) {
      // write may take only part of the block: of 16384 bytes it may accept 10000, and the loop
      // then offers the other 6384.
      ssize_t w = ::write(fd, d, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        sink.error = "can't write " + out.string() + ": " + std::strerror(errno);
        return false;
      }
      d += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  // A redirect's own body (if any) must not stay in front of the package.
  auto restart = [&] {
    // Truncating doesn't move the file offset. After a redirect body of 300 bytes, the package
    // would start at offset 300 behind a run of zeros without the seek.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) sink.error = "can't write " + out.string() + ": " + std::strerror(errno);
  };
  auto done = perform(url, sink, restart, deadline);
  if (!done) return done;
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    closer.fd = -1;
    return std::unexpected("can't write " + out.string() + ": " + std::strerror(errno));
  }
  // The descriptor is closed by now and its number may already belong to another thread's file, so
  // the destructor must not close it again.
  closer.fd = -1;
  return {};
}

}  // namespace trelvane::update
