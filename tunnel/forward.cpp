/*
 * Accepts connections from a listener and relays their HTTP requests and WebSocket streams to one
 * gateway address. serve() accepts on its caller's thread and starts a session coroutine per
 * connection on a small thread pool. A session reads request heads, refuses or answers some itself
 * and hands the others to forward(), which opens a new gateway connection per request, rewrites
 * the headers and passes both bodies through relay(). A switch to WebSocket moves both sockets
 * into a Pipe and ends the request loop. Each session has its own strand, and the settings in
 * Shared stay fixed while sessions run.
 */
#include "forward.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "limits.h"

namespace tunnel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using namespace std::chrono_literals;

constexpr std::string_view NOT_HERE = "open this computer by its address";
constexpr std::string_view NOT_DISPLAY = "not from the display page";
constexpr std::string_view GATEWAY_DOWN = "Trelvane isn't answering on this computer right now";
constexpr size_t PIECE = 16 * 1024;  // one relayed piece of a body or a stream

// Filled in by serve() before the first session starts and only read afterwards, so it has no
// lock. The clock isn't owned and must outlive the sessions.
struct Shared {
  ForwardOptions opt;
  Clock* clock;
  tcp::endpoint target;
  std::string origin;  // the display page's own origin
};

// Both conversions only view the characters. A view of a header's value is dead once that header
// is erased or replaced, so values needed later are copied into strings.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bv(std::string_view s) { return {s.data(), s.size()}; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Hop-by-hop headers belong to one connection: those named in Connection and the fixed set.
void strip_hop_by_hop(http::fields& f) {
  // The names are copied out first, because erasing fields during the walk would break the
  // iteration. "Connection: close, X-Note" removes X-Note as well.
  std::vector<std::string> named;
  for (const auto& field : f) {
    if (field.name() != http::field::connection) continue;
    std::string_view v = sv(field.value());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view token = trim(v.substr(0, comma));
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& n : named) f.erase(bv(n));
  for (std::string_view n : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                             "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    f.erase(bv(n));
}

// One of the forwarder's own plain-text answers.
awaitable<bool> reply_text(beast::tcp_stream& s, http::status status, std::string_view text, unsigned version,
                           bool keep) {
  http::response<http::string_body> r{status, version};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::string(text) + "\n";
  r.keep_alive(keep);
  r.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(s, r, redirect_error(use_awaitable, ec));
  co_return !ec;
}

// Both ends of an upgraded connection, shared by the two directions of its copy.
struct Pipe {
  // Takes over both sockets and a share of held, so they last until the later of the two copies
  // has ended.
  Pipe(beast::tcp_stream a, beast::tcp_stream b, std::shared_ptr<Held> h)
      : client(std::move(a)), up(std::move(b)), held(std::move(h)) {}
  beast::tcp_stream client, up;
  std::shared_ptr<Held> held;
};

// Copies one way until either side closes, then closes both (which ends the other way).
awaitable<void> copy(std::shared_ptr<Pipe> pipe, bool to_up) {
  beast::tcp_stream& from = to_up ? pipe->client : pipe->up;
  beast::tcp_stream& to = to_up ? pipe->up : pipe->client;
  std::array<char, PIECE> b;
  for (;;) {
    beast::error_code ec;
    size_t n = co_await from.async_read_some(asio::buffer(b), redirect_error(use_awaitable, ec));
    // The end of a stream also arrives as an error, so a close on one side ends both directions.
    if (ec) break;
    co_await asio::async_write(to, asio::buffer(b.data(), n), redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  beast::error_code ignored;
  pipe->client.socket().shutdown(tcp::socket::shutdown_both, ignored);
  pipe->up.socket().shutdown(tcp::socket::shutdown_both, ignored);
  pipe->client.socket().close(ignored);
  pipe->up.socket().close(ignored);
}

// Relays a message whose header `parser` has read from `in` (body as it arrives) to `out`
// through `sr`. Sets `wrote` once bytes went out; false on any failure.
template <class Parser, class Serializer>
awaitable<bool> relay(beast::tcp_stream& in, beast::flat_buffer& buf, Parser& parser, beast::tcp_stream& out,
                      Serializer& sr, bool& wrote, bool& read_failed) {
  std::array<char, PIECE> piece;
  auto& body = parser.get().body();
  // At least one pass is made, so a message without a body still gets its head written.
  do {
    beast::error_code ec;
    if (!parser.is_done()) {
      body.data = piece.data();
      body.size = piece.size();
      co_await http::async_read(in, buf, parser, redirect_error(use_awaitable, ec));
      // need_buffer only says that the piece is full; the rest is read on the next pass.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        read_failed = true;
        co_return false;
      }
      // The parser leaves the unused space in size. A body of 20000 bytes takes two passes: 16384
      // - 0 = 16384 bytes, then 16384 - 12768 = 3616.
      body.size = piece.size() - body.size;
      body.data = piece.data();
      body.more = !parser.is_done();
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    co_await http::async_write(out, sr, redirect_error(use_awaitable, ec));
    // Here need_buffer means that the piece has been sent and the serializer wants the next one.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    wrote = true;
  } while (!parser.is_done() || !sr.is_done());
  co_return true;
}

// One request on the client's connection: false when the connection is to close.
awaitable<bool> forward(const Shared& sh, const std::shared_ptr<Held>& held, beast::tcp_stream& client,
                        beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p, bool websocket,
                        bool& upgraded) {
  auto& req = p.get();
  // These values depend on headers that are erased further down, so they are taken first.
  const unsigned version = req.version();
  const bool keep = req.keep_alive();
  const bool chunked = p.chunked();
  const bool body = chunked || (p.content_length() && *p.content_length() > 0);
  const std::string upgrade(websocket ? sv(req[http::field::upgrade]) : std::string_view());
  const bool expect = iequal(sv(req[http::field::expect]), "100-continue");

  auto ex = client.get_executor();
  beast::tcp_stream up(ex);
  beast::error_code ec;
  // Connecting comes before the 100 Continue below, so a client that waits for it gets the 502
  // without having sent its body.
  up.expires_after(sh.clock->real(10s));
  co_await up.async_connect(sh.target, redirect_error(use_awaitable, ec));
  if (ec) {
    co_await reply_text(client, http::status::bad_gateway, GATEWAY_DOWN, version, false);
    co_return false;
  }
  // Left armed, the 10 s deadline would also cut off a slow answer or a quiet WebSocket.
  up.expires_never();
  // Small writes (a head, a WebSocket frame) go out at once rather than after the peer's
  // delayed acknowledgement.
  up.socket().set_option(tcp::no_delay(true), ec);

  // The parser settled the framing of the body when it read the head, so changing the fields now
  // affects only what is written to the gateway.
  strip_hop_by_hop(req);
  for (std::string_view n : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-KVT-Via", "Expect"})
    req.erase(bv(n));
  // Set after the stripping, so a Connection header that names one of these can't remove it. The
  // client's own versions were erased above, which leaves the gateway with these values alone.
  req.set(http::field::host, bv(sh.opt.host));
  if (!held->source().empty()) req.set("X-Forwarded-For", bv(held->source()));
  req.set("X-Forwarded-Proto", "https");
  req.set("X-KVT-Via", "funnel");
  // Put back for a WebSocket only; a request for another kind of upgrade goes on as a plain
  // request.
  if (websocket) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, bv(upgrade));
  }
  // The body is sent on in chunks again, so the Transfer-Encoding header that was stripped has to
  // return.
  if (chunked) req.chunked(true);
  if (expect && body) {
    // The client waits for this before it sends the body that is relayed next.
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(CONTINUE.data(), CONTINUE.size()), redirect_error(use_awaitable, ec));
    if (ec) co_return false;
  }

  bool wrote = false, read_failed = false;
  {
    http::request_serializer<http::buffer_body> sr{req};
    if (!co_await relay(client, buf, p, up, sr, wrote, read_failed)) {
      // A failed read means that the client's side broke off, and it gets no answer; the 502 is
      // for a failed write to the gateway.
      if (!read_failed) co_await reply_text(client, http::status::bad_gateway, GATEWAY_DOWN, version, false);
      co_return false;
    }
  }

  beast::flat_buffer ubuf;
  std::optional<http::response_parser<http::buffer_body>> rp;
  for (;;) {
    // A parser reads one message, so each interim answer calls for a new one. ubuf is kept, as it
    // may already hold the start of the next head.
    rp.emplace();
    rp->header_limit(64 * 1024);
    // Beast's default body limit would stop a long download; relay() holds one piece at a time
    // whatever the length.
    rp->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may state a Content-Length with no body behind it, and without this the
    // parser would wait for one.
    if (req.method() == http::verb::head) rp->skip(true);
    co_await http::async_read_header(up, ubuf, *rp, redirect_error(use_awaitable, ec));
    if (ec) {
      co_await reply_text(client, http::status::bad_gateway, GATEWAY_DOWN, version, false);
      co_return false;
    }
    int code = rp->get().result_int();
    if (code / 100 != 1 || code == 101) break;  // an interim answer is dropped; the final one follows
  }
  auto& res = rp->get();

  if (res.result() == http::status::switching_protocols) {
    if (!websocket) co_return false;  // an upgrade nobody asked for
    // Copied before the stripping erases it; the client needs both Upgrade and Connection to
    // accept the switch.
    std::string answer_upgrade(sv(res[http::field::upgrade]));
    strip_hop_by_hop(res);
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::upgrade, bv(answer_upgrade));
    http::response_serializer<http::buffer_body> sr{res};
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    co_await http::async_write_header(client, sr, redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    // Bytes that came with either head belong to the stream.
    if (ubuf.size()) {
      co_await asio::async_write(client, ubuf.data(), redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    if (buf.size()) {
      co_await asio::async_write(up, buf.data(), redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      buf.consume(buf.size());
    }
    client.expires_never();
    // client is the session's own stream and is emptied by this move, so the result from here on
    // has to be false.
    auto pipe = std::make_shared<Pipe>(std::move(client), std::move(up), held);
    upgraded = true;
    // Both copies run on the connection's strand, so one can't close the sockets in the middle of
    // the other's step.
    asio::co_spawn(ex, copy(pipe, false), asio::detached);
    co_await copy(pipe, true);
    co_return false;
  }

  // An answer with neither a length nor chunks ends when the gateway closes, and the client can
  // learn of that end only by a close too, so its connection isn't reused. is_done() covers
  // answers without a body, such as a 204.
  const bool framed = rp->chunked() || rp->content_length() || rp->is_done();
  const bool out_chunked = rp->chunked();
  strip_hop_by_hop(res);
  if (out_chunked) res.chunked(true);
  const bool again = keep && framed;
  res.keep_alive(again);
  wrote = false;
  read_failed = false;
  http::response_serializer<http::buffer_body> sr{res};
  if (!co_await relay(up, ubuf, *rp, client, sr, wrote, read_failed)) {
    // Once part of the answer has gone out, a 502 would land in the middle of it, so the
    // connection is just closed.
    if (read_failed && !wrote) co_await reply_text(client, http::status::bad_gateway, GATEWAY_DOWN, version, false);
    co_return false;
  }
  co_return again;
}

// Reads requests off one admitted connection and answers each, until the connection is to close.
awaitable<void> session(std::shared_ptr<Shared> sh, std::shared_ptr<Held> held) {
  auto ex = co_await asio::this_coro::executor;
  beast::error_code ec;
  tcp::socket sock(ex);
  sock.assign(tcp::v4(), held->take(), ec);
  if (ec) co_return;
  sock.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream client(std::move(sock));
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    // The first request, and one whose bytes are already in buf, skip the idle wait and go
    // straight to the 10 s limit for a head.
    if (!first && buf.size() == 0) {
      // Idle between requests: the next one's first byte within 120 s.
      client.expires_after(sh->clock->real(120s));
      size_t n = co_await client.async_read_some(buf.prepare(4096), redirect_error(use_awaitable, ec));
      if (ec) co_return;
      buf.commit(n);
    }
    first = false;
    http::request_parser<http::buffer_body> p;
    p.header_limit(HEADER_LIMIT);
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    client.expires_after(sh->clock->real(10s));
    co_await http::async_read_header(client, buf, p, redirect_error(use_awaitable, ec));
    if (ec) {
      // 11 is Beast's notation for HTTP/1.1, used because the head couldn't be read. Time-outs and
      // dropped connections get no answer.
      if (ec == http::error::header_limit)
        co_await reply_text(client, http::status::request_header_fields_too_large, "request header too large", 11, false);
      else if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
        co_await reply_text(client, http::status::bad_request, "malformed request", 11, false);
      co_return;
    }
    client.expires_never();
    auto& req = p.get();
    const unsigned version = req.version();
    // One request read two ways (by its length and by its chunks, or by two lengths) is how a
    // request is smuggled past a proxy: refused, never forwarded.
    size_t lengths = req.count(http::field::content_length);
    // An encoding that doesn't end in "chunked" doesn't mark where the body stops, so the test
    // below refuses it too.
    bool encoded = req.count(http::field::transfer_encoding) > 0;
    if (lengths > 1 || (lengths && encoded) || (encoded && !p.chunked())) {
      co_await reply_text(client, http::status::bad_request, "ambiguous request length", version, false);
      co_return;
    }
    // Only a target that starts with a path is taken: "*" and a full URL are refused.
    if (req.count(http::field::host) > 1 || req.target().empty() || req.target().front() != '/') {
      co_await reply_text(client, http::status::bad_request, "malformed request", version, false);
      co_return;
    }
    const bool body = p.chunked() || (p.content_length() && *p.content_length() > 0);
    // opt.host must already be in the form that host_of returns, in lower case and without ":443"
    // or a final dot, or no request would match.
    if (host_of(sv(req[http::field::host])) != sh->opt.host) {
      co_await reply_text(client, http::status::misdirected_request, NOT_HERE, version, false);
      co_return;
    }
    std::string_view target = sv(req.target());
    // Answered without contacting the gateway, so a reply shows that the forwarder was reached,
    // whatever state the gateway is in. A query after the path is ignored.
    if (target.substr(0, target.find('?')) == ALIVE_PATH) {
      http::response<http::string_body> r{http::status::ok, version};
      r.set(http::field::content_type, "text/plain; charset=utf-8");
      r.set(http::field::cache_control, "no-store");
      r.body() = sh->opt.token;
      // A body it never read would be taken for the next request.
      bool keep = req.keep_alive() && !body;
      r.keep_alive(keep);
      r.prepare_payload();
      co_await http::async_write(client, r, redirect_error(use_awaitable, ec));
      if (ec || !keep) co_return;
      continue;
    }
    const bool websocket = iequal(sv(req[http::field::upgrade]), "websocket");
    // Browsers let a page open a WebSocket to another site and name the page's origin in this
    // header. The match is exact, and a missing Origin is refused as well.
    if (websocket && sv(req[http::field::origin]) != sh->origin) {
      co_await reply_text(client, http::status::forbidden, NOT_DISPLAY, version, false);
      co_return;
    }
    bool upgraded = false;
    if (!co_await forward(*sh, held, client, buf, p, websocket, upgraded)) co_return;
  }
}

// "host:port" (a name or an address) as the endpoint to connect to.
kvt::Result<tcp::endpoint> endpoint_of(const std::string& target) {
  // Splitting at the last colon keeps IPv6 whole: "[::1]:7272" gives "[::1]", whose brackets then
  // come off, and "7272".
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) return kvt::fail("not host:port: " + target);
  std::string h = target.substr(0, colon), port = target.substr(colon + 1);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  asio::io_context ioc;
  tcp::resolver r(ioc);
  beast::error_code ec;
  auto found = r.resolve(h, port, ec);
  if (ec || found.empty()) return kvt::fail("can't look up " + target + ": " + (ec ? ec.message() : "no address"));
  // The look-up is made once per serve(), so a name that later moves to another address isn't
  // followed.
  return found.begin()->endpoint();
}

}  // namespace

std::string host_of(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The port goes before the dot: "Name.:443" becomes "name." and then "name". Another port stays,
  // so it fails the comparison in session().
  if (h.size() >= 4 && h.ends_with(":443")) h.resize(h.size() - 4);
  if (h.ends_with('.')) h.pop_back();
  return h;
}

std::string serve(Listener& ln, const ForwardOptions& options) {
  auto sh = std::make_shared<Shared>();
  sh->opt = options;
  sh->clock = options.clock ? options.clock : &program_clock();
  sh->origin = "https://" + options.host;
  auto target = endpoint_of(options.target);
  // Checked before a thread is started; the listener is closed here because the accept loop won't
  // be reached.
  if (!target) {
    ln.close();
    return target.error().message();
  }
  sh->target = *target;
  int threads = options.threads;
  // hardware_concurrency() may return 0 when the count is unknown, which gives 1 thread; 16 cores
  // give 4.
  if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  asio::io_context ioc(threads);
  // Keeps run() from returning while there is no session to work on.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  Limited limited(ln);
  std::string why;
  for (;;) {
    auto held = limited.accept();
    if (!held) {
      why = held.error().message();
      break;
    }
    auto h = std::make_shared<Held>(std::move(*held));
    // The strand lets a session's steps move between the pool's threads without two of them
    // running at once.
    asio::co_spawn(asio::make_strand(ioc), session(sh, std::move(h)), asio::detached);
  }
  work.reset();
  // Open sessions aren't waited for. The joins must come before ioc goes out of scope, as the
  // threads run on it.
  ioc.stop();
  for (auto& t : pool) t.join();
  return why;
}

}  // namespace tunnel
