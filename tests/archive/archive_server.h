// A local stand-in for the live-timing static archive: serves a folder under /static/ over HTTP
// or HTTPS on 127.0.0.1, with per-path rules that reproduce the archive's failures (statuses,
// object-store headers, gzip, delays, bodies cut short) and a log of every request it saw;
// optionally the front of the local SignalR hub on the same port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How one archive path is answered. The default serves the file as it is.
struct Rule {
  // The status to answer with: 200 serves the file (or `body`; a missing file is answered as
  // missing); any other status sends `body` when given, else a short text.
  int status = 200;
  // Replaces the file's content (the file need not exist); "\xEF\xBB\xBF" is a BOM-only body.
  std::optional<std::string> body;
  // Sends the body gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // Waits this long after reading the request before answering.
  std::chrono::milliseconds delay{0};
  // Announces the whole Content-Length, sends only this many body bytes, then closes.
  std::optional<std::size_t> cut_after;
  // Added to the response as given, in order (e.g. {"Server", "AmazonS3"}, {"Set-Cookie", ...}).
  Headers headers;
};

// One request as the server read it: headers in the order and spelling sent.
struct LoggedRequest {
  std::string method;
  std::string target;
  Headers headers;
  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct ArchiveServerOptions {
  // The folder served under /static/ (an archive root as built by build_archive.py).
  std::filesystem::path root;
  // HTTPS with a self-signed certificate for 127.0.0.1 and localhost, made at start.
  bool tls = false;
  // Answer a missing file the way the archive's object store does (403, "Server: AmazonS3")
  // instead of 404.
  bool missing_as_s3_403 = false;
  // Serve a session the way the public copies of the archive hold it: its index and its
  // streams only. Every other ".json" file of a session folder (the keyframes, ArchiveStatus.json)
  // is answered as missing, unless a rule says otherwise.
  bool streams_only = false;
  // When set, a connection whose first request asks for /signalrcore... is passed on, bytes
  // both ways, to the plain hub listening on 127.0.0.1 at this port (tests/hub), so one port
  // answers both the archive and the SignalR hub, as the real host does. The rest of such a
  // connection belongs to the hub.
  std::uint16_t hub_port = 0;
  // When set, asked first for every GET with its whole target (path and query, as sent): the
  // rule it gives is the answer (`body`, or a short text for a status other than 200); none
  // falls back to the folder. Called on the server's thread, one request at a time.
  std::function<std::optional<Rule>(std::string_view target)> handler;
};

// Runs on its own thread from construction to destruction; every member may be called from any
// thread. Connections are served asynchronously with keep-alive, any number at once.
class ArchiveServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks; throws std::runtime_error when it cannot.
  explicit ArchiveServer(ArchiveServerOptions options);
  // Stops listening, drops open connections and joins the thread.
  ~ArchiveServer();
  ArchiveServer(const ArchiveServer&) = delete;
  ArchiveServer& operator=(const ArchiveServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing slash; the
  // archive's files are at base_url() + "/static/" + archive path.
  std::string base_url() const;
  std::uint16_t port() const;
  // The PEM certificate to trust for this server (a file in a private temp folder); empty
  // without TLS. Each server makes its own key, so another server's file is a wrong root.
  std::filesystem::path ca_file() const;

  // Sets the rule of one archive path (the text after "/static/", e.g. "2024/Index.json");
  // a path ending in "*" applies to every path that starts with the text before it. An exact
  // rule wins over a prefix rule, a longer prefix over a shorter one.
  void set_rule(std::string archive_path, Rule rule);
  void clear_rules();

  // Every request read so far, in arrival order.
  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  // The largest number of requests being answered at the same moment (from the request read
  // to the last byte of its response) since start or the last reset.
  int max_in_flight() const;
  void reset_max_in_flight();
  // TCP connections accepted so far (keep-alive reuses one).
  int connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvt::testing
