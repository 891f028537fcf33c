// Live capture of the F1 feed: the SignalR hub connection, the JSON-lines recordings it fills,
// the record loop that drives it, and the rehearsal that writes a cached session the same way.
// Beast and Asio stay in the .cpp files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::recorder {

using Path = std::filesystem::path;

// The live topic table, in Subscribe order.
inline constexpr std::array<std::string_view, 31> LIVE_TOPICS{
    "Heartbeat",      "AudioStreams",   "DriverList",          "ExtrapolatedClock",     "RaceControlMessages",
    "SessionInfo",    "SessionStatus",  "SessionData",         "TeamRadio",             "TimingAppData",
    "TimingStats",    "TimingData",     "TrackStatus",         "WeatherData",           "Position.z",
    "CarData.z",      "ContentStreams", "TopThree",            "RcmSeries",             "LapCount",
    "PitLaneTimeCollection", "PitStopSeries", "ChampionshipPrediction", "DriverRaceInfo", "LapSeries",
    "TyreStintSeries", "CurrentTyres",  "TimingDataF1",        "WeatherDataSeries",     "TlaRcm",
    "DriverTracker"};
// LIVE_TOPICS as owned texts.
std::vector<std::string> live_topics();

// A live-feed connection error (kind Live): its text alone.
Error live_error(std::string text);

// ---- hub protocol -------------------------------------------------------------------------

// Percent-encoding for a query value: unreserved characters (A-Z a-z 0-9 - . _ ~) stay.
std::string urlencode(std::string_view text);
// The records of one WebSocket text message, split at U+001E; empty pieces are skipped.
[[nodiscard]] Result<std::vector<json::Value>> frames(std::string_view text);
// One record's spaced ASCII text followed by U+001E, as it goes on the wire.
std::string frame(const json::Value& record);

// {"protocol":"json","version":1}
json::Value handshake_record();
// The Subscribe invocation for `topics`, in their order.
json::Value subscribe_record(const std::vector<std::string>& topics);

struct Feed {
  std::string topic;
  json::Value data;  // null when absent
  json::Value ts;    // the third argument as sent, null when absent
};
struct Snapshot {
  json::Object result;
};
struct Ping {};
// What a record means to the record loop; none for records that are ignored.
using Event = std::variant<Feed, Snapshot, Ping>;
// Classifies one record; a close or a failed Subscribe is a LiveError.
[[nodiscard]] Result<std::optional<Event>> classify(const json::Value& record);

// ---- the connection -----------------------------------------------------------------------

// The default cap on one incoming WebSocket message: 256 MiB.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t{256} << 20;

struct ConnectOptions {
  // Base URL of the service ("https://host"; "http://" for loopback test servers); empty:
  // KVT_FEED_URL, else the live-timing host.
  std::string base_url;
  // Extra trust root (PEM file); empty: KVT_CA_FILE when set. The system roots are always used.
  std::string ca_file;
  // A read that receives nothing for this long returns no records.
  std::chrono::milliseconds read_timeout{30000};
  // Per negotiate request.
  std::chrono::milliseconds http_timeout{15000};
  // A WebSocket message longer than this (bytes) ends the attempt instead of growing the
  // buffer without bound (0: no cap); tests lower it.
  std::size_t max_message = MAX_MESSAGE_BYTES;
};

struct Negotiated {
  std::string connection_token;
  std::string cookie;  // AWSALBCORS value, possibly empty
};
// The negotiate exchange: OPTIONS for the cookie, then POST with the bearer token.
[[nodiscard]] Result<Negotiated> negotiate(std::string_view token, const ConnectOptions& options = {});

// One open, subscribed hub connection (one attempt of the record loop).
class Connection {
 public:
  virtual ~Connection() = default;
  // The records of the next text message; empty after a time-out or a non-text message.
  virtual Result<std::vector<json::Value>> read() = 0;
  // Writes one hub record.
  virtual Result<void> send(const json::Value& record) = 0;
};

// Asks for a token anew; a TokenError passes through unchanged.
using TokenSource = std::function<Result<std::string>()>;

// Negotiates, connects, shakes hands and subscribes to `topics`.
[[nodiscard]] Result<std::unique_ptr<Connection>> open(const TokenSource& token, const std::vector<std::string>& topics,
                                                       const ConnectOptions& options = {});

// Writes one hub record on a connection (the record loop's ping answer).
[[nodiscard]] Result<void> send(Connection& connection, const json::Value& record);

// ---- recordings ---------------------------------------------------------------------------

// The current UTC time as 2024-05-01T12:00:00.250000+00:00 (no fraction on a whole second).
std::string now_iso();
// The same form for a given instant.
std::string iso_of(std::chrono::system_clock::time_point t);
// The member "Path" when it is a text, trailing "/" removed; none when nothing remains.
std::optional<std::string> session_path(const json::Value& info);
// SessionStatus "Ends" or "Finalised", or ArchiveStatus.Status "Complete".
bool session_over(const json::Value& info);
// One recording line with its line feed: recv, kind, topic, data, ts.
std::string line(std::string_view recv, std::string_view kind, std::string_view topic, const json::Value& data,
                 const json::Value& ts);

// A recording open for appending, unbuffered, with its exclusive advisory lock (when taken).
class Output {
 public:
  Output(int fd, Path path, bool locked) : fd_(fd), path_(std::move(path)), locked_(locked) {}
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  const Path& path() const { return path_; }
  bool locked() const { return locked_; }
  // Writes bytes at the end of the file, all of them or an error.
  [[nodiscard]] Result<void> write(std::string_view bytes);
  // Writes one line stamped with now_iso().
  [[nodiscard]] Result<void> write_line(std::string_view kind, std::string_view topic, const json::Value& data,
                                        const json::Value& ts);

 private:
  int fd_;
  Path path_;
  bool locked_;
};

using Log = std::function<void(const std::string&)>;
using OnFile = std::function<void(const Path&)>;

// Opens the recording to write: `resume` when it can be opened and locked, else `out`
// (created with its folders). A file locked by another recorder is refused, and a file whose
// last byte is not a line feed first gets one, so no line is joined to a partial one.
[[nodiscard]] Result<std::unique_ptr<Output>> open_output(const Path& out, const std::optional<Path>& resume,
                                                          const Log& log, const OnFile& on_file);
// Fails, with the same sentence as open_output, when another recorder holds `out`'s lock; a
// missing file is free.
[[nodiscard]] Result<void> check_unheld(const Path& out);
// The "data" of the recording's last SessionInfo line that has a "Path"; null when none. Lines
// after the first one that is not UTF-8 do not count. Reads from the end (recorder_last.cpp).
[[nodiscard]] Result<json::Value> last_session(const Path& path);
// The same answer from reading every line in order: the reference, and the fallback.
[[nodiscard]] Result<json::Value> last_session_forward(const Path& path);
// The newest recent recording in `dir` that can carry on `session`, or none.
std::optional<Path> resumable(const Path& dir, std::string_view session);

// ---- the record loop ----------------------------------------------------------------------

// The longest single wait of the recorder and the rehearsal: a day. Longer ones are refused
// where they are given and cut to this where they are computed.
inline constexpr double LONGEST_WAIT_S = 86400.0;

// The loop's view of time: a monotonic clock in seconds and a sleep.
struct Timer {
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
};
// Real monotonic time. Its sleep waits at most LONGEST_WAIT_S, and not at all for NaN or a
// value of 0 or less.
Timer system_timer();

using Opener = std::function<Result<std::unique_ptr<Connection>>(const TokenSource&, const std::vector<std::string>&)>;

struct RecordOptions {
  TokenSource token;
  Path out;
  std::vector<std::string> topics = live_topics();
  std::function<std::optional<Path>(const std::string&)> resume = [](const std::string&) {
    return std::optional<Path>{};
  };
  double idle_s = 600;
  OnFile on_file = [](const Path&) {};
  Log log = [](const std::string&) {};
  // Put before every line given to `log` ("[recorder] " in the service, nothing for `live`).
  std::string log_prefix;
  // How each attempt connects; unset: open() with `connect`.
  Opener opener;
  ConnectOptions connect;
  Timer timer = system_timer();
};

// The service's log: each line on stderr after the "[recorder] " prefix of `log_prefix`.
Log stderr_log();
// The prefix the service puts before the recorder's lines.
inline constexpr std::string_view SERVICE_LOG_PREFIX = "[recorder] ";

// Records the live feed into a recording until the session ends, the feed is idle, or a
// failure that retrying cannot cure (a refused negotiate, a TokenError, an out path that
// another recorder is writing: refused before connecting, and before any line is written).
[[nodiscard]] Result<void> record(const RecordOptions& options);

// ---- rehearsal ----------------------------------------------------------------------------

struct RehearseOptions {
  std::string session;
  Path out;
  std::optional<std::string> stale;
  Log log = [](const std::string&) {};
  double speed = 1.0;
  double burst_min = 0;
  double gap_s = 0;
  std::optional<Path> root;  // data root; unset: cache::data_root()
  Timer timer = system_timer();
  // The UTC start; unset: now.
  std::function<std::chrono::system_clock::time_point()> utc_now = [] { return std::chrono::system_clock::now(); };
};

// Writes a cached session as a growing recording, paced in session time.
[[nodiscard]] Result<void> rehearse(const RehearseOptions& options);

}  // namespace kvt::recorder
