// The grammar as one table (commands, their arguments, value kinds, defaults and help texts),
// one pass over the arguments that collects raw values, then conversion into the record.
// Rules: "--name value" or "--name=value"; a separate value never starts with "-" (negative
// numbers only attached); no option twice except --only; "--" ends the options.
#include "cli/args.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <map>

#include <fmt/format.h>

#include "numerics/quote.h"
#include "numerics/utf8.h"

namespace kvt::cli {

namespace {

constexpr std::string_view VERSION = KVT_VERSION;
constexpr std::string_view DESCRIPTION = "F1 live timing: session files, metric tables and the service, in C++";
constexpr std::string_view TOKEN_STDIN_HELP =
    "Read the F1 TV token from stdin instead of the system store (kept in memory only)";

// Parsing and help look only at whether a kind is Flag or not. The number conversion is picked by
// the accessor that build() calls, so changing U16 to I32 in the table alone changes nothing: the
// kind and the accessor have to be kept in step by hand.
enum class Kind { Flag, Text, Path, U16, I32, U64, Real };

// One argument of a command. It owns none of its text: the views and char pointers must refer to
// literals or to strings with static storage, because the table that holds these entries lives
// until the program ends. The helpers below use designated initializers, which must follow the
// order of the fields here.
struct Arg {
  // Written with underscores and unique within its command, since the raw values are keyed by it
  // and build() asks for them by it.
  std::string_view id;  // the field; its long name and value name follow from it
  Kind kind = Kind::Flag;
  bool positional = false;
  bool many = false;      // a positional list, or an option that may repeat
  bool required = false;  // positionals only
  // Null means no default. Otherwise the text is put among the raw values after the pass and
  // converted like a typed one, so it must be valid for the accessor that reads it.
  const char* default_text = nullptr;
  // Used when the option has no attached value and the next argument is missing or starts with
  // "-". Null makes a missing value a usage error.
  const char* bare = nullptr;  // the value when the option is given without one
  char short_name = 0;
  std::string_view help;
};

// One row of the table. The position of a row matters: name() looks it up by the index of the
// record in the Cmd variant, so rows and variant alternatives must stand in the same order.
struct Command {
  std::string_view name;
  std::string_view help;
  std::vector<Arg> args;
};

Arg flag(std::string_view id, std::string_view help = {}) { return Arg{.id = id, .help = help}; }
// Without a default_text the option is simply absent when not given, so build() must read it with
// one of the opt_ accessors or as a list.
Arg option(std::string_view id, Kind kind, std::string_view help = {}, const char* default_text = nullptr) {
  return Arg{.id = id, .kind = kind, .default_text = default_text, .help = help};
}
Arg positional(std::string_view id, Kind kind, bool required, std::string_view help = {}) {
  return Arg{.id = id, .kind = kind, .positional = true, .required = required, .help = help};
}
// A list takes every positional value that is left, because parse() does not move past an entry
// with many set. It therefore has to be the last positional of its command.
Arg positional_list(std::string_view id, Kind kind, bool required = false) {
  Arg a = positional(id, kind, required);
  a.many = true;
  return a;
}

// The table is built on the first call and not changed afterwards, so the Command and Arg pointers
// that find_command() and parse() take into it stay valid. A new command needs a row here, a
// branch in build() and an alternative in Cmd at the same position.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = [] {
    const std::string_view data_root = "Data root (default: $KVT_DATA or ./data)";
    const std::string_view cache_root = "Cache root (default: $KVT_DATA or ./data)";
    Arg verbose = flag("verbose");
    verbose.short_name = 'v';
    // A second entry with the same id as the one above, for another command and with its own help.
    // This works because each parse collects values for a single command.
    Arg replay_verbose = flag("verbose", "With --grid: list the nodes whose value changed");
    replay_verbose.short_name = 'v';
    Arg only = option("only", Kind::Text, "With --grid: this node and what it needs only; repeatable");
    only.many = true;
    Arg practice_telemetry =
        option("practice_telemetry", Kind::Text,
               "Practice in full (telemetry, metrics, replayable): FP1, or the practice numbers given (e.g. 123)");
    // "--practice-telemetry" alone gives "1", and "--practice-telemetry 123" gives "123". A
    // following word without a dash is taken as the value, so in "backfill --practice-telemetry
    // 2024" the 2024 is not a year; writing the year first, or after "--", keeps it one.
    practice_telemetry.bare = "1";
    // Both strings are static because the table keeps only a view of the help and a char pointer
    // to the default. As plain locals they would be destroyed when this lambda returns, leaving
    // the table pointing at freed text.
    static const std::string outlines_default(OUTLINES_FILE);
    static const std::string outlines_help =
        "Write each calendar circuit's outline from the cached sessions (" + outlines_default +
        ", shipped with the app so the home page's next round has its map at once)";
    return std::vector<Command>{
        {"session",
         "Write cached sessions' laps.parquet, telemetry.parquet (when CarData and Position are cached) and "
         "events.parquet (when RaceControlMessages is), several sessions in parallel",
         {positional_list("paths", Kind::Text, true), option("root", Kind::Path, data_root)}},
        {"run",
         "Evaluate the node graph for sessions; `--save` writes the tables as metrics/",
         {positional_list("paths", Kind::Text, true), flag("save"), flag("no_cache"), flag("write"), verbose,
          option("root", Kind::Path, data_root)}},
        {"ported",
         "The metric columns whose owner node is ported, as `file:column` (read by the parity check, "
         "tools/parity --ported)",
         {}},
        {"login",
         "Sign in to F1 TV and store the token in the login keyring (Secret Service), or with "
         "KVT_SECRETS=file in a 0600 file under $XDG_STATE_HOME/trelvane/secrets",
         {flag("paste", "Paste the login-session cookie instead of opening a browser"),
          option("timeout", Kind::U64, {}, "600"),
          flag("debug", "Print cookie names and structure (never values) while waiting")}},
        {"status", "Show stored token status", {flag("claims", "Print all JWT claims")}},
        {"refresh", "Renew the token now using the stored F1 session", {}},
        {"logout", "Delete the stored token", {}},
        {"probe", "Check endpoint access from this network", {}},
        {"sessions", "List a season's sessions and archive paths", {positional("year", Kind::I32, true)}},
        {"feeds",
         "List topics recorded for a session",
         {positional("path", Kind::Text, true, "Archive path from `sessions`, or 'latest'")}},
        {"fetch",
         "Download one topic for a session",
         {positional("path", Kind::Text, true), positional("topic", Kind::Text, true, "e.g. TimingData, CarData.z"),
          flag("stream", "Full message stream instead of final state"),
          option("limit", Kind::U64, "Max stream messages (0 = all)", "0"),
          option("out", Kind::Text, "Write to file instead of stdout")}},
        {"pull",
         "Cache every topic of a session as Parquet under the data root",
         {positional_list("paths", Kind::Text),
          option("topics", Kind::Text, "Comma-separated topics (default: all recorded)"),
          flag("force", "Re-download topics that are already cached"), option("root", Kind::Path, cache_root)}},
        {"outlines",
         outlines_help,
         {option("root", Kind::Path), option("out", Kind::Path, {}, outlines_default.c_str())}},
        {"cached", "List cached sessions", {option("root", Kind::Path)}},
        {"backfill",
         "Cache every race, sprint and qualifying of some seasons and compute metrics",
         {positional_list("years", Kind::I32), flag("dry_run", "List the sessions only"),
          option("limit", Kind::U64, "Only the first N sessions"), flag("force", "Re-download and recompute everything"),
          flag("practice", "Free practice too: timing topics and lap facts only"),
          flag("only_practice", "With --practice: free practice only"), practice_telemetry,
          option("pause", Kind::Real, "Seconds between downloaded sessions", "5"),
          flag("offline", "The sessions already cached, without the archive: no pull, files and metrics only"),
          option("root", Kind::Path)}},
        {"replay",
         "Replay a recording or archived session as live deltas, optionally through the live Grid",
         {positional("target", Kind::Text, true,
                     "Archive path (cached, or with --fetch), or a recording from `live` (.jsonl)"),
          option("speed", Kind::Real, "Times the session clock, 1\u201350", "1"),
          flag("fast", "As fast as possible"), option("topics", Kind::Text, "Comma-separated topics (default: all)"),
          flag("grid", "Run the live Grid: per completed lap, the nodes re-evaluated and their timings"), only,
          flag("check", "With --grid: compare every node at the end with the batch engine on the archive"),
          option("keyframes", Kind::Text,
                 "For a recording: the archived session to check the state (and --check) against"),
          flag("no_check_state", "Skip comparing the final state with the keyframes"),
          flag("fetch", "Download the streams of topics that aren't cached (into <root>/streams/)"), replay_verbose,
          option("root", Kind::Path)}},
        {"serve",
         "The local service for the app: sessions, metrics and live events over a localhost WebSocket",
         {option("port", Kind::U16, "Port on 127.0.0.1 (default: any free one, given in the ready line)", "0"),
          option("root", Kind::Path, cache_root),
          option("forecasts", Kind::Path, "The committed forecasts (default: ./forecasts)"),
          option("recordings", Kind::Path,
                 "Where recordings are listed and written (default: $KVT_RECORDINGS or ./recordings)"),
          flag("record", "Record the feed whenever F1 is streaming a session, while signed in (the desktop app)")}},
        {"station",
         "Record every session live and make its recap as it ends; with --publish, put each recap in the app's "
         "public bucket for every copy of the app (docs/station.md). Runs until stopped",
         {option("root", Kind::Path, data_root),
          option("recordings", Kind::Path,
                 "Where recordings are written (default: $KVT_RECORDINGS or <root>/recordings)"),
          flag("publish",
               "Put each recap in the bucket (needs `npx wrangler login` once); without it they're made and kept "
               "here")}},
        {"recap",
         "Work out a session's recap from its topics under the data root (downloaded, or pulled for a recap), and "
         "print its facts",
         {positional("path", Kind::Text, true, "The session (year/meeting/session)"),
          option("root", Kind::Path, data_root), flag("save", "Keep it as the session's recap")}},
        {"recap-live",
         "Work out a session's recap from a live recording (the instant recap, before F1's archive), and print its "
         "facts",
         {positional("path", Kind::Text, true, "The session (year/meeting/session)"),
          option("recording", Kind::Path,
                 "The recording (.jsonl); default: the newest under ./recordings that names the session"),
          option("root", Kind::Path, data_root),
          flag("save", "Keep it as the session's recap (until the archive's replaces it)")}},
        {"rehearse",
         "Write a cached session as a growing recording, as `live` writes one during the session: rehearse the "
         "client",
         {positional("path", Kind::Text, true, "A cached session (year/meeting/session)"),
          option("out", Kind::Path, "Output .jsonl", "recordings/rehearsal.jsonl"),
          option("speed", Kind::Real, "Times the session clock", "1"),
          option("burst", Kind::Real,
                 "Write the session's first this-many minutes at once: a recording opened mid-session", "0"),
          option("stale", Kind::Text,
                 "A finished session whose final state goes first, as the feed hands it out between sessions"),
          option("gap", Kind::Real, "Seconds between the stale snapshot and the session", "5"),
          option("root", Kind::Path, data_root)}},
        {"live",
         "Record a live session to JSON Lines",
         {option("out", Kind::Path, "Output .jsonl (default recordings/live-<time>.jsonl)"),
          option("topics", Kind::Text, "Comma-separated topics (default: all known)"),
          option("idle", Kind::Real,
                 "Stop after this many seconds with no data (waiting for a session to start doesn't count)",
                 "3600")}},
    };
  }();
  return table;
}

// Gives the spelling after the two dashes: "no_check_state" becomes "no-check-state". parse()
// compares what was typed with this form, so the underscore spelling is not accepted.
std::string long_name(std::string_view id) {
  std::string s(id);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}
// Underscores stay here, unlike in long_name(): "practice_telemetry" becomes "PRACTICE_TELEMETRY".
std::string value_name(std::string_view id) {
  std::string s(id);
  // std::toupper is undefined for negative values other than EOF, which a plain char can hold;
  // hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// How an argument is named in help and messages: "<PATH>", "[PATHS]...", "--speed <SPEED>".
std::string display(const Arg& a) {
  // The brackets tell a required list from an optional one: "paths" of `run` shows as
  // "<PATHS>...", "years" of `backfill` as "[YEARS]...".
  if (a.positional)
    return a.many ? (a.required ? "<" : "[") + value_name(a.id) + (a.required ? ">..." : "]...")
                  : "<" + value_name(a.id) + ">";
  std::string s = "--" + long_name(a.id);
  if (a.kind == Kind::Flag) return s;
  // The inner brackets show that the value may be left out, as in "--practice-telemetry
  // [<PRACTICE_TELEMETRY>]".
  if (a.bare) return s + " [<" + value_name(a.id) + ">]";
  return s + " <" + value_name(a.id) + ">";
}

// Takes the file name part of the first argument, so usage texts show the name the program was
// started under. An empty list, an empty first argument or a path ending in a separator falls back
// to "kvt-engine".
std::string program_name(std::span<const std::string> args) {
  if (args.empty() || args[0].empty()) return "kvt-engine";
  std::string name = Path(args[0]).filename().string();
  return name.empty() ? "kvt-engine" : name;
}

// A null command gives the top-level form. For `fetch` the result is "kvt-engine fetch [OPTIONS]
// <PATH> <TOPIC>", with the positionals in table order, which is also the order parse() fills them
// in.
std::string usage_line(const std::string& prog, const Command* cmd) {
  if (!cmd) return prog + " [OPTIONS] <COMMAND>";
  std::string s = prog + " " + std::string(cmd->name) + " [OPTIONS]";
  for (const Arg& a : cmd->args)
    if (a.positional) s += " " + display(a);
  return s;
}

// Rows of "  name  help" with the help column aligned.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // The widest left part sets the column. With "run" (3) and "session" (7), "run" is followed by 7
  // - 3 + 2 = 6 spaces and "session" by 2, so both help texts start after 11 characters. The
  // subtraction is on unsigned sizes and cannot wrap, as width is the maximum of those very sizes.
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [left, help] : rows) {
    std::string line = "  " + left;
    // A row without help gets no padding, so the line has no trailing spaces.
    if (!help.empty()) line += std::string(width - left.size() + 2, ' ') + help;
    out += line + "\n";
  }
}

std::string top_help(const std::string& prog) {
  std::string out = std::string(DESCRIPTION) + "\n\nUsage: " + usage_line(prog, nullptr) + "\n\nCommands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Command& c : commands()) rows.emplace_back(std::string(c.name), std::string(c.help));
  // `help` is handled inside parse() and has no row in the table, so it is listed by hand.
  rows.emplace_back("help", "Print this message or the help of the given subcommand");
  append_rows(out, rows);
  out += "\nOptions:\n";
  // The four leading spaces take the place of "-h, ", which lines up the long names.
  append_rows(out, {{"    --token-stdin", std::string(TOKEN_STDIN_HELP)},
                    {"-h, --help", "Print help"},
                    {"-V, --version", "Print version"}});
  return out;
}

std::string command_help(const std::string& prog, const Command& cmd) {
  std::string out = std::string(cmd.help) + "\n\nUsage: " + usage_line(prog, &cmd) + "\n";
  std::vector<std::pair<std::string, std::string>> positionals, options;
  for (const Arg& a : cmd.args) {
    std::string help(a.help);
    // The default follows the help after a space, or stands alone when there is no help: the
    // timeout of `login` shows just "[default: 600]".
    if (a.default_text) help += (help.empty() ? "" : " ") + std::string("[default: ") + a.default_text + "]";
    if (a.positional) {
      positionals.emplace_back(display(a), help);
    } else {
      std::string left = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
      options.emplace_back(left + display(a), help);
    }
  }
  // These two are recognised by parse() for every command and are not in the table, so their rows
  // are added here.
  options.emplace_back("    --token-stdin", std::string(TOKEN_STDIN_HELP));
  options.emplace_back("-h, --help", "Print help");
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals);
  }
  out += "\nOptions:\n";
  append_rows(out, options);
  // The account subcommands read their store and the account service from the environment.
  if (cmd.name == "login" || cmd.name == "status" || cmd.name == "refresh" || cmd.name == "logout") {
    out += "\nSettings:\n";
    append_rows(out, {{"  KVT_SECRETS=file", "Keep the token in a 0600 file under $XDG_STATE_HOME/trelvane/secrets "
                                             "instead of the login keyring"},
                      {"  KVT_F1_ACCOUNT_URL", "The F1 account API [default: https://api.formula1.com]"},
                      {"  KVT_F1_APIKEY", "The account API's client key (renewal needs it; none is built in)"},
                      {"  KVT_F1_SYSTEM_ID", "The account API's CD-SystemId (renewal needs it)"},
                      {"  KVT_F1_SIGNIN_URL", "The web sign-in page [default: https://account.formula1.com/#/en/login]"},
                      {"  KVT_F1_COOKIE_DOMAIN", "The F1 web site's cookie domain [default: formula1.com]"},
                      {"  KVT_CA_FILE", "An extra trust root for the account API's certificate"}});
  }
  return out;
}

// Builds the result for a wrong command line: code 2, nothing in the second field and the message
// in the third. Help and version requests do the reverse, with code 0 and their text in the second
// field. The command, when known, decides which usage line and which --help hint are shown.
Exit usage_error(const std::string& prog, const Command* cmd, const std::string& message) {
  std::string help = cmd ? prog + " " + std::string(cmd->name) + " --help" : prog + " --help";
  return Exit{2, "",
              "usage error: " + message + "\n\nUsage: " + usage_line(prog, cmd) + "\n\nFor more information, try '" +
                  help + "'.\n"};
}

// Matches the whole name, case included; abbreviations are not accepted. The pointer refers into
// the static table, and null means there is no such command.
const Command* find_command(std::string_view name) {
  for (const Command& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

// Raw values by field, in command-line order; defaults are added after the pass.
using Raw = std::map<std::string_view, std::vector<std::string>>;

// ---- conversion of raw values (Rust-like decimal rules: an optional sign, digits only)

template <class T>
std::optional<T> integer(std::string_view s) {
  // std::from_chars accepts a leading "-" for signed types but no "+", so one plus sign is removed
  // first: "+5" reads as 5.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  // For unsigned types any minus sign is refused, even in "-0".
  if constexpr (std::is_unsigned_v<T>)
    if (s[0] == '-') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Two checks are needed. The error code catches a value that doesn't fit, such as 70000 for
  // uint16_t, and the end pointer catches text after the digits, as in "12x", where from_chars
  // succeeds with 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only the first argument is lowered, so the second must be passed in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// An integer, a decimal fraction or an exponent form; "inf", "infinity", "nan" in any case.
std::optional<double> real(std::string_view s) {
  // The sign is taken off here and applied to the result at the end, because std::from_chars does
  // not accept a leading "+".
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(body, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  // The shape is checked by hand before any conversion. Digits on both sides of the point are
  // counted together, so "5.", ".5" and "5.5" pass while "." alone does not.
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t start = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    // An exponent needs at least one digit, so "1e" and "1e+" are refused.
    if (i == start) return std::nullopt;
  }
  // Whatever the scan did not cover makes the text invalid: "0x10" stops at the x, "1.2.3" at the
  // second point.
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Out-of-range texts read as infinity or zero, as the standard decimal reading does.
  if (ec == std::errc::result_out_of_range) {
    // std::from_chars leaves v untouched when the number is out of range, so the sign of the
    // exponent picks the result: "1e400" gives infinity and "1e-400" gives zero. A character after
    // the "e" is sure to exist, since the scan above asked for a digit there.
    bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                body[body.find_first_of("eE") + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Typed access to the raw values of one command, converting on the way; the first failure
// (a conversion, or a value missing from the record) is kept and ends the parse.
class Fields {
 public:
  // Keeps references to both arguments, so the command and the raw values must outlive this
  // object; parse() holds them in the same scope.
  Fields(const Command& cmd, const Raw& raw) : cmd_(cmd), raw_(raw) {}

  // Tests for presence alone, as a flag has no value. Unlike the other accessors it does not look
  // the id up in the table, so a misspelt id reads as false instead of throwing.
  bool flag(std::string_view id) { return raw_.contains(id); }
  std::string text(std::string_view id) { return required<std::string>(id); }
  std::optional<std::string> opt_text(std::string_view id) { return optional<std::string>(id); }
  std::vector<std::string> texts(std::string_view id) { return list<std::string>(id); }
  Path path(std::string_view id) { return required<Path>(id); }
  std::optional<Path> opt_path(std::string_view id) { return optional<Path>(id); }
  uint16_t u16(std::string_view id) { return required<uint16_t>(id); }
  int32_t i32(std::string_view id) { return required<int32_t>(id); }
  std::vector<int32_t> i32s(std::string_view id) { return list<int32_t>(id); }
  uint64_t u64(std::string_view id) { return required<uint64_t>(id); }
  std::optional<uint64_t> opt_u64(std::string_view id) { return optional<uint64_t>(id); }
  double f64(std::string_view id) { return required<double>(id); }
  // A real that reads as a number but must lie in [lo, hi] (so not NaN or infinite).
  double f64_within(std::string_view id, double lo, double hi, std::string_view why) {
    const double x = f64(id);
    // Written as a negated "inside" test because every comparison with NaN is false; "x < lo || x
    // > hi" would let NaN through. If f64() already failed, it returned 0 and set error_, and that
    // first message is kept.
    if (!(x >= lo && x <= hi) && !error_) {
      const Arg& a = arg(id);
      auto it = raw_.find(a.id);
      const std::string shown = it != raw_.end() && !it->second.empty() ? it->second.back() : "";
      error_ = "invalid value " + quote::quoted(shown) + " for '" + display(a) + "': " + std::string(why);
    }
    return x;
  }

  // To be checked before the record from build() is used: after a failure the record holds empty
  // or zero values in place of the bad ones.
  const std::optional<std::string>& error() const { return error_; }

 private:
  // An unknown id is a mismatch between the table and build(), not a mistake by the user, so it
  // throws rather than becoming a usage error.
  const Arg& arg(std::string_view id) const {
    for (const Arg& a : cmd_.args)
      if (a.id == id) return a;
    throw std::logic_error("no argument " + std::string(id));  // a table/record mismatch
  }

  template <class T>
  T convert(const Arg& a, const std::string& raw) {
    // Records the message unless an earlier one is there, then returns an empty value so that
    // build() can carry on to the end without checking each field.
    auto bad = [&](std::string_view why) {
      if (!error_) error_ = "invalid value " + quote::quoted(raw) + " for '" + display(a) + "': " + std::string(why);
      return T{};
    };
    if constexpr (std::is_same_v<T, Path>) {
      // Paths skip the UTF-8 check that texts get, since a file name may hold other bytes.
      return Path(raw);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!utf8::valid(raw)) return bad("not valid UTF-8");
      return raw;
    } else if constexpr (std::is_same_v<T, double>) {
      auto v = real(raw);
      return v ? *v : bad("not a number");
    } else {
      auto v = integer<T>(raw);
      if (v) return *v;
      // The limits come from the target type, so for a port the message ends in "not a whole
      // number from 0 to 65535".
      return bad(fmt::format("not a whole number from {} to {}", std::numeric_limits<T>::min(),
                             std::numeric_limits<T>::max()));
    }
  }

  // For fields that must have a value, typed or from default_text. Required positionals are
  // checked by parse() beforehand, so for options this depends on the table: removing the default
  // of "port" would make `serve` fail whenever --port is left out. Taking the first value is
  // enough, as an option without many holds only one.
  template <class T>
  T required(std::string_view id) {
    const Arg& a = arg(id);
    auto it = raw_.find(id);
    if (it == raw_.end() || it->second.empty()) {
      if (!error_) error_ = "the following required argument was not provided: " + std::string(id);
      return T{};
    }
    return convert<T>(a, it->second.front());
  }
  // An empty result means the option was not given, which the record can tell apart from a given
  // value: `backfill` has no limit by default, while `fetch` reads its limit as required with the
  // default "0".
  template <class T>
  std::optional<T> optional(std::string_view id) {
    const Arg& a = arg(id);
    auto it = raw_.find(id);
    if (it == raw_.end() || it->second.empty()) return std::nullopt;
    return convert<T>(a, it->second.front());
  }
  // Converts the values in the order they were typed. With none given the list is empty, which is
  // not an error here; a list that needs at least one value is marked required in the table and
  // checked in parse().
  template <class T>
  std::vector<T> list(std::string_view id) {
    const Arg& a = arg(id);
    std::vector<T> out;
    auto it = raw_.find(id);
    if (it != raw_.end())
      for (const std::string& r : it->second) out.push_back(convert<T>(a, r));
    return out;
  }

  const Command& cmd_;
  const Raw& raw_;
  std::optional<std::string> error_;
};

// Turns the raw values into the record of one command. The braced forms fill fields by position,
// so their order must match the declaration of each record. Braced lists are evaluated from left
// to right, so when several values are bad, the message is about the first one read here, not the
// first one typed.
std::optional<Cmd> build(std::string_view name, Fields& f) {
  if (name == "session") return Session{f.texts("paths"), f.opt_path("root")};
  if (name == "run")
    return Run{f.texts("paths"), f.flag("save"), f.flag("no_cache"), f.flag("write"), f.flag("verbose"),
               f.opt_path("root")};
  if (name == "ported") return Ported{};
  if (name == "login") return Login{f.flag("paste"), f.u64("timeout"), f.flag("debug")};
  if (name == "status") return Status{f.flag("claims")};
  if (name == "refresh") return Refresh{};
  if (name == "logout") return Logout{};
  if (name == "probe") return Probe{};
  if (name == "sessions") return Sessions{f.i32("year")};
  if (name == "feeds") return Feeds{f.text("path")};
  if (name == "fetch") {
    Fetch c;
    c.path = f.text("path");
    c.topic = f.text("topic");
    c.stream = f.flag("stream");
    c.limit = f.u64("limit");
    c.out = f.opt_text("out");
    return c;
  }
  if (name == "pull") return Pull{f.texts("paths"), f.opt_text("topics"), f.flag("force"), f.opt_path("root")};
  if (name == "outlines") return Outlines{f.opt_path("root"), f.path("out")};
  if (name == "cached") return Cached{f.opt_path("root")};
  if (name == "backfill") {
    Backfill c;
    c.years = f.i32s("years");
    c.dry_run = f.flag("dry_run");
    c.limit = f.opt_u64("limit");
    c.force = f.flag("force");
    c.practice = f.flag("practice");
    c.only_practice = f.flag("only_practice");
    // Stays text at this point: the option without a value arrives as "1", just as if "1" had been
    // typed.
    c.practice_telemetry = f.opt_text("practice_telemetry");
    // A pause is a duration: no negative, endless or not-a-number waits, and none over a day.
    c.pause = f.f64_within("pause", 0, 86400, "seconds from 0 to 86400");
    c.offline = f.flag("offline");
    c.root = f.opt_path("root");
    return c;
  }
  if (name == "replay") {
    Replay c;
    c.target = f.text("target");
    c.speed = f.f64("speed");
    c.fast = f.flag("fast");
    c.topics = f.opt_text("topics");
    c.grid = f.flag("grid");
    c.only = f.texts("only");
    c.check = f.flag("check");
    c.keyframes = f.opt_text("keyframes");
    c.no_check_state = f.flag("no_check_state");
    c.fetch = f.flag("fetch");
    c.verbose = f.flag("verbose");
    c.root = f.opt_path("root");
    return c;
  }
  if (name == "serve") {
    Serve c;
    c.port = f.u16("port");
    c.root = f.opt_path("root");
    c.forecasts = f.opt_path("forecasts");
    c.recordings = f.opt_path("recordings");
    c.record = f.flag("record");
    return c;
  }
  if (name == "station") return Station{f.opt_path("root"), f.opt_path("recordings"), f.flag("publish")};
  if (name == "recap") return Recap{f.text("path"), f.opt_path("root"), f.flag("save")};
  if (name == "recap-live")
    return RecapLive{f.text("path"), f.opt_path("recording"), f.opt_path("root"), f.flag("save")};
  if (name == "rehearse") {
    Rehearse c;
    c.path = f.text("path");
    c.out = f.path("out");
    c.speed = f.f64("speed");
    c.burst = f.f64("burst");
    c.stale = f.opt_text("stale");
    c.gap = f.f64("gap");
    c.root = f.opt_path("root");
    return c;
  }
  if (name == "live") return Live{f.opt_path("out"), f.opt_text("topics"), f.f64("idle")};
  // Reached when a table row has no branch above; parse() reports it as an unrecognized
  // subcommand.
  return std::nullopt;
}

// Anything with a leading dash counts, including "-" alone and "-5". That is why a negative number
// has to be attached, as in "--name=-5", or, for a positional, follow "--".
bool is_option(std::string_view a) { return a.starts_with("-"); }

}  // namespace

// Depends on the table and the Cmd variant having the same order: the record at index 0 is named
// "session", the one at index 1 "run". A row inserted in only one of the two would shift the names
// after it without a compile error.
std::string_view name(const Cmd& cmd) { return commands()[cmd.index()].name; }

// Expects the program name as the first element. It neither prints nor exits: the caller gets
// either the record or an Exit with a code and texts. The order is the program's own options, the
// subcommand, its arguments, the required check, the defaults and last the conversion, so a
// conversion error shows up only when the rest of the line is well formed.
std::variant<Cli, Exit> parse(std::span<const std::string> args) {
  const std::string prog = program_name(args);
  const size_t n = args.size();
  // Without arguments the help text is returned as an error: code 2, with the text in the field
  // for messages.
  if (n <= 1) return Exit{2, "", top_help(prog)};

  bool token_stdin = false;
  size_t i = 1;
  const Command* cmd = nullptr;
  // Shared by the loops before and after the subcommand, so giving the option once in each place
  // also counts as a repeat. Callers pass the whole argument and have already matched the name, so
  // anything other than the exact text must carry an attached value.
  auto token_flag = [&](std::string_view a, const Command* where) -> std::optional<Exit> {
    if (a != "--token-stdin") return usage_error(prog, where, "unexpected value for '--token-stdin': it is a flag");
    if (token_stdin) return usage_error(prog, where, "the argument '--token-stdin' cannot be used multiple times");
    token_stdin = true;
    return std::nullopt;
  };

  // Before the subcommand: only the program's own options.
  for (; i < n; ++i) {
    const std::string& a = args[i];
    if (a == "--token-stdin" || a.starts_with("--token-stdin=")) {
      if (auto e = token_flag(a, nullptr)) return *e;
    } else if (a == "-h" || a == "--help") {
      // Returns at once, so whatever follows on the line is not checked.
      return Exit{0, top_help(prog), ""};
    } else if (a == "-V" || a == "--version") {
      // The name is fixed here, whereas usage texts follow the name the program was started under.
      return Exit{0, "kvt-engine " + std::string(VERSION) + "\n", ""};
    } else if (is_option(a)) {
      // This includes "--", which has a meaning only after the subcommand.
      return usage_error(prog, nullptr, "unexpected argument " + quote::quoted(a));
    } else {
      break;
    }
  }
  if (i == n) return usage_error(prog, nullptr, "a subcommand is required but one was not provided");

  const std::string& command_name = args[i++];
  if (command_name == "help") {
    const Command* about = nullptr;
    for (; i < n; ++i) {
      // Accepted here without effect, since help needs no token.
      if (args[i] == "--token-stdin") continue;
      if (args[i] == "-h" || args[i] == "--help") return Exit{0, top_help(prog), ""};
      // At most one command name is taken, so "help run pull" is refused at "pull".
      if (about || is_option(args[i])) return usage_error(prog, nullptr, "unexpected argument " + quote::quoted(args[i]));
      about = find_command(args[i]);
      if (!about)
        return usage_error(prog, nullptr, "the subcommand " + quote::quoted(args[i]) + " wasn't recognized");
    }
    return Exit{0, about ? command_help(prog, *about) : top_help(prog), ""};
  }
  cmd = find_command(command_name);
  if (!cmd) return usage_error(prog, nullptr, "the subcommand " + quote::quoted(command_name) + " wasn't recognized");

  // The keys are views of the ids in the static table. A key being present means the argument was
  // given; for a flag its list of values stays empty.
  Raw raw;
  std::vector<const Arg*> positionals;
  for (const Arg& a : cmd->args)
    if (a.positional) positionals.push_back(&a);
  // Index of the positional that takes the next free value. In "fetch a b c", a goes to path and b
  // to topic; at c the index is 2, equal to the number of positionals, so c is refused. On a list
  // the index stays put and the list takes the rest.
  size_t next_positional = 0;
  bool options_ended = false;

  for (; i < n; ++i) {
    const std::string& a = args[i];
    // Only the first "--" is dropped. A later one is an ordinary positional value, like everything
    // else after the first.
    if (!options_ended && a == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || !is_option(a)) {
      if (next_positional >= positionals.size())
        return usage_error(prog, cmd, "unexpected argument " + quote::quoted(a));
      const Arg* p = positionals[next_positional];
      raw[p->id].push_back(a);
      if (!p->many) ++next_positional;
      continue;
    }

    // An option: "--name", "--name=value", "-h", "-v".
    std::string_view word = a;
    std::optional<std::string> attached;
    // Splits at the first "=", so the value may contain more of them: "--out=a=b" gives "a=b".
    // With "--out=" the value is present but empty, which differs from no value.
    if (size_t eq = word.find('='); eq != std::string_view::npos) {
      attached = std::string(word.substr(eq + 1));
      word = word.substr(0, eq);
    }
    if (word == "-h" || word == "--help") {
      if (attached) return usage_error(prog, cmd, "unexpected value for '--help': it is a flag");
      return Exit{0, command_help(prog, *cmd), ""};
    }
    if (word == "--token-stdin") {
      // Passes the whole argument rather than the shortened word, so that token_flag() sees an
      // attached value and can refuse it.
      if (auto e = token_flag(a, cmd)) return *e;
      continue;
    }
    const Arg* entry = nullptr;
    for (const Arg& c : cmd->args) {
      if (c.positional) continue;
      // Long names must match in full. A short name must be exactly one dash and one letter, so
      // joined forms like "-vv" are not recognised.
      if ((word.starts_with("--") && word.substr(2) == long_name(c.id)) ||
          (c.short_name && word.size() == 2 && word[0] == '-' && word[1] == c.short_name))
        entry = &c;
    }
    if (!entry) return usage_error(prog, cmd, "unexpected argument " + quote::quoted(a));
    // Presence in the map means "typed earlier" only because the defaults have not been added yet.
    if (raw.contains(entry->id) && !entry->many)
      return usage_error(prog, cmd, "the argument '" + display(*entry) + "' cannot be used multiple times");
    if (entry->kind == Kind::Flag) {
      if (attached)
        return usage_error(prog, cmd, "unexpected value " + quote::quoted(*attached) + " for '" + display(*entry) +
                                          "': it is a flag");
      // The index operator creates the entry with an empty list, which is what Fields::flag()
      // looks for.
      raw[entry->id];  // present, no value
      continue;
    }
    if (attached) {
      // An attached value is taken as it stands, even when empty or starting with "-".
      raw[entry->id].push_back(*attached);
    } else if (i + 1 < n && !is_option(args[i + 1])) {
      // Also steps over the value, so the loop doesn't read it again as a positional. With
      // "--speed -5" the next word looks like an option, so this branch is skipped and the missing
      // value is reported.
      raw[entry->id].push_back(args[++i]);
    } else if (entry->bare) {
      raw[entry->id].push_back(entry->bare);
    } else {
      return usage_error(prog, cmd, "a value is required for '" + display(*entry) + "' but none was supplied");
    }
  }

  // For a required list, presence means at least one value. The first missing entry in table order
  // is the one reported.
  for (const Arg* p : positionals)
    if (p->required && !raw.contains(p->id))
      return usage_error(prog, cmd, "the following required argument was not provided: " + display(*p));
  // Must come after the pass: with defaults already in the map, the first typed "--speed" would be
  // rejected as a repeat. A typed value replaces the default rather than being added to it.
  for (const Arg& a : cmd->args)
    if (a.default_text && !raw.contains(a.id)) raw[a.id].push_back(a.default_text);

  Fields fields(*cmd, raw);
  std::optional<Cmd> built = build(cmd->name, fields);
  // Checked before the record is looked at, because after a failed conversion build() still
  // returns one, filled partly with empty values.
  if (fields.error()) return usage_error(prog, cmd, *fields.error());
  if (!built) return usage_error(prog, cmd, "the subcommand '" + std::string(cmd->name) + "' wasn't recognized");
  return Cli{token_stdin, std::move(*built)};
}

}  // namespace kvt::cli
