/*
 * Keeps the paired displays in memory and in one JSON file. Loading parses strictly, then brings
 * each device's layout into a consistent form; saving replaces the file with the whole set. A file
 * that can't be read leaves an empty store with a flag set, and the next save moves that file
 * aside before writing. New tokens and links are handed out once as random text, while just their
 * SHA-256 digests are kept. Nothing here locks, so threads sharing a store need a lock of their
 * own.
 */
#include "displays/store.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "base/sha256.h"
#include "displays/pairing.h"
#include "feed/cache.h"
#include "numerics/base64.h"
#include "numerics/json_strict.h"
#include "numerics/pyjson.h"

namespace kvt::displays {

namespace fs = std::filesystem;

Result<std::string> random_b64(size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  // Padding carries no data once the length is known, and the two swapped characters let the text
  // stand in a URL unescaped: 32 bytes give 43 characters, 9 give 12.
  std::string text = base64::encode(*bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json::Value own() { return json::Value("own"); }

namespace {

// Appends a fresh secret's digest to `list`, dropping the oldest beyond `keep`.
Result<std::string> add_secret(std::vector<std::string>& list, size_t bytes, size_t keep) {
  auto secret = random_b64(bytes);
  if (!secret) return secret;
  // The digest covers the final base64 text, not the raw bytes, so a presented token is hashed
  // just as it was sent.
  list.push_back(sha256::hex(*secret));
  // New entries go at the end, so the front is the oldest: with keep at 8, a ninth token drops the
  // first, whose holder no longer matches.
  if (list.size() > keep) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(keep));
  return secret;
}

// Equal texts, looking at every byte whatever the earlier ones held.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> Device::another_token() { return add_secret(tokens, 32, 8); }
Result<std::string> Device::new_link() { return add_secret(links, 24, 4); }

bool Device::holds(std::string_view token) const {
  std::string digest = sha256::hex(token);
  bool match = same_digest(digest, token_sha256);
  // The |= runs every comparison, with no early exit on a match. The digest in token_sha256 sits
  // apart from the list, so later tokens don't push it out.
  for (const std::string& t : tokens) match |= same_digest(digest, t);
  return match;
}

// ---- the file's text ----

namespace {

json::Value texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

json::Value device_value(const Device& d) {
  json::Object o;
  o.push_back("id", d.id);
  o.push_back("name", d.name);
  o.push_back("token_sha256", d.token_sha256);
  o.push_back("tokens", texts(d.tokens));
  o.push_back("links", texts(d.links));
  o.push_back("paired_ms", d.paired_ms);
  o.push_back("seen_ms", d.seen_ms);
  o.push_back("shows", d.shows);
  o.push_back("own", d.own);
  o.push_back("per", unsigned{d.per});
  o.push_back("screen", d.screen);
  return json::Value(std::move(o));
}

// A reader that stops at the first member of the wrong kind, naming it.
struct Fields {
  // The member o is a reference, so the parsed value must outlive the reader. In each reading
  // method an absent key gives an empty optional, while a present key of the wrong kind, null
  // included, gives an error.
  const json::Object& o;
  std::string where;

  std::unexpected<Error> wrong(std::string_view key, std::string_view want) const {
    return fail(where + "\"" + std::string(key) + "\" is not " + std::string(want));
  }
  Result<std::optional<bool>> boolean(std::string_view key) const {
    const json::Value* v = o.find(key);
    if (!v) return std::nullopt;
    if (!v->is_bool()) return wrong(key, "true or false");
    return v->as_bool();
  }
  Result<std::optional<std::string>> text(std::string_view key) const {
    const json::Value* v = o.find(key);
    if (!v) return std::nullopt;
    if (!v->is_str()) return wrong(key, "a text");
    return v->as_str();
  }
  Result<std::optional<int64_t>> i64(std::string_view key) const {
    const json::Value* v = o.find(key);
    if (!v) return std::nullopt;
    if (v->type() == json::Type::I64) return v->as_i64();
    // Non-negative numbers can arrive as U64; those above 9223372036854775807 are refused, as the
    // cast couldn't keep them.
    if (v->type() == json::Type::U64 && v->as_u64() <= uint64_t(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v->as_u64());
    return wrong(key, "a whole number within 64 bits");
  }
  Result<std::optional<std::vector<std::string>>> texts(std::string_view key) const {
    const json::Value* v = o.find(key);
    if (!v) return std::nullopt;
    if (!v->is_arr()) return wrong(key, "a list of texts");
    std::vector<std::string> out;
    for (const json::Value& e : v->as_arr()) {
      if (!e.is_str()) return wrong(key, "a list of texts");
      out.push_back(e.as_str());
    }
    return out;
  }
};

// Declares var as the whole Result and leaves the calling function on an error. For the Fields
// methods the value inside is still optional: *id tells whether the key was there, **id is its
// text. It expands to several statements, so it can't be the body of an if without braces.
#define KVT_TAKE(var, expr)                            \
  auto var = (expr);                                   \
  if (!var) return std::unexpected(var.error())

Result<Device> device_from(const json::Value& v, size_t index) {
  std::string where = "device " + std::to_string(index) + ": ";
  if (!v.is_obj()) return fail(where + "not an object");
  Fields f{v.as_obj(), where};
  Device d;
  auto need = [&](std::string_view key) { return fail(where + "\"" + std::string(key) + "\" is missing"); };
  KVT_TAKE(id, f.text("id"));
  KVT_TAKE(name, f.text("name"));
  KVT_TAKE(digest, f.text("token_sha256"));
  KVT_TAKE(paired, f.i64("paired_ms"));
  if (!*id) return need("id");
  if (!*name) return need("name");
  if (!*digest) return need("token_sha256");
  if (!*paired) return need("paired_ms");
  d.id = **id;
  d.name = **name;
  d.token_sha256 = **digest;
  d.paired_ms = **paired;
  KVT_TAKE(tokens, f.texts("tokens"));
  KVT_TAKE(links, f.texts("links"));
  KVT_TAKE(seen, f.i64("seen_ms"));
  if (*tokens) d.tokens = std::move(**tokens);
  if (*links) d.links = std::move(**links);
  if (*seen) d.seen_ms = **seen;
  if (const json::Value* s = f.o.find("shows")) d.shows = *s;
  if (const json::Value* s = f.o.find("own")) d.own = *s;
  if (const json::Value* s = f.o.find("screen")) d.screen = *s;
  if (const json::Value* p = f.o.find("per")) {
    // The 255 limit keeps the cast lossless. A number typed I64 or F64 is refused, while 200
    // passes here and is later cut to 4 by normalise.
    if (p->type() != json::Type::U64 || p->as_u64() > 255) return f.wrong("per", "a whole number from 0 to 255");
    d.per = static_cast<uint8_t>(p->as_u64());
  }
  return d;
}

// What a device shows and owns, made consistent with what the pages understand.
void normalise(Device& d) {
  if (d.shows.is_str()) {
    const std::string& s = d.shows.as_str();
    if (s == "desktop") {
      d.shows = json::Value("mirror");
    } else if (s != "own" && s != "mirror") {
      d.shows = own();
      d.own = json::Value();
    }
  } else {
    // When shows is itself an object with a board, it becomes the own layout, replacing what own
    // held; this must happen before shows is overwritten.
    if (d.shows.is_obj() && d.shows.find("board")) d.own = d.shows;
    d.shows = own();
  }
  if (!d.own.is_null()) {
    const json::Value* board = d.own.find("board");
    if (!board || !board->is_obj()) d.own = json::Value();
  }
  if (d.per > 4) d.per = 4;
}

}  // namespace

std::string to_text(const Saved& saved) {
  json::Object o;
  o.push_back("enabled", saved.enabled);
  json::Array devices;
  for (const Device& d : saved.devices) devices.push_back(device_value(d));
  o.push_back("devices", json::Value(std::move(devices)));
  o.push_back("anywhere", saved.anywhere);
  // Absent texts are omitted rather than written as null, since from_text refuses null for a text.
  if (saved.tailscale_user) o.push_back("tailscale_user", *saved.tailscale_user);
  if (saved.tailscale_host) o.push_back("tailscale_host", *saved.tailscale_host);
  return pyjson::dumps(json::Value(std::move(o)), pyjson::INDENTED_ASCII);
}

Result<Saved> from_text(std::string_view text) {
  // A repeated key is refused, so no value is silently picked from two.
  auto parsed = json::parse(text, json::Repeats::Refuse);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_obj()) return fail("not a JSON object");
  Fields f{parsed->as_obj(), ""};
  Saved s;
  KVT_TAKE(enabled, f.boolean("enabled"));
  KVT_TAKE(anywhere, f.boolean("anywhere"));
  KVT_TAKE(user, f.text("tailscale_user"));
  KVT_TAKE(host, f.text("tailscale_host"));
  s.enabled = enabled->value_or(false);
  s.anywhere = anywhere->value_or(false);
  s.tailscale_user = *user;
  s.tailscale_host = *host;
  if (const json::Value* list = f.o.find("devices")) {
    if (!list->is_arr()) return f.wrong("devices", "a list");
    for (const json::Value& v : list->as_arr()) {
      // One bad device refuses the whole file. Each good one is appended, so the list's size is
      // the zero-based index named in the error.
      KVT_TAKE(d, device_from(v, s.devices.size()));
      s.devices.push_back(std::move(*d));
    }
  }
  return s;
}

#undef KVT_TAKE

// ---- the store ----

Store Store::load() {
  const char* env = std::getenv("KVT_DISPLAYS");
  return load(env && *env ? fs::path(env) : fs::path("displays.json"));
}

Store Store::load(const fs::path& path) {
  Store store;
  store.path = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing file is the first run; one that is there but can't be opened is kept aside.
    std::error_code ec;
    store.keep_aside_ = fs::exists(path, ec) && !ec;
    return store;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto saved = in.bad() ? Result<Saved>(fail("read error")) : from_text(bytes.str());
  if (!saved) {
    store.keep_aside_ = true;
    return store;
  }
  store.saved = std::move(*saved);
  for (Device& d : store.saved.devices) normalise(d);
  return store;
}

Result<void> Store::save() {
  auto report = [&](const Error& e) -> Result<void> {
    // The kind is the system's reason (the text after the last ": "): the temporary file's
    // name differs at every try and must not make the same failure a new one.
    const std::string& m = e.message();
    // A message "x.tmp1: disk full" is remembered as "disk full", so the next try with another
    // temporary name prints nothing; the error is still returned.
    size_t cut = m.rfind(": ");
    if (told_.insert(cut == std::string::npos ? m : m.substr(cut + 2)).second)
      std::cerr << "[displays] can't save " << path.string() << ": " << e.message() << std::endl;
    return std::unexpected(e);
  };
  if (keep_aside_) {
    // The unreadable file may hold every pairing and the remote sign-in: keep it for the user
    // rather than write over it.
    fs::path aside = path;
    aside += ".unreadable-" + std::to_string(now_ms());
    std::error_code ec;
    fs::rename(path, aside, ec);
    // A file that has vanished since loading leaves nothing to keep, so that isn't an error. Any
    // other failure returns before the write with the flag still set, and the next save tries
    // again.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return report(Error("can't keep the unreadable file aside: " + ec.message()));
    if (!ec) std::cerr << "[displays] " << path.filename().string() << " unreadable, kept as " << aside.string() << std::endl;
    keep_aside_ = false;
  }
  // The whole text lands in a temporary file, synced, then one rename replaces the file.
  auto written = cache::write_atomic(path, to_text(saved), 0600);
  if (!written) return report(written.error());
  return {};
}

// The pointer leads into saved.devices, so adding or removing a device can leave it dangling; null
// means no such id.
Device* Store::find(std::string_view id) {
  for (Device& d : saved.devices)
    if (d.id == id) return &d;
  return nullptr;
}

const Device* Store::find(std::string_view id) const { return const_cast<Store*>(this)->find(id); }

}  // namespace kvt::displays
