/*
 * Loads and stores the pill's placement choices as a small JSON file. settings_path finds the
 * file, load_settings reads it within a size limit and hands the text to parse_settings, and
 * save_settings writes what settings_text produces. The member names in parse_settings and
 * settings_text must stay the same, or saved choices fall back to their defaults.
 */
#include "pill/settings.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "config.h"
#include "feed/cache.h"
#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "numerics/utf8.h"

namespace trelvane::pill {

namespace fs = std::filesystem;
using kvt::json::Value;

std::optional<fs::path> settings_path() {
  fs::path base;
  // A relative XDG_CONFIG_HOME is to be ignored, as the base-directory rules say.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = fs::path(h) / ".config";
  else return std::nullopt;
  return base / std::string(config::IDENTIFIER) / "pill.json";
}

PillSettings parse_settings(std::string_view text) {
  PillSettings s;
  if (!kvt::utf8::valid(text)) return s;
  auto v = kvt::json::parse(text);
  if (!v || !v->is_obj()) return s;
  // The null that settings_text writes for no pin is not a string, so it reads back as no pin.
  if (const Value* d = v->find("display"); d && d->is_str()) s.display = d->as_str();
  if (const Value* f = v->find("follow"); f && f->is_bool()) s.follow = f->as_bool();
  if (const Value* t = v->find("on_top"); t && t->is_bool()) s.on_top = t->as_bool();
  if (const Value* e = v->find("every"); e && e->is_bool()) s.every = e->as_bool();
  return s;
}

std::string settings_text(const PillSettings& s) {
  kvt::json::Object o;
  o.push_back("display", s.display ? Value(*s.display) : Value());
  o.push_back("every", s.every);
  o.push_back("follow", s.follow);
  o.push_back("on_top", s.on_top);
  return kvt::pyjson::dumps(Value(std::move(o)), kvt::pyjson::COMPACT_UTF8);
}

PillSettings load_settings(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return {};
  std::string text;
  char buf[8192];
  size_t n;
  bool too_big = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Checked after each block, so a huge file stops the loop early; a file of exactly 65536 bytes
    // is accepted.
    if (text.size() > MAX_SETTINGS_BYTES) {
      too_big = true;
      break;
    }
  }
  // fread returns 0 at the end and on an error alike. The flag must be read before fclose, so that
  // half a file is not parsed as a whole one.
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed || too_big) return {};
  return parse_settings(text);
}

PillSettings load_settings() {
  auto p = settings_path();
  return p ? load_settings(*p) : PillSettings{};
}

void save_settings(const fs::path& file, const PillSettings& s) {
  std::error_code ec;
  // The error code overload does not throw, and ec is not looked at: without the folder the write
  // below fails, and that result is dropped too.
  fs::create_directories(file.parent_path(), ec);
  // Two running shells may save at once: each writes its own temporary file.
  (void)kvt::cache::write_atomic(file, settings_text(s));
}

void save_settings(const PillSettings& s) {
  if (auto p = settings_path()) save_settings(*p, s);
}

}  // namespace trelvane::pill
