/*
 * Reads the command line into Options and writes the usage text. One table, FLAGS, drives both:
 * parse_flags looks each name up in it to learn whether a value is needed, and usage() lists its
 * rows in order. The first bad argument or request for help ends the reading at once.
 */
#include "flags.h"

#include <array>

namespace tunnel {

namespace {

enum class Kind { Text, Bool };

// Shares its name with tunnel::Flag of clock.h, so including that header here would make the name
// ambiguous.
struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// A new Text row also needs a branch in set(), which ignores a name it doesn't know.
constexpr std::array FLAGS{
    Flag{"dir", Kind::Text, "state folder (the node's keys)"},
    Flag{"hostname", Kind::Text, "the machine's name on the tailnet"},
    Flag{"target", Kind::Text, "the display gateway"},
    Flag{"probe", Kind::Bool, "check the public address from the internet, starting again when it stops answering"},
};

// The spellings of a truth value that the caller's own flag rules accept.
bool parse_bool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

void set(Options& o, std::string_view name, std::string value) {
  if (name == "dir") o.dir = std::move(value);
  else if (name == "hostname") o.hostname = std::move(value);
  else if (name == "target") o.target = std::move(value);
}

}  // namespace

Parsed parse_flags(std::span<const std::string> args) {
  Parsed p;
  auto bad = [&](std::string why) {
    p.outcome = Parse::Bad;
    p.error = std::move(why);
    return p;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone or a plain word ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends them and is dropped
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + std::string(a));
    std::string_view name = body;
    bool has_value = false;
    std::string_view value;
    // Split at the first "=", so the value may contain others; "-dir=" gives an empty value.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : FLAGS)
      if (f.name == name) flag = &f;
    if (!flag) {
      if (name == "h" || name == "help") {
        p.outcome = Parse::Help;
        return p;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    if (flag->kind == Kind::Bool) {
      // A boolean doesn't take the next argument: in "-probe false" the flag is true, and "false"
      // ends the options as a plain word.
      bool v = true;
      if (has_value && !parse_bool(value, v))
        return bad("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) + ": parse error");
      // Stored without looking at the name, because probe is the one Bool row in FLAGS.
      p.options.probe = v;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + std::string(name));
      // Taken as it stands, even when it starts with a dash.
      value = args[++i];
    }
    set(p.options, name, std::string(value));
  }
  return p;
}

std::string usage() {
  // A fresh Options supplies the text defaults, so a changed initializer shows up here; the
  // default of probe is spelled out below.
  Options defaults;
  std::string out = "Usage of kvt-tunnel:\n";
  for (const Flag& f : FLAGS) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::Text) out += " string";
    out += "\n    \t";
    out += f.help;
    if (f.name == "hostname") out += " (default \"" + defaults.hostname + "\")";
    if (f.name == "target") out += " (default \"" + defaults.target + "\")";
    if (f.name == "probe") out += " (default true)";
    out += "\n";
  }
  return out;
}

}  // namespace tunnel
