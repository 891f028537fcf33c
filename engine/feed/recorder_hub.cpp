// The hub connection: negotiate over the engine's HTTP client, then one WebSocket (TLS for wss)
// on Beast. Every socket operation is asynchronous and driven by run_for, so a read that times
// out leaves its read pending on a connection that stays usable, and connects and handshakes
// are bounded.
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>

#include "feed/archive.h"
#include "feed/recorder.h"
#include "net/http.h"
#include "numerics/py.h"
#include "numerics/pyjson.h"

namespace kvt::recorder {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

// Counts redirects followed, not attempts: open can make four attempts, and a redirect from the
// fourth is an error.
constexpr int MAX_REDIRECTS = 3;

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Trailing slashes are cut because negotiate and open append paths that begin with one.
std::string base_of(const ConnectOptions& o) {
  std::string b = o.base_url.empty() ? archive::feed_url() : o.base_url;
  while (b.ends_with('/')) b.pop_back();
  return b;
}
std::string ca_of(const ConnectOptions& o) { return o.ca_file.empty() ? env("KVT_CA_FILE") : o.ca_file; }

// ---- negotiate -----------------------------------------------------------------------------

// One negotiate request, no redirect followed; the URL never appears in errors (it carries a
// query).
Result<kvt::http::Answer> request(kvt::http::Request r, const ConnectOptions& o) {
  r.timeout = o.http_timeout;
  r.user_agent = "BestHTTP";
  // negotiate reads its cookie from the kept headers, so dropping this entry would leave the
  // cookie empty.
  r.keep = {"set-cookie"};
  r.ca_file = ca_of(o);
  // Only a failed exchange is an error here. HTTP error statuses come back as answers, and
  // negotiate judges them for the POST.
  auto a = kvt::http::exchange(r);
  if (!a) return std::unexpected(a.error().context("negotiate"));
  return a;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// ---- the WebSocket -------------------------------------------------------------------------

struct Url {
  bool tls = true;
  std::string host, port, target;
};

// "ws(s)://host[:port]/path?query"; none for anything else.
std::optional<Url> parse_url(std::string_view u) {
  Url r;
  if (u.starts_with("wss://")) {
    u.remove_prefix(6);
  } else if (u.starts_with("ws://")) {
    r.tls = false;
    u.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  size_t slash = u.find('/');
  std::string_view auth = u.substr(0, slash);
  r.target = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  size_t colon = auth.rfind(':');
  if (colon != std::string_view::npos) {
    r.host = auth.substr(0, colon);
    r.port = auth.substr(colon + 1);
  } else {
    r.host = auth;
    r.port = r.tls ? "443" : "80";
  }
  if (r.host.empty()) return std::nullopt;
  return r;
}

// Rejects control characters, among them the CR and LF that would end a header line, and DEL. Tab
// and bytes from 0x80 up pass.
bool bad_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

Error net_error(std::string_view what, const beast::error_code& ec) { return Error(std::string(what) + ": " + ec.message()); }

// One open connection over plain TCP or TLS, as Next decides. Its io_context runs only inside
// read_within, send and the destructor, so handlers run on the caller's thread and nothing moves
// between calls. The handler of a pending read holds this, so the object must stay at its address.
template <class Next>
class Socket final : public Connection {
 public:
  using Ws = websocket::stream<Next>;

  Socket(std::unique_ptr<net::io_context> ioc, std::unique_ptr<ssl::context> ctx, std::unique_ptr<Ws> ws,
         milliseconds timeout, std::size_t max_message)
      : ioc_(std::move(ioc)), ctx_(std::move(ctx)), ws_(std::move(ws)), timeout_(timeout), max_message_(max_message) {}
  ~Socket() override {
    // Dropped without a closing handshake.
    beast::error_code ec;
    // Closing aborts a pending read, and the poll below lets its handler run while buffer_ and the
    // flags it touches still exist.
    beast::get_lowest_layer(*ws_).socket().close(ec);
    ioc_->restart();
    ioc_->poll();
  }

  Result<std::vector<json::Value>> read() override { return read_within(timeout_, false); }

  // The first read after the handshake record: silence fails it.
  Result<std::vector<json::Value>> read_within(milliseconds limit, bool silence_fails) {
    // A read that outlived an earlier timeout is still filling buffer_, so a new one starts, and
    // the buffer is cleared, only when none is pending. The read may also have finished while send
    // was running the context; done_ is then already set and its result is taken up below.
    if (!pending_) {
      pending_ = true;
      done_ = false;
      buffer_.clear();
      ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        done_ = true;
        ec_ = ec;
      });
    }
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this restart.
    ioc_->restart();
    ioc_->run_for(limit);
    if (!done_) {
      if (silence_fails) return fail("no answer from the hub within " + std::to_string(limit.count() / 1000) + "s");
      // A quiet interval is no failure: the caller gets an empty vector, and the read stays
      // pending for the next call.
      return std::vector<json::Value>{};
    }
    // Cleared before the error checks, so the next call starts a fresh read whatever this one
    // brought.
    pending_ = false;
    // A close by the other end becomes a Live error; the other read failures below do not.
    if (ec_ == websocket::error::closed) return std::unexpected(live_error("connection closed"));
    if (ec_ == websocket::error::message_too_big)
      return fail("WebSocket message longer than " + std::to_string(max_message_) + " bytes");
    if (ec_) return std::unexpected(net_error("WebSocket read", ec_));
    // A binary message is dropped and looks to the caller like an interval without records.
    if (!ws_->got_text()) return std::vector<json::Value>{};
    const auto data = buffer_.cdata();
    return frames(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }

  // Blocks until the message is written or timeout_ has passed. After a timeout the socket is
  // closed, so the connection cannot be used again.
  Result<void> send(const json::Value& record) override {
    const std::string text = frame(record);
    // The write handler refers to these locals and the write reads from text, so the function must
    // not return while the write is outstanding.
    bool done = false;
    beast::error_code result;
    ws_->text(true);
    ws_->async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) {
      done = true;
      result = ec;
    });
    ioc_->restart();
    // Handlers run one at a time because a pending read's handler may come first, and because that
    // read would keep run_for busy for the whole timeout after the write was done.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!done && std::chrono::steady_clock::now() < deadline) ioc_->run_one_until(deadline);
    if (!done) {
      beast::error_code ec;
      // Closing aborts the write, and the short run after it lets the handler finish while the
      // locals it refers to are alive.
      beast::get_lowest_layer(*ws_).socket().close(ec);
      ioc_->restart();
      ioc_->run_for(milliseconds(100));
      return fail("WebSocket write: timed out");
    }
    if (result) return std::unexpected(net_error("WebSocket write", result));
    return {};
  }

 private:
  // The order matters: members are destroyed in reverse, so the stream goes before the TLS context
  // and the io_context it was built on.
  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<ssl::context> ctx_;
  std::unique_ptr<Ws> ws_;
  milliseconds timeout_;
  std::size_t max_message_;
  beast::flat_buffer buffer_;
  // pending_ means a read was started and its result not yet taken; done_ means its handler has
  // run. Both are true when a read finished between two calls of read_within.
  bool pending_ = false, done_ = false;
  beast::error_code ec_;
};

// Runs one asynchronous step to completion or the deadline; at the deadline the socket is closed.
template <class Stream, class Start>
beast::error_code step(net::io_context& ioc, Stream& lowest, milliseconds limit, Start start) {
  bool done = false;
  beast::error_code result;
  // The extra parameter pack lets one handler serve all steps: async_connect also passes the
  // endpoint it reached, the handshakes pass only the error.
  start([&](beast::error_code ec, auto&&...) {
    done = true;
    result = ec;
  });
  ioc.restart();
  ioc.run_for(limit);
  if (!done) {
    beast::error_code ec;
    // As in send, the aborted operation gets a short run to call its handler before done and
    // result go out of scope. The answer is timed_out whatever that handler reports.
    lowest.socket().close(ec);
    ioc.restart();
    ioc.run_for(milliseconds(200));
    return net::error::timed_out;
  }
  return result;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// connect_once fills exactly one of the two members.
struct Attempt {
  std::unique_ptr<Connection> connection;
  std::optional<std::string> redirect;  // a Location to follow
};

template <class Next>
Result<Attempt> connect_once(const Url& url, const Headers& headers, const ConnectOptions& o) {
  // Held by pointer so that the address the stream refers to stays the same when ownership moves
  // into the Socket.
  auto ioc = std::make_unique<net::io_context>();
  std::unique_ptr<ssl::context> ctx;
  std::unique_ptr<websocket::stream<Next>> ws;
  if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
    ws = std::make_unique<websocket::stream<Next>>(*ioc);
  } else {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    const std::string ca = ca_of(o);
    if (!ca.empty()) {
      // Adds to the system's default roots set above instead of replacing them.
      ctx->load_verify_file(ca, ec);
      if (ec) return std::unexpected(net_error("TLS trust root", ec));
    }
    ctx->set_verify_mode(ssl::verify_peer);
    ws = std::make_unique<websocket::stream<Next>>(*ioc, *ctx);
    auto& tls = ws->next_layer();
    // Sends the host name in the TLS hello, from which a server with several sites picks its
    // certificate. It must be set before the handshake.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
      return fail("TLS: cannot set the server name");
    // verify_peer alone checks the certificate chain; this also requires the certificate to be
    // issued for url.host.
    tls.set_verify_callback(ssl::host_name_verification(url.host));
  }
  auto& lowest = beast::get_lowest_layer(*ws);
  // Each step below gets this limit for itself, so connect, TLS and upgrade together may take up
  // to three times as long.
  const milliseconds limit = o.http_timeout;

  tcp::resolver resolver(*ioc);
  beast::error_code ec;
  auto endpoints = resolver.resolve(url.host, url.port, ec);
  if (ec) return std::unexpected(net_error("resolving " + url.host, ec));
  ec = step(*ioc, lowest, limit, [&](auto h) { lowest.async_connect(endpoints, h); });
  if (ec) return std::unexpected(net_error("connecting to " + url.host, ec));
  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    ec = step(*ioc, lowest, limit, [&](auto h) { ws->next_layer().async_handshake(ssl::stream_base::client, h); });
    if (ec) return std::unexpected(net_error("TLS handshake", ec));
  }
  // A longer message makes the read end with message_too_big, which read_within turns into its own
  // error text.
  ws->read_message_max(o.max_message);
  ws->write_buffer_bytes(131072);
  // Keeps each message in a single frame instead of splitting it at the write buffer's size.
  ws->auto_fragment(false);
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  // The port is added only when it is not the scheme's default: wss on 8443 gives "h:8443", on 443
  // just "h".
  std::string host = url.host;
  if ((url.tls && url.port != "443") || (!url.tls && url.port != "80")) host += ":" + url.port;
  ec = step(*ioc, lowest, limit, [&](auto h) { ws->async_handshake(res, host, url.target, h); });
  // Tested before the general error because here res holds the server's HTTP answer. A 3xx with a
  // Location is handed to the caller to follow; one without is reported as declined.
  if (ec == websocket::error::upgrade_declined) {
    const int status = static_cast<int>(res.result_int());
    if (status >= 300 && status < 400 && res.count(http::field::location))
      return Attempt{nullptr, std::string(res[http::field::location])};
    return fail("WebSocket upgrade declined with HTTP " + std::to_string(status));
  }
  if (ec) return std::unexpected(net_error("WebSocket handshake", ec));
  return Attempt{std::make_unique<Socket<Next>>(std::move(ioc), std::move(ctx), std::move(ws), o.read_timeout, o.max_message), {}};
}

// Resolves a redirect against the current URL: same host only, never from wss down to ws.
Result<Url> follow(const Url& from, const std::string& location) {
  // A bare path keeps the scheme, host and port of the current URL.
  if (location.starts_with("/")) {
    Url next = from;
    next.target = location;
    return next;
  }
  std::string loc = location;
  if (loc.starts_with("https://")) loc = "wss://" + loc.substr(8);
  if (loc.starts_with("http://")) loc = "ws://" + loc.substr(7);
  auto next = parse_url(loc);
  if (!next) return fail("WebSocket redirect to an unusable location");
  // Every attempt sends the bearer token and the cookie, so another host would receive them. The
  // port may differ.
  if (next->host != from.host) return fail("WebSocket redirect to another host refused");
  // Over ws the same headers would travel unencrypted.
  if (from.tls && !next->tls) return fail("WebSocket redirect from wss to ws refused");
  return *next;
}

}  // namespace

// Makes two requests: OPTIONS only to collect the AWSALBCORS cookie, then POST with the token for
// the connection token. Without that cookie the POST still goes out, with an empty value.
Result<Negotiated> negotiate(std::string_view token, const ConnectOptions& options) {
  // The token goes into headers of the negotiate too: a line break would add a header there.
  if (bad_header_value(token)) return fail("invalid header value for Authorization");
  const std::string url = base_of(options) + "/signalrcore/negotiate";
  auto pre = request(kvt::http::Request{.url = url, .method = "OPTIONS"}, options);
  if (!pre) return std::unexpected(pre.error());
  std::string cookie;
  for (const auto& [name, value] : pre->kept) {
    std::string_view v(value);
    // Drops the cookie's attributes: "AWSALBCORS=abc; Path=/" leaves "AWSALBCORS=abc", and the 11
    // characters of the name and equals sign are cut below.
    std::string first = trim(v.substr(0, v.find(';')));
    if (first.starts_with("AWSALBCORS=")) {
      cookie = first.substr(11);
      break;
    }
  }
  auto post = request(kvt::http::Request{.url = url + "?negotiateVersion=1",
                                    .headers = {"Authorization: Bearer " + std::string(token), "Cookie: AWSALBCORS=" + cookie},
                                    .post = ""},
                      options);
  if (!post) return std::unexpected(post.error());
  // Must come before the general test for 400 and above, which would otherwise take these two and
  // lose the Live kind.
  if (post->status == 401 || post->status == 403)
    return std::unexpected(live_error("Negotiate refused (" + std::to_string(post->status) +
                                      "): token rejected or network blocked."));
  if (post->status >= 400) return fail("negotiate: HTTP " + std::to_string(post->status));
  auto body = json::parse(post->body);
  if (!body) return std::unexpected(body.error().context("negotiate"));
  const json::Value* t = body->is_obj() ? body->find("connectionToken") : nullptr;
  // The fallback applies only when connectionToken is absent; one that is present but empty or not
  // a string fails below.
  if (!t && body->is_obj()) t = body->find("connectionId");
  if (!t || !t->is_str() || t->as_str().empty()) return fail("negotiate: no connection token");
  return Negotiated{t->as_str(), cookie};
}

// The order is fixed: token, negotiate, upgrade, handshake record, its answer, then the
// subscription. Any error on the way destroys conn, which closes the socket.
Result<std::unique_ptr<Connection>> open(const TokenSource& token_source, const std::vector<std::string>& topics,
                                         const ConnectOptions& options) {
  auto token = token_source();
  if (!token) return std::unexpected(token.error());
  auto neg = negotiate(*token, options);
  if (!neg) return std::unexpected(neg.error());

  std::string base = base_of(options);
  std::string ws_base;
  if (base.starts_with("https://"))
    ws_base = "wss://" + base.substr(8);
  else if (base.starts_with("http://"))
    ws_base = "ws://" + base.substr(7);
  else
    return fail("the feed URL must start with https:// or http://");
  // The token goes into a query string, where a raw "+" or "&" would change its meaning.
  auto url = parse_url(ws_base + "/signalrcore?id=" + urlencode(neg->connection_token));
  if (!url) return fail("the feed URL has no host");

  const Headers headers{{"Authorization", "Bearer " + *token},
                        {"Cookie", "AWSALBCORS=" + neg->cookie},
                        {"User-Agent", "BestHTTP"}};
  // Covers the cookie as well, which came from the server's answer and was not checked in
  // negotiate.
  for (const auto& [k, v] : headers)
    if (bad_header_value(v)) return fail("invalid header value for " + k);

  std::unique_ptr<Connection> conn;
  for (int redirects = 0;; ++redirects) {
    // The stream type is chosen anew each round, since a redirect may lead from ws to wss.
    auto attempt = url->tls ? connect_once<beast::ssl_stream<beast::tcp_stream>>(*url, headers, options)
                            : connect_once<beast::tcp_stream>(*url, headers, options);
    if (!attempt) return std::unexpected(attempt.error());
    if (attempt->connection) {
      conn = std::move(attempt->connection);
      break;
    }
    if (redirects == MAX_REDIRECTS) return fail("WebSocket upgrade: too many redirects");
    auto next = follow(*url, *attempt->redirect);
    if (!next) return std::unexpected(next.error());
    url = *next;
  }

  if (auto s = conn->send(handshake_record()); !s) return std::unexpected(s.error());
  Result<std::vector<json::Value>> reply = std::vector<json::Value>{};
  // read_within is not part of Connection, so the concrete type is recovered here. connect_once
  // builds only these two, which makes the static_cast in the other branch valid.
  if (auto* tls = dynamic_cast<Socket<beast::ssl_stream<beast::tcp_stream>>*>(conn.get()))
    reply = tls->read_within(options.read_timeout, true);
  else
    reply = static_cast<Socket<beast::tcp_stream>*>(conn.get())->read_within(options.read_timeout, true);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->empty()) {
    const json::Value& first = reply->front();
    // An answer without a truthy error, such as an empty object, accepts the handshake.
    if (const json::Value* e = first.is_obj() ? first.find("error") : nullptr; e && py::truthy(*e))
      return std::unexpected(live_error("Handshake error: " + py::str_of(*e)));
  }
  // The answer to the subscription is not awaited here; it arrives through a later read, and
  // classify turns it into a Snapshot or an error.
  if (auto s = conn->send(subscribe_record(topics)); !s) return std::unexpected(s.error());
  return conn;
}

}  // namespace kvt::recorder
