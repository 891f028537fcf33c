// live and rehearse over the recorder. Both print the recorder's lines on stdout as they come.
#include "cli/recording_cmds.h"

#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/session_arg.h"
#include "cli/token.h"
#include "feed/recorder.h"
#include "feed/replay_pace.h"
#include "numerics/py.h"

namespace kvt::cli {

namespace {

// "recordings/live-20240501-140000.jsonl" in local time.
Path default_live_out() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return Path("recordings") / (std::string("live-") + buf + ".jsonl");
}

std::vector<std::string> split_topics(const std::string& text) {
  std::vector<std::string> topics;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    topics.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return topics;
}

// A duration or rate option outside [low, high] (NaN and infinities included), as the line that
// refuses it; checked before the value reaches integer time or any file is touched.
std::optional<std::string> out_of_range(std::string_view option, double x, double low, double high,
                                        std::string_view unit) {
  if (x >= low && x <= high) return std::nullopt;
  return fmt::format("--{} must be {}\u2013{}{}, not {}", option, replay::plain_number(low), replay::plain_number(high),
                     unit, py::repr_f64(x));
}

// The rehearsal's clock runs from a hundredth of real time (a wait stays within a day for lines
// up to 14 minutes apart) to a million times it.
constexpr double SLOWEST = 0.01, FASTEST = 1e6;
// A burst of more than a day's minutes holds more than any session.
constexpr double LONGEST_BURST_MIN = recorder::LONGEST_WAIT_S / 60;

}  // namespace

Result<int> execute(const Live& cmd, Io& io) {
  if (auto bad = out_of_range("idle", cmd.idle, 0, recorder::LONGEST_WAIT_S, " seconds")) {
    put_line(io.err, *bad);
    return 2;
  }
  const Reporter report = [&io](std::string_view m) { put_line(io.err, m); };
  // Only a check: the recorder asks again on every connection.
  if (auto token = valid_token(report, RENEWAL_MARGIN_S); !token) return std::unexpected(token.error());

  recorder::RecordOptions o;
  o.token = [report] { return valid_token(report, RENEWAL_MARGIN_S); };
  o.out = cmd.out ? *cmd.out : default_live_out();
  if (cmd.topics) o.topics = split_topics(*cmd.topics);
  if (!cmd.out)
    o.resume = [](const std::string& session) { return recorder::resumable("recordings", session); };
  o.idle_s = cmd.idle;
  o.on_file = [&io](const Path& p) { put_line(io.out, "Recording to " + p.string()); };
  o.log = [&io](const std::string& line) { put_line(io.out, line); };
  // The record loop gives up quietly once the feed has been idle long enough; a run that never
  // reached the feed at all recorded nothing and must not read as a success.
  bool connected = false;
  std::optional<Error> last;
  o.opener = [&](const recorder::TokenSource& token, const std::vector<std::string>& topics) {
    auto conn = recorder::open(token, topics, o.connect);
    if (conn) connected = true;
    else last = conn.error();
    return conn;
  };
  if (auto r = recorder::record(o); !r) return std::unexpected(r.error());
  if (!connected)
    return fail("never connected to the live feed" + (last ? ": " + last->message() : std::string()));
  return 0;
}

Result<int> execute(const Rehearse& cmd, Io& io) {
  for (const auto& bad : {out_of_range("speed", cmd.speed, SLOWEST, FASTEST, ""),
                          out_of_range("burst", cmd.burst, 0, LONGEST_BURST_MIN, " minutes"),
                          out_of_range("gap", cmd.gap, 0, recorder::LONGEST_WAIT_S, " seconds")})
    if (bad) {
      put_line(io.err, *bad);
      return 2;
    }
  auto path = session_arg(cmd.path);
  if (!path) return std::unexpected(path.error());
  recorder::RehearseOptions o;
  o.session = std::move(*path);
  o.root = cmd.root;
  o.out = cmd.out;
  o.stale = cmd.stale;
  o.log = [&io](const std::string& line) { put_line(io.out, line); };
  o.speed = cmd.speed;
  o.burst_min = cmd.burst;
  o.gap_s = cmd.gap;
  if (auto r = recorder::rehearse(o); !r) return std::unexpected(r.error());
  return 0;
}

}  // namespace kvt::cli
