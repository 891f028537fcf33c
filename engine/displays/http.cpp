/*
 * Answers one HTTP request on an already accepted socket. peek_head waits for the complete head
 * while leaving its bytes in the connection, parse_head splits it, and is_public tells a tunnel
 * request from a local one. serve_http then takes the head's exact byte count off the socket,
 * checks Host, method and path in that order, and answers through respond, so the peeked bytes
 * must still be unread when it starts. The public host name is shared between threads under
 * public_mu, while port() and lan() read the environment once and keep the result.
 */
#include "displays/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "displays/lookup.h"
#include "numerics/pyjson.h"
#include "numerics/utf8_lossy.h"

namespace kvt::displays {

namespace fs = std::filesystem;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool url_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::shared_mutex public_mu;
std::optional<std::string> public_name;  // guarded by public_mu

}  // namespace

uint16_t port_from(const char* value) {
  if (!value) return DEFAULT_PORT;
  std::string_view v = trim(value);
  unsigned n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars takes no sign and stops at the first non-digit, so "+80" fails at once and "80x"
  // leaves end short of the text; "70000" parses but exceeds 65535. These give the default port,
  // not an error.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n == 0 || n > 65535) return DEFAULT_PORT;
  return static_cast<uint16_t>(n);
}

bool lan_from(const char* value, bool tunnel_found) {
  if (value) {
    std::string_view v = trim(value);
    if (v == "true" || v == "on" || v == "1") return true;
  }
  return !tunnel_found;
}

uint16_t port() {
  static const uint16_t p = port_from(std::getenv("KVT_DISPLAY_PORT"));
  return p;
}

bool lan() {
  // Displays reach the engine from the LAN unless the tunnel can carry them instead.
  static const bool l =
      lan_from(std::getenv("KVT_DISPLAYS_LAN"), anywhere::binary().has_value() && anywhere::daemon().has_value());
  return l;
}

const std::string* Head::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_ascii_case(n, name)) return &v;
  return nullptr;
}

std::optional<Head> parse_head(std::string_view bytes) {
  size_t j = bytes.find("\r\n\r\n");
  if (j == std::string_view::npos) return std::nullopt;
  std::string text = utf8::lossy(bytes.substr(0, j));
  Head head;
  // Counted in the raw bytes, not in text: replacing an invalid byte can change the text's length,
  // while serve_http has to take this exact count off the socket. The 4 is the two line ends
  // closing the head.
  head.length = j + 4;
  std::string_view rest = text;
  bool first = true;
  while (true) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    if (first) {
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) return std::nullopt;
      head.method = std::string(line.substr(0, sp));
      std::string_view after = line.substr(sp + 1);
      head.target = std::string(after.substr(0, after.find(' ')));
      first = false;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  return head;
}

std::optional<Head> peek_head(int fd) {
  timeval tv{5, 0};
  // The timeout keeps recv from blocking on a silent peer, and it stays set on the socket for
  // reads made after this function returns.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  auto start = std::chrono::steady_clock::now();
  std::string buf(HEAD_LIMIT, '\0');
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    std::string_view got(buf.data(), static_cast<size_t>(n));
    if (got.find("\r\n\r\n") != std::string_view::npos) return parse_head(got);
    // Tested after the search for the blank line, so a head that fills the limit exactly is still
    // accepted. The clock is needed besides the receive timeout: once some bytes are waiting, a
    // peek returns at once and that timeout no longer applies.
    if (static_cast<size_t>(n) >= HEAD_LIMIT || std::chrono::steady_clock::now() - start > std::chrono::seconds(5))
      return std::nullopt;
    // A peek returns the same unfinished bytes at once, so without the pause this loop would keep
    // a core busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool is_public(const Head& head, const std::optional<std::string>& peer_ip) {
  if (!peer_ip) return false;
  in_addr v4;
  in6_addr v6;
  bool loopback = false;
  if (::inet_pton(AF_INET, peer_ip->c_str(), &v4) == 1) loopback = (ntohl(v4.s_addr) >> 24) == 127;
  else if (::inet_pton(AF_INET6, peer_ip->c_str(), &v6) == 1) loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  // The address decides before the header is looked at, so a LAN device that sends the header
  // itself still counts as local.
  if (!loopback) return false;
  const std::string* via = head.header("X-KVT-Via");
  return via && *via == "funnel";
}

// A web page whose own domain resolves to this computer sends that domain as Host, and an ordinary
// DNS name is refused here. The port is required even when it is the expected one: "localhost"
// alone is refused.
bool host_ok(std::string_view host, uint16_t display_port) {
  // The last colon, since an IPv6 literal holds colons of its own: "[::1]:7272" splits into
  // "[::1]" and "7272".
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon), port_text = host.substr(colon + 1);
  if (name.ends_with(']') && !host.starts_with('[')) return false;
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || p != display_port)
    return false;
  while (name.starts_with('[')) name.remove_prefix(1);
  while (name.ends_with(']')) name.remove_suffix(1);
  std::string n = lowered(name);
  // Control characters and spaces name no computer; refuse them before any other look.
  for (char c : n)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, n.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, n.c_str(), &v6) == 1) return true;
  return n == "localhost" || (n.size() > 6 && n.ends_with(".local"));
}

bool host_ok(std::string_view host) { return host_ok(host, port()); }

bool public_host_ok(std::string_view host) {
  // The port goes first because the dots sit before it: "name.:443" becomes "name." and then
  // "name". Another port stays in the text that is compared.
  if (host.ends_with(":443")) host.remove_suffix(4);
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string h = lowered(host);
  std::shared_lock lock(public_mu);
  return public_name && *public_name == h;
}

std::optional<std::string> public_host() {
  std::shared_lock lock(public_mu);
  return public_name;
}

void set_public_host(std::optional<std::string> host) {
  if (host) *host = lowered(*host);
  std::unique_lock lock(public_mu);
  public_name = std::move(host);
}

std::string_view kind_of(const fs::path& file) {
  std::string name = file.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  // The text after the last dot, matched with case: "a.min.js" is js, while "A.PNG" gets the
  // default type. respond sends nosniff, under which browsers refuse a script or style sheet of
  // the wrong type, so a new extension for either needs a row in this table.
  std::string_view ext = std::string_view(name).substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> TABLE[] = {
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"glb", "model/gltf-binary"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : TABLE)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::optional<fs::path> page_root() {
  if (const char* env = std::getenv("KVT_DISPLAY_ROOT")) return fs::path(env);
  std::error_code ec;
  if (fs::is_regular_file(fs::path("app/dist") / "index.html", ec)) return fs::path("app/dist");
  // Success clears ec, so an error left by the check above doesn't count here. Where /proc is
  // absent the read fails and there is no root.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.parent_path().empty()) return std::nullopt;
  for (fs::path dir : {self.parent_path() / "display", self.parent_path() / ".." / "Resources" / "display"})
    if (fs::is_regular_file(dir / "index.html", ec)) return dir;
  return std::nullopt;
}

namespace {

void send_all(int fd, std::string_view bytes, int flags = 0) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the process. One send may take part of the bytes, so the loop goes on with the
    // remainder.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The file's bytes in one buffer sized from fstat (a stream copy cost more than the answer's
// write for a large asset), read on to the end in case it grew meanwhile.
std::optional<std::string> read_whole(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the answer
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    // A full buffer must grow before the next read, since a read of 0 bytes returns 0 and would
    // look like the end of the file. With 10000 bytes, the first read may fill the buffer, which
    // grows to 14096; the next read returns 0 and the final resize cuts it back to 10000.
    if (have == out.size()) out.resize(out.size() + 4096);
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

// A path component list check: ".." anywhere, or "." / ".name" first.
bool hidden_or_up(std::string_view rest) {
  size_t i = 0;
  bool first = true;
  while (i <= rest.size()) {
    size_t slash = rest.find('/', i);
    std::string_view part = rest.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // Whole components are compared, so "a/../b" is refused and "a..b" is not.
    if (part == "..") return true;
    if (first && part.starts_with('.')) return true;
    first = false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return false;
}

}  // namespace

void respond(int fd, std::string_view status, std::string_view type, const std::vector<std::string>& extra,
             std::string_view body, bool head_only) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Type: ";
  head += type;
  head += "\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n";
  for (const std::string& line : extra) {
    head += line;
    head += "\r\n";
  }
  head += "\r\n";
  // The head waits for the body: sent alone, its segment would hold the body back until the
  // client's delayed acknowledgement (Nagle), some 40 ms per answer.
  const bool with_body = !head_only && !body.empty();
  // MSG_MORE is set just when a body follows; on a lone head it would make the kernel wait for
  // more bytes.
  send_all(fd, head, with_body ? MSG_MORE : 0);
  if (with_body) send_all(fd, body);
}

std::string target_path(std::string_view target) {
  std::string_view raw = target.substr(0, target.find_first_of("?#"));
  std::string bytes;
  bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      // "%2F" is 2 * 16 + 15 = 47, a slash. There is one pass, so "%252F" becomes "%2F" and stays
      // so. serve_http checks the decoded path, where an escaped ".." shows as plain dots.
      bytes.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(raw[i]);
    }
  }
  return utf8::lossy(bytes);
}

std::optional<std::string> target_link(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("link=")) {
      std::string_view link = piece.substr(5);
      // The first "link=" piece decides: a bad one gives none and later pieces are not tried.
      // Nothing is decoded, so an escape fails on its percent sign. serve_http relies on this
      // narrow character set when it puts the link into JSON text without escaping.
      if (link.size() < 16 || link.size() > 64) return std::nullopt;
      for (char c : link)
        if (!url_safe(c)) return std::nullopt;
      return std::string(link);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

void serve_http(int fd, const Head& head, const std::optional<fs::path>& root, bool public_request, bool lan_on,
                uint16_t display_port, const LocalName& local) {
  // The head was only peeked: take it off the connection now.
  for (size_t left = head.length; left > 0;) {
    char sink[4096];
    ssize_t n = ::recv(fd, sink, std::min(left, sizeof sink), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<size_t>(n);
  }
  bool head_only = head.method == "HEAD";
  const std::string* host = head.header("host");
  std::string_view host_text = host ? std::string_view(*host) : std::string_view();
  if (!(public_request ? public_host_ok(host_text) : host_ok(host_text, display_port)))
    return respond(fd, "421 Misdirected Request", "text/plain", {}, "open this computer by its address\n", head_only);
  if (head.method != "GET" && head.method != "HEAD")
    return respond(fd, "405 Method Not Allowed", "text/plain", {"Allow: GET, HEAD"}, "", head_only);
  std::string path = target_path(head.target);
  if (path == "/") return respond(fd, "302 Found", "text/plain", {"Location: /display"}, "", head_only);
  // Answered before the root check, so it works without built pages. The open CORS line lets a
  // page from another origin read the answer.
  if (path == "/display/where.json") {
    std::optional<std::string> name = !public_request && lan_on && local ? local() : std::nullopt;
    std::string body = "{\"local\":";
    if (name) pyjson::string(body, *name, true);
    else body += "null";
    body += "}";
    return respond(fd, "200 OK", "application/json", {"Cache-Control: no-store", "Access-Control-Allow-Origin: *"},
                   body, head_only);
  }
  std::optional<std::string> link = target_link(head.target);
  if (!root)
    return respond(fd, "503 Service Unavailable", "text/plain", {},
                   "the display page isn't built: " + std::string(BUILD_COMMAND) + "\n", head_only);
  if (path == "/display/manifest.webmanifest" && link) {
    if (auto text = read_whole(*root / "display" / "manifest.webmanifest")) {
      // The match is on exact text, with one space after the colon; a manifest written otherwise
      // is served unchanged. An installed web app opens at start_url, so the link has to be part
      // of it to be there on later starts.
      const std::string from = "\"start_url\": \"/display\"";
      const std::string to = "\"start_url\": \"/display?link=" + *link + "\"";
      std::string out;
      size_t at = 0;
      for (size_t hit; (hit = text->find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(*text, at, hit - at);
        out += to;
      }
      out.append(*text, at);
      return respond(fd, "200 OK", "application/manifest+json", {"Cache-Control: no-store"}, out, head_only);
    }
  }
  auto not_found = [&] { respond(fd, "404 Not Found", "text/plain", {}, "not found\n", head_only); };
  // NUL or a backslash has no place in a display file's name.
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return not_found();
  // The leading slashes must go: joining an absolute path to the root with "/" would discard the
  // root and name a file from the top of the file system.
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (hidden_or_up(rest)) return not_found();
  fs::path file = *root / std::string(rest);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    // A missing asset, or a missing name with an extension, is a 404, so a script or image request
    // isn't answered with HTML. Other paths, such as "/display", get index.html and leave the
    // route to the page.
    if (path.starts_with("/assets/") || fs::path(std::string(rest)).has_extension()) return not_found();
    file = *root / "index.html";
  }
  auto bytes = read_whole(file);
  if (!bytes) return not_found();
  // 31536000 seconds is 365 days, during which a browser need not ask again, so an asset whose
  // content changes needs a new name. The index.html fallback can't get this line, as missing
  // assets have already been answered.
  bool asset = path.starts_with("/assets/");
  respond(fd, "200 OK", kind_of(file),
          {asset ? "Cache-Control: public, max-age=31536000, immutable" : "Cache-Control: no-cache"}, *bytes, head_only);
}

}  // namespace kvt::displays
