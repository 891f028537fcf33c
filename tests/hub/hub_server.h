// A local stand-in for the live-timing SignalR hub: negotiate (OPTIONS with the load-balancer
// cookie, POST with the bearer check) and the WebSocket at /signalrcore?id=... speaking the
// JSON hub protocol, on 127.0.0.1 over HTTP or HTTPS. Each connection checks the handshake and
// Subscribe bytes exactly and then plays its script, as fast as possible or paced at N times
// real time; every request and answer is logged. The archive server can front it on its own
// port (ArchiveServerOptions::hub_port), as the real host serves both.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvt::testing {

// What one WebSocket connection plays after the Subscribe invocation.
struct HubScript {
  std::string snapshot;               // the Subscribe result (compact JSON); empty: no completion
  std::vector<std::string> messages;  // WebSocket text messages, each one or more records + U+001E
  int pings = 0;                      // pings sent (one per message, from the first) and answers awaited
  bool close_record = false;          // end with {"type":7} instead of a WebSocket close
  // Session time (ms) of the snapshot and of each message, for pacing; empty: no times.
  int64_t start_ms = 0;
  std::vector<int64_t> times_ms;
  // After the script, keep the connection open and silent until the client leaves.
  bool hold_open = false;
};

enum class CookieMode { Normal, None, OthersFirst, NotFound };
enum class BodyMode { Normal, EmptyToken, IdOnly };

struct HubOptions {
  std::string token = "tok";                  // the bearer the POST and the upgrade must carry
  std::string connection_token = "a+b/c=9";   // needs URL-encoding
  CookieMode cookie = CookieMode::Normal;
  BodyMode body = BodyMode::Normal;
  std::vector<int> post_statuses;             // answered in turn to the first POSTs, then 200
  std::vector<HubScript> scripts;             // connection k plays scripts[k]; later ones close at once
  std::vector<std::string> subscribe_topics;  // the topics Subscribe must name, in order
  std::string handshake_reply = "{}\x1e";     // empty: no reply at all (silence)
  bool binary_handshake_reply = false;        // send the reply as a binary message
  // Locations answered (301) to the first upgrades, in turn; a leading "{base}" becomes
  // "ws://127.0.0.1:<port>" (plain ws even with tls, to try a downgrade).
  std::vector<std::string> redirects;
  bool tls = false;                           // HTTPS/WSS with a self-signed certificate for 127.0.0.1
  // Scripts with times are played at this multiple of real time (message k of a connection
  // at its start + (times_ms[k] - start_ms) / speed); 0: as fast as the socket allows.
  double speed = 0;
};

struct HubLog {
  std::vector<std::string> requests;  // "METHOD target"
  std::vector<std::string> problems;  // every check that failed
  std::vector<std::string> received;  // WebSocket texts from the client, in order
  int connections = 0;
  int ping_answers = 0;
};

class HubServer {
 public:
  explicit HubServer(HubOptions options);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;
  std::string base_url() const;  // "http://127.0.0.1:<port>" ("https://" with tls)
  std::uint16_t port() const;
  std::filesystem::path ca_file() const;  // the certificate to trust with tls
  HubLog log() const;
  std::string cookie() const;    // the AWSALBCORS value handed out

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The scripts of a capture in `<ns>:<topic>:<json>` lines: one connection per `init` line,
// whose feed lines follow it, `per_message` records per WebSocket message; a message's time is
// that of its last record (the `<ns>` prefix, in ms).
std::vector<HubScript> capture_scripts(const std::filesystem::path& capture, int per_message);

// The scripts of a justaman62-style capture: `subscribe` (one JSON object, any layout) is the
// snapshot of one connection, and `live` holds one message a line, either
// {"H":..,"M":"feed","A":[topic, data, ts]} or {"Type":topic,"Json":data,"DateTime":ts}.
std::vector<HubScript> subscribe_live_scripts(const std::filesystem::path& subscribe, const std::filesystem::path& live,
                                              int per_message);

// One connection's script from a session of the local archive (its `<Topic>.jsonStream`
// files): the snapshot holds the first message of each of `snapshot_topics`, then every message
// of `feed_topics` follows in stream-time order (ties in `feed_topics` order) as feed calls
// [topic, data, ts], ts being `offset0` plus the stream offset as 2025-10-25T20:46:41.111Z (by
// default offset 0 is the moment the script is made: the feed stamps what it sends, so a
// played session reads as happening now). This gives the hub car data, which the captures lack.
HubScript session_script(const std::filesystem::path& session_dir, const std::vector<std::string>& snapshot_topics,
                         const std::vector<std::string>& feed_topics, int per_message,
                         std::chrono::system_clock::time_point offset0 = std::chrono::system_clock::now());

}  // namespace kvt::testing
