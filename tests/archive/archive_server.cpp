// The local archive server: one io_context on one thread, one asynchronous session per
// connection (plain TCP or TLS), answers built from the served folder and the path's rule.
#include "archive/archive_server.h"

#include "testing/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvt::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// HTTP header names ignore case, so "x-cache" matches "X-Cache". The sizes are compared first
// because std::equal is given no end for b and would read past it if a were longer.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a signed char gives for bytes
           // from 0x80 up, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Compresses the whole input with one Z_FINISH call into a buffer sized beforehand. Empty input
// still gives a complete gzip stream: header, empty block and trailer. Throws when zlib cannot
// start or does not reach the end of the stream.
std::string gzip(std::string_view in) {
  z_stream z{};
  // 15 + 16: the largest window with the gzip wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("archive server: deflateInit2 failed");
  // deflateBound takes the stream's own settings into account, so it has to follow deflateInit2.
  // The room it gives is what lets the single deflate call finish.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // The real length comes from z.total_out, and deflateEnd runs before the result is checked so
  // that zlib's state is freed on the throwing path too.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("archive server: deflate did not finish");
  return out;
}

// Gives none for a path that is missing, is a folder or cannot be opened; answer() turns that into
// the missing reply. The check follows symbolic links, so a linked file is served like a plain
// one.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file inserts no characters and sets the failbit on out, but str() still gives "", so
  // an empty file is told apart from a missing one.
  out << in.rdbuf();
  return std::move(out).str();
}

// No ".." or empty segment may climb out of the served folder.
bool safe_path(std::string_view p) {
  // A leading slash is refused because joining an absolute path to the root with operator/ would
  // drop the root.
  if (p.empty() || p.front() == '/') return false;
  std::size_t start = 0;
  // The loop also runs when start equals the size, so a trailing slash is seen as an empty last
  // segment: for "2023/" start becomes 5, the segment is "" and the path is refused.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// A session folder's ".json" file other than its index: "year/meeting/session/Topic.json".
bool session_keyframe(std::string_view p) {
  // "2025/M/S/TimingData.json" has three slashes and matches; "2025/Index.json" fails on its name,
  // and "TimingData.jsonStream" does not end in ".json".
  if (!p.ends_with(".json") || p.ends_with("/Index.json")) return false;
  return std::count(p.begin(), p.end(), '/') >= 3;
}

// What to send for one request.
struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, send() hands over to send_cut(). It counts bytes of the body as sent, so after
  // compression if the rule asks for gzip.
  std::optional<std::size_t> cut_after;
  std::chrono::milliseconds delay{0};
};

const char* const S3_DENIED =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct ArchiveServer::Impl {
  const ArchiveServerOptions options;
  // Stays empty without TLS; the server's destructor goes by that to decide whether there is a
  // folder to remove.
  std::filesystem::path temp_dir;
  std::filesystem::path ca_file;

  // Guarded by mutex: the rules and the request log.
  mutable std::mutex mutex;
  std::map<std::string, Rule> rules;
  std::vector<LoggedRequest> log;

  // Atomic rather than under the mutex: the sessions change these on the server's thread while
  // tests read them from their own.
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> connections{0};

  // Declared after everything the sessions touch: the io_context destroys pending sessions.
  std::optional<ssl::context> tls;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  explicit Impl(ArchiveServerOptions o) : options(std::move(o)) {}

  // Counts a request in and raises the maximum if needed. A failed exchange reloads seen, so the
  // loop ends once now is stored or a value at least as large is there. The maximum can change
  // underneath because reset_max_in_flight() stores to it from another thread.
  void enter() {
    int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --in_flight; }

  // Tries the exact path, then scans the keys ending in "*" for the longest matching prefix.
  // Returns a copy, because set_rule() or clear_rules() may change the map as soon as the lock is
  // released.
  std::optional<Rule> rule_for(const std::string& path) const {
    std::lock_guard lock(mutex);
    if (auto it = rules.find(path); it != rules.end()) return it->second;
    const Rule* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [key, rule] : rules) {
      if (key.empty() || key.back() != '*') continue;
      std::string_view prefix(key.data(), key.size() - 1);
      // The test on best is needed for the key "*": its prefix is empty, so a length of 0 would
      // never beat the starting best_len of 0.
      if (path.starts_with(prefix) && (!best || prefix.size() > best_len)) {
        best = &rule;
        best_len = prefix.size();
      }
    }
    if (best) return *best;
    return std::nullopt;
  }

  Reply missing() const {
    Reply r;
    if (options.missing_as_s3_403) {
      r.status = 403;
      r.headers = {{"Server", "AmazonS3"}, {"Content-Type", "application/xml"}};
      r.body = S3_DENIED;
    } else {
      r.status = 404;
      r.headers = {{"Content-Type", "text/plain"}};
      r.body = "no such file";
    }
    return r;
  }

  // Order matters here: the handler, then the "/static/" prefix, then the path's rule, then the
  // streams-only filter, and last the folder. A rule from the handler skips the rest, so a handler
  // can also answer targets outside "/static/".
  Reply answer(std::string_view target) const {
    if (options.handler) {
      if (auto rule = options.handler(target)) return from_rule(*rule);
    }
    // Rules and files are looked up without the query: "/static/2023/Index.json?x=1" becomes
    // "2023/Index.json". Without a "?", find gives npos and the whole target is kept.
    std::string_view path = target.substr(0, target.find('?'));
    constexpr std::string_view PREFIX = "/static/";
    if (!path.starts_with(PREFIX)) return missing();
    std::string archive_path(path.substr(PREFIX.size()));
    std::optional<Rule> given = rule_for(archive_path);
    // The test is whether a rule exists, not what it says, so even a default Rule{} set on a
    // keyframe makes it available again.
    if (!given && options.streams_only && session_keyframe(archive_path)) return missing();
    Rule rule = given.value_or(Rule{});
    Reply r;
    r.status = rule.status;
    r.delay = rule.delay;
    r.cut_after = rule.cut_after;
    if (rule.body) {
      r.body = *rule.body;
    } else if (rule.status != 200) {
      r.body = "status " + std::to_string(rule.status);
    } else {
      std::optional<std::string> file;
      // A path that fails safe_path never reaches the disk and is answered just like a file that
      // does not exist.
      if (safe_path(archive_path)) file = read_whole(options.root / archive_path);
      if (!file) {
        Reply m = missing();
        // A missing file still honours the rule's delay and extra headers, added after those of
        // the missing reply.
        m.delay = rule.delay;
        m.headers.insert(m.headers.end(), rule.headers.begin(), rule.headers.end());
        return m;
      }
      r.body = std::move(*file);
      r.headers.emplace_back("Content-Type",
                             archive_path.ends_with(".json") ? "application/json" : "application/octet-stream");
    }
    // Compression comes after the body is chosen, so it applies equally to a file, a replaced body
    // and a status text.
    if (rule.gzip) {
      r.body = gzip(r.body);
      r.headers.emplace_back("Content-Encoding", "gzip");
    }
    r.headers.insert(r.headers.end(), rule.headers.begin(), rule.headers.end());
    return r;
  }

  // A handler's rule as sent: its body, or a short text for a status other than 200.
  static Reply from_rule(const Rule& rule) {
    Reply r;
    r.status = rule.status;
    r.delay = rule.delay;
    r.cut_after = rule.cut_after;
    r.body = rule.body ? *rule.body : "status " + std::to_string(rule.status);
    if (rule.gzip) {
      r.body = gzip(r.body);
      r.headers.emplace_back("Content-Encoding", "gzip");
    }
    r.headers.insert(r.headers.end(), rule.headers.begin(), rule.headers.end());
    return r;
  }

  // Copies the request into the log. The entry is built before the lock is taken, so a test
  // reading the log waits only for the push.
  void record(const http::request<http::string_body>& req) {
    LoggedRequest entry;
    entry.method = std::string(req.method_string());
    entry.target = std::string(req.target());
    for (const auto& field : req) entry.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }

  void accept();
};

namespace {

// One connection's life: start() does any TLS handshake, read() and on_read() take a request,
// send() writes the answer and goes back to read() on keep-alive. Each pending operation holds a
// shared_ptr to the session, so the session is destroyed once no handler refers to it. Handlers
// run on the server's one thread, so the members need no lock.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(ArchiveServer::Impl& server, Stream stream)
      : server_(server), stream_(std::move(stream)), timer_(server.ioc), upstream_(server.ioc) {}

  // Covers a request that never got its answer, such as one still in its delay when the server
  // stops. done() clears counted_, so a request is not counted out twice.
  ~Session() {
    if (counted_) server_.leave();
  }

  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  void read() {
    // buffer_ is kept from one request to the next, since a read may already have taken in bytes
    // of the following one.
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close();
    // Logged before the branch to the hub, so the request that opens a tunnel is in the log
    // although it is never counted as in flight.
    server_.record(request_);
    if (server_.options.hub_port != 0 && request_.target().starts_with("/signalrcore")) return tunnel();
    server_.enter();
    counted_ = true;
    keep_alive_ = request_.keep_alive();
    head_ = request_.method() == http::verb::head;
    if (request_.method() != http::verb::get && !head_) {
      reply_ = Reply{};
      reply_.status = 405;
      reply_.body = "method not allowed";
    } else {
      reply_ = server_.answer(std::string_view(request_.target().data(), request_.target().size()));
    }
    if (reply_.delay.count() > 0) {
      // The wait is asynchronous, so a delayed answer holds up its own connection and no other.
      timer_.expires_after(reply_.delay);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->send();
      });
    } else {
      send();
    }
  }

  void send() {
    if (reply_.cut_after) return send_cut();
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(reply_.status));
    // insert() keeps repeated names, so two Set-Cookie headers go out as two lines; set() would
    // leave just the last.
    for (const auto& [k, v] : reply_.headers) response_.insert(k, v);
    response_.keep_alive(keep_alive_);
    // The length is taken before the body is moved out on the next line. For HEAD the length is
    // still announced while the body stays empty.
    response_.content_length(reply_.body.size());
    if (!head_) response_.body() = std::move(reply_.body);
    http::async_write(stream_, response_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->done();
      if (ec || !self->keep_alive_) return self->close();
      self->read();
    });
  }

  // The whole length announced, part of the body sent, then the connection closed.
  void send_cut() {
    // With a 5000-byte body, cut_after 1000 sends 1000 bytes under "Content-Length: 5000"; a
    // cut_after of 9000 is limited to the 5000 there are.
    std::size_t sent = std::min(*reply_.cut_after, reply_.body.size());
    auto status = http::int_to_status(static_cast<unsigned>(reply_.status));
    raw_ = "HTTP/1.1 " + std::to_string(reply_.status) + " " + std::string(http::obsolete_reason(status)) + "\r\n";
    for (const auto& [k, v] : reply_.headers) raw_ += k + ": " + v + "\r\n";
    raw_ += "Content-Length: " + std::to_string(reply_.body.size()) + "\r\nConnection: close\r\n\r\n";
    raw_.append(reply_.body, 0, sent);
    net::async_write(stream_, net::buffer(raw_), [self = this->shared_from_this()](beast::error_code, std::size_t) {
      self->done();
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

  // Passes the connection on to the hub: the request already read and whatever followed it,
  // then bytes both ways until either side closes. The hub logs and checks what it is sent.
  void tunnel() {
    std::ostringstream head;
    head << request_;
    up_bytes_ = std::move(head).str();
    // The read may have taken in more than the request; those bytes belong to the hub and must
    // follow the request before either pump starts.
    const auto rest = buffer_.cdata();
    up_bytes_.append(static_cast<const char*>(rest.data()), rest.size());
    buffer_.consume(buffer_.size());
    const tcp::endpoint hub(net::ip::make_address_v4("127.0.0.1"), server_.options.hub_port);
    upstream_.async_connect(hub, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      net::async_write(self->upstream_, net::buffer(self->up_bytes_),
                       [self](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->pump_up();
                         self->pump_down();
                       });
    });
  }

  // Client to hub; the client's end becomes the hub's end of input.
  void pump_up() {
    // The next read starts only after the write has finished, so up_ is never overwritten while it
    // is being sent.
    stream_.async_read_some(net::buffer(up_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) {
        beast::error_code ignored;
        // Only the sending side is shut, so the hub can still finish what it has to say through
        // pump_down().
        self->upstream_.shutdown(tcp::socket::shutdown_send, ignored);
        self->up_done_ = true;
        if (self->down_done_) self->finish_client();
        return;
      }
      net::async_write(self->upstream_, net::buffer(self->up_.data(), n), [self](beast::error_code ec, std::size_t) {
        if (!ec) return self->pump_up();
        beast::error_code ignored;
        self->upstream_.close(ignored);
      });
    });
  }

  // Hub to client; when the hub closes, so does the client's connection.
  void pump_down() {
    upstream_.async_read_some(net::buffer(down_), [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) {
        self->down_done_ = true;
        if (self->up_done_) return self->finish_client();
        // The client's read still pending is cancelled; its end then finishes the client.
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
        return;
      }
      net::async_write(self->stream_, net::buffer(self->down_.data(), n), [self](beast::error_code ec, std::size_t) {
        if (!ec) return self->pump_down();
        beast::error_code ignored;
        self->upstream_.close(ignored);
      });
    });
  }

  // Ends the client's connection: with TLS after a close_notify, so that a WebSocket client's
  // teardown sees a clean end rather than a truncated stream.
  void finish_client() {
    if (finished_) return;
    finished_ = true;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      // Limits the TLS shutdown to two seconds, so a client that never answers it cannot keep the
      // session alive.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    }
  }

  void done() {
    if (counted_) server_.leave();
    counted_ = false;
  }

  // Ends the sending side only; the socket itself is closed when the last handler lets go of the
  // session.
  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  ArchiveServer::Impl& server_;
  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  Reply reply_;
  std::string raw_;
  // The hub connection of a tunnelled session and its two transfer buffers.
  tcp::socket upstream_;
  std::string up_bytes_;
  std::array<char, 16384> up_{}, down_{};
  bool up_done_ = false, down_done_ = false, finished_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  bool counted_ = false;
};

}  // namespace

void ArchiveServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    ++connections;
    if (tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls))
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)))->start();
    }
    accept();
  });
}

ArchiveServer::ArchiveServer(ArchiveServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  if (s.options.tls) {
    TlsIdentity id = make_tls_identity("archive server");
    std::string dir = (std::filesystem::temp_directory_path() / "kvt-archive-server-XXXXXX").string();
    // mkdtemp replaces the X's in place, so dir holds the real name afterwards.
    if (!mkdtemp(dir.data())) throw std::runtime_error("archive server: cannot make a temp folder");
    s.temp_dir = dir;
    s.ca_file = s.temp_dir / "ca.pem";
    // The temporary stream is closed at the end of this statement, so the certificate is complete
    // on disk before the constructor returns.
    std::ofstream(s.ca_file, std::ios::binary) << id.cert_pem;
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(net::buffer(id.cert_pem));
    s.tls->use_private_key(net::buffer(id.key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(net::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(net::socket_base::max_listen_connections);
  s.port = s.acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when there is no work, and the
  // pending accept is that work.
  s.accept();
  s.thread = std::thread([&s] { s.ioc.run(); });
}

ArchiveServer::~ArchiveServer() {
  Impl& s = *impl_;
  // Pending sessions are destroyed with the io_context, which closes their sockets.
  s.ioc.stop();
  // The thread has to end before impl_ is destroyed, because its handlers use Impl's members.
  s.thread.join();
  std::error_code ignored;
  if (!s.temp_dir.empty()) std::filesystem::remove_all(s.temp_dir, ignored);
}

std::string ArchiveServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t ArchiveServer::port() const { return impl_->port; }

std::filesystem::path ArchiveServer::ca_file() const { return impl_->ca_file; }

void ArchiveServer::set_rule(std::string archive_path, Rule rule) {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.insert_or_assign(std::move(archive_path), std::move(rule));
}

void ArchiveServer::clear_rules() {
  std::lock_guard lock(impl_->mutex);
  impl_->rules.clear();
}

std::vector<LoggedRequest> ArchiveServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void ArchiveServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

int ArchiveServer::max_in_flight() const { return impl_->max_in_flight.load(); }

// Restarts from the requests now open rather than from 0, so one still being answered stays
// counted.
void ArchiveServer::reset_max_in_flight() { impl_->max_in_flight.store(impl_->in_flight.load()); }

int ArchiveServer::connections() const { return impl_->connections.load(); }

}  // namespace kvt::testing
