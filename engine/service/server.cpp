// The WebSocket transport, the only place Beast is used. Each connection thread owns its
// io_context and stream: one read is always outstanding (unless too much output waits), a
// completed request is answered on this thread before the next is read, its reply goes into
// the send queue ahead of whatever notifications are waiting, and the queue is drained with
// chained writes, so the thread is the socket's only writer. Other threads reach a connection
// only through its Mailbox, whose wake-up posts into the io_context: an idle connection sleeps.
// A new socket first waits at the accept thread's gate (one descriptor, no thread) until its
// request head arrives; only a head with the right token gets an event loop and a thread, both
// made on the accept thread before the thread starts, so running out of descriptors closes that
// connection instead of ending the process.
#include "service/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/auth.h"
#include "displays/http.h"
#include "displays/sockets.h"
#include "numerics/utf8_lossy.h"
#include "service/outbox.h"

namespace kvt::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A message or frame may be this long at most.
constexpr size_t MAX_MESSAGE_BYTES = size_t{16} << 20;
// The writer fills this much before it writes.
constexpr size_t WRITE_BUFFER_BYTES = size_t{128} << 10;
// An opening handshake that takes longer than this is dropped.
constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(10);
// While this much output is unsent the connection stops reading requests, so a client that
// sends without reading cannot grow the server's memory without bound.
constexpr size_t BACKLOG_LIMIT_BYTES = size_t{64} << 20;
// How long a connection with nothing to do sleeps before it looks at its state again.
constexpr auto IDLE_SLICE = std::chrono::seconds(30);
// A run still going when its client leaves gets this long to stop.
constexpr auto RUN_JOIN_LIMIT = std::chrono::seconds(10);
// An accept that fails for want of descriptors or memory is retried after this pause.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);
// A shortage of descriptors that lasts this long is no passing burst: the waiting connections
// are then taken and closed, so their clients hear at once instead of hanging in the queue.
constexpr auto SHED_AFTER = std::chrono::seconds(2);
// How often a display connection looks at its deadlines: the first message's, the silence,
// a write that doesn't finish and an acknowledgement window that may have reopened.
constexpr auto DISPLAY_TICK = std::chrono::milliseconds(100);
// A display's close frame gets this long before the socket is simply shut.
constexpr auto CLOSE_LIMIT = std::chrono::seconds(1);
// A request head longer than this is no client's: the connection is closed.
constexpr size_t MAX_HEAD_BYTES = 16 * 1024;
// At most this share of the descriptor limit waits at the gate (one descriptor each); when the
// gate is full the connection that has waited longest makes room for the newest.
constexpr rlim_t GATE_SHARE = 4;
constexpr std::string_view NOT_DISPLAY_PAGE = "not from the display page\n";
// Body of the refusal of a wrong token (35 bytes; the ellipsis is one character).
constexpr std::string_view REFUSAL = "a token is required: url?token=\xE2\x80\xA6\n";

// Trouble that may strike every connection (out of descriptors, memory or threads) is told on
// stderr once per kind, then at most once a minute with the count since, so a flood of
// connections cannot flood the log. Shared by the accept thread and the connection threads.
class Trouble {
 public:
  enum class Kind { Accept, Setup, Thread, Failure, Gate };

  void report(Kind kind, std::string_view what) {
    std::lock_guard lock(mu_);
    Seen& s = seen_[static_cast<size_t>(kind)];
    const auto now = std::chrono::steady_clock::now();
    if (s.told && now - s.last < REPEAT) {
      ++s.unsaid;
      return;
    }
    std::string line = "[serve] " + std::string(what);
    if (s.unsaid > 0) line += " (" + std::to_string(s.unsaid) + " more since the last such line)";
    std::cerr << line << "\n" << std::flush;
    s = Seen{true, now, 0};
  }

 private:
  static constexpr auto REPEAT = std::chrono::minutes(1);
  struct Seen {
    bool told = false;
    std::chrono::steady_clock::time_point last;
    uint64_t unsaid = 0;
  };
  std::mutex mu_;
  Seen seen_[5];  // by Kind, guarded by mu_
};

class Connection {
 public:
  // Everything the connection needs before its thread starts: its event loop (epoll, its
  // wake-up and timer descriptors) and the socket registered with it. Fails, with `fd` closed,
  // when the process is out of descriptors or memory.
  // `head`: the bytes the gate read already (the request head that carried the token).
  static Result<std::unique_ptr<Connection>> open(std::shared_ptr<Service> service, int fd, std::string token,
                                                  std::shared_ptr<Trouble> trouble, std::string head = {}) {
    std::unique_ptr<Connection> c;
    try {
      c.reset(new Connection(std::move(service), std::move(token), std::move(trouble)));
      c->head_ = std::move(head);
    } catch (const std::exception& e) {
      ::close(fd);
      return fail(e.what());
    }
    error_code ec;
    beast::get_lowest_layer(c->ws_).socket().assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(ec.message());
    }
    return c;
  }

  // A display socket on its own copy of the gateway's descriptor.
  static Result<std::unique_ptr<Connection>> open_display(std::shared_ptr<Service> service, int fd, bool is_public,
                                                          displays::Admission::Ticket& ticket,
                                                          std::shared_ptr<Trouble> trouble) {
    int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) return fail(std::string("can't copy the display socket: ") + std::strerror(errno));
    auto c = open(std::move(service), mine, std::string(), std::move(trouble));
    if (!c) return c;
    (*c)->display_ = Display{is_public, &ticket};
    return c;
  }

  // Serves the client until it goes; an exception (memory, threads) ends the connection
  // after its clean-up, never the process.
  void run() noexcept {
    try {
      if (display_) {
        if (display_handshake()) {
          if (display_first()) {
            registered_ = true;
            serve();
          } else {
            close_display();
          }
        }
      } else if (handshake()) {
        registered_ = true;
        serve();
      }
    } catch (const std::exception& e) {
      trouble_->report(Trouble::Kind::Failure, std::string("a connection failed and was closed: ") + e.what());
    }
    try {
      if (registered_) clean_up();
    } catch (const std::exception& e) {
      trouble_->report(Trouble::Kind::Failure, std::string("a connection failed and was closed: ") + e.what());
    }
    error_code ec;
    tick_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Let the cancelled operations finish while this object is still alive.
    try {
      ioc_.restart();
      ioc_.run_for(std::chrono::milliseconds(200));
    } catch (const std::exception&) {
      // Only handlers of this connection run here, and it is over.
    }
  }

 private:
  Connection(std::shared_ptr<Service> service, std::string token, std::shared_ptr<Trouble> trouble)
      : service_(std::move(service)), token_(std::move(token)), trouble_(std::move(trouble)), ws_(ioc_) {}

  // Runs the io_context until the operation started by `start` completes.
  template <class Start>
  error_code wait(Start start) {
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    ioc_.restart();
    while (!done && ioc_.run_one() > 0) {
    }
    return result;
  }

  bool handshake() {
    auto& tcp_stream = beast::get_lowest_layer(ws_);
    tcp_stream.expires_after(HANDSHAKE_LIMIT);
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(head_.size()), asio::buffer(head_)));
    head_.clear();
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    if (wait([&](auto h) { http::async_read(tcp_stream, buffer, parser, std::move(h)); })) return false;
    http::request<http::string_body> req = parser.release();
    if (websocket::is_upgrade(req) && !same_token(presented_token(std::string_view(req.target().data(), req.target().size())), token_)) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(false);
      res.body() = std::string(REFUSAL);
      res.prepare_payload();
      (void)wait([&](auto h) { http::async_write(tcp_stream, res, std::move(h)); });
      return false;
    }
    ws_.set_option(websocket::stream_base::timeout{HANDSHAKE_LIMIT, websocket::stream_base::none(), false});
    ws_.read_message_max(MAX_MESSAGE_BYTES);
    ws_.write_buffer_bytes(WRITE_BUFFER_BYTES);
    ws_.auto_fragment(false);
    // A request that is no upgrade gets the library's 400 answer here and fails.
    if (wait([&](auto h) { ws_.async_accept(req, std::move(h)); })) return false;
    tcp_stream.expires_never();
    return true;
  }

  // Runs the io_context until the operation started by `start` completes, cancelling it when
  // `expired` says so at one of the display ticks.
  template <class Start, class Expired>
  error_code wait_until(Start start, Expired expired) {
    bool done = false, ticking = true;
    error_code result;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    asio::steady_timer timer(ioc_);
    std::function<void()> arm = [&] {
      timer.expires_after(DISPLAY_TICK);
      timer.async_wait([&](error_code ec) {
        if (ec || done) {
          ticking = false;
          return;
        }
        if (expired()) {
          ticking = false;
          beast::get_lowest_layer(ws_).socket().cancel(ec);
          return;
        }
        arm();
      });
    };
    arm();
    ioc_.restart();
    while (!done && ioc_.run_one() > 0) {
    }
    timer.cancel();
    while (ticking && ioc_.run_one() > 0) {
    }
    return result;
  }

  // The display's upgrade: its Host and Origin must name the display page, or it gets 403.
  bool display_handshake() {
    auto& tcp_stream = beast::get_lowest_layer(ws_);
    tcp_stream.expires_after(HANDSHAKE_LIMIT);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(displays::HEAD_LIMIT));
    parser.body_limit(0);
    if (wait([&](auto h) { http::async_read(tcp_stream, buffer, parser, std::move(h)); })) return false;
    http::request<http::string_body> req = parser.release();
    auto host_at = req.find(http::field::host);
    std::string host;
    if (host_at != req.end()) {
      std::string value(host_at->value());
      host = displays::header_text(&value);
    }
    std::optional<std::string> origin;
    if (auto at = req.find(http::field::origin); at != req.end()) origin = std::string(at->value());
    if (!displays::origin_ok(host, origin ? &*origin : nullptr, display_->is_public)) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(false);
      res.body() = std::string(NOT_DISPLAY_PAGE);
      res.prepare_payload();
      (void)wait([&](auto h) { http::async_write(tcp_stream, res, std::move(h)); });
      return false;
    }
    ws_.set_option(websocket::stream_base::timeout{HANDSHAKE_LIMIT, websocket::stream_base::none(), false});
    ws_.read_message_max(displays::MESSAGE_LIMIT);
    ws_.write_buffer_bytes(WRITE_BUFFER_BYTES);
    ws_.auto_fragment(false);
    // The first message's time starts before the device can know the socket is open.
    first_deadline_ = service_->mono() + (display_->is_public ? displays::FIRST_MESSAGE_PUBLIC
                                                              : displays::FIRST_MESSAGE_LOCAL);
    if (wait([&](auto h) { ws_.async_accept(req, std::move(h)); })) return false;
    tcp_stream.expires_never();
    return true;
  }

  // The first message, within 10 s through the tunnel or 30 s locally: pairing, a link or a
  // sign-in. Other messages than text are passed over; true once a device is signed in.
  bool display_first() {
    const auto deadline = first_deadline_;
    for (;;) {
      if (service_->mono() >= deadline) return false;
      error_code ec = wait_until([&](auto h) { ws_.async_read(read_buffer_, std::move(h)); },
                                 [&] { return service_->mono() >= deadline; });
      if (ec) return false;
      bool text = ws_.got_text();
      std::string message = beast::buffers_to_string(read_buffer_.data());
      read_buffer_.consume(read_buffer_.size());
      if (!text) continue;
      Hello hello = service_->display_hello(message, display_->is_public);
      if (!hello.reply) return false;
      ws_.text(true);
      if (wait_until([&](auto h) { ws_.async_write(asio::buffer(*hello.reply), std::move(h)); },
                     [&, started = std::chrono::steady_clock::now()] {
                       return std::chrono::steady_clock::now() - started > displays::WRITE_LIMIT;
                     }))
        return false;
      if (!hello.device) return false;
      device_ = std::move(hello.device);
      return true;
    }
  }

  // A close frame, given a second at most.
  void close_display() {
    (void)wait_until([&](auto h) { ws_.async_close(websocket::close_code::none, std::move(h)); },
                     [started = std::chrono::steady_clock::now()] {
                       return std::chrono::steady_clock::now() - started > CLOSE_LIMIT;
                     });
  }

  // The display's deadlines, looked at every tick while the connection runs.
  void arm_tick() {
    tick_.expires_after(DISPLAY_TICK);
    tick_.async_wait([this](error_code ec) {
      if (ec || done_) return;
      if (writing_ && std::chrono::steady_clock::now() - write_started_ > displays::WRITE_LIMIT) {
        // A device that stops reading would hold the thread and its queue for ever.
        done_ = true;
        beast::get_lowest_layer(ws_).socket().cancel(ec);
        return;
      }
      if (!closing_ && service_->mono() - last_heard_ > displays::SILENCE_LIMIT) closing_ = true;
      flush();
      arm_tick();
    });
  }

  void serve() {
    mailbox_ = std::make_shared<Mailbox>();
    events_ = std::make_shared<Events>();
    id_ = service_->next_client.fetch_add(1);
    mailbox_->set_wake([this] { asio::post(ioc_, [this] { on_wake(); }); });
    call_ = [this](std::string_view method, const json::Object& params) {
      return service_->call_as(id_, device_, method, params, *events_);
    };
    if (display_) outbox_.emplace();
    {
      std::lock_guard lock(service_->clients_mu);
      service_->clients.push_back(std::make_shared<Client>(id_, mailbox_, events_, device_));
    }
    ioc_.restart();
    if (display_) {
      display_->ticket->signed_in();
      service_->tell_desktop("displays", service_->displays_status());
      last_heard_ = service_->mono();
      arm_tick();
    }
    read_next();
    // Every handler that ends the connection sets done_, so the slice only bounds how long a
    // quiet connection sleeps between looks; it costs one wake-up per slice.
    while (!done_) ioc_.run_one_for(IDLE_SLICE);
  }

  void clean_up() {
    if (mailbox_) mailbox_->close_receiver();
    {
      std::lock_guard lock(service_->clients_mu);
      std::erase_if(service_->clients, [&](const auto& c) { return c->id == id_; });
    }
    if (device_) {
      service_->display_gone(*device_);
      return;
    }
    bool was_owner = false;
    {
      std::lock_guard lock(service_->playhead_mu);
      if (service_->playhead == id_) {
        service_->playhead.reset();
        was_owner = true;
      }
    }
    if (was_owner) service_->playhead_push();
    std::shared_ptr<LiveRun> run;
    {
      std::lock_guard lock(service_->runs_mu);
      if (auto it = service_->runs.find(id_); it != service_->runs.end()) {
        run = std::move(it->second);
        service_->runs.erase(it);
      }
    }
    if (run && run->is_running()) {
      run->request_stop();
      run->join(RUN_JOIN_LIMIT);
    }
  }

  void read_next() {
    if (done_ || reading_ || closing_ || unsent_bytes_ >= BACKLOG_LIMIT_BYTES) return;
    reading_ = true;
    ws_.async_read(read_buffer_, [this](error_code ec, size_t) { on_read(ec); });
  }

  void on_read(error_code ec) {
    reading_ = false;
    if (ec) {
      done_ = true;  // closed by the peer, too long, not masked, broken UTF-8 …: the end
      return;
    }
    std::string text = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    if (!ws_.got_text()) text = utf8::lossy(text);
    if (display_) {
      last_heard_ = service_->mono();
      if (auto n = displays::ack_of(text)) {
        outbox_->ack(*n);
        flush();
        read_next();
        return;
      }
    }
    if (auto reply = respond(text, call_)) send(std::make_shared<const std::string>(std::move(*reply)));
    take_notifications();
    flush();
    read_next();
  }

  // While a write is in flight the queue is left alone: it stays marked as woken, so further
  // pushes post nothing, and the write's completion takes the whole batch.
  void on_wake() {
    if (done_ || writing_) return;
    take_and_flush();
  }

  void take_and_flush() {
    take_notifications();
    if (mailbox_->senders_gone()) closing_ = true;
    flush();
  }

  // A display's notifications wait in its outbox, which decides what goes next; a desktop's
  // go out in order.
  void take_notifications() {
    for (auto& t : mailbox_->take()) {
      if (outbox_) outbox_->push(std::move(t));
      else send(std::move(t));
    }
  }

  void send(Text text) {
    unsent_bytes_ += text->size();
    unsent_.push_back(std::move(text));
  }

  void flush() {
    if (writing_ || done_) return;
    if (unsent_.empty() && outbox_ && !closing_)
      if (Text next = outbox_->next()) send(std::move(next));
    if (unsent_.empty()) {
      if (closing_ && !close_sent_) {
        close_sent_ = true;
        writing_ = true;
        ws_.async_close(websocket::close_code::none, [this](error_code) {
          writing_ = false;
          done_ = true;
        });
      }
      return;
    }
    writing_ = true;
    write_started_ = std::chrono::steady_clock::now();
    ws_.text(true);
    ws_.async_write(asio::buffer(*unsent_.front()), [this](error_code ec, size_t) {
      writing_ = false;
      if (ec) {
        done_ = true;
        return;
      }
      unsent_bytes_ -= unsent_.front()->size();
      unsent_.pop_front();
      take_and_flush();
      read_next();
    });
  }

  const std::shared_ptr<Service> service_;
  const std::string token_;
  const std::shared_ptr<Trouble> trouble_;
  std::string head_;  // what the gate read before this connection was made
  asio::io_context ioc_{1};
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer read_buffer_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<Events> events_;
  uint64_t id_ = 0;
  Call call_;
  std::deque<Text> unsent_;
  size_t unsent_bytes_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool done_ = false;
  bool registered_ = false;
  // A display connection's own state.
  struct Display {
    bool is_public = false;
    displays::Admission::Ticket* ticket = nullptr;  // the gateway's, alive for the whole call
  };
  std::optional<Display> display_;
  std::optional<std::string> device_;
  std::optional<outbox::Outbox> outbox_;
  asio::steady_timer tick_{ioc_};
  std::chrono::steady_clock::time_point first_deadline_;  // the service's monotonic clock
  std::chrono::steady_clock::time_point last_heard_;    // the service's monotonic clock
  std::chrono::steady_clock::time_point write_started_;  // the steady clock
};

std::string system_error(int err) { return std::strerror(err); }

}  // namespace

// The connections whose request head has not arrived yet. They cost one descriptor each and no
// thread or event loop: only a head that carries the right token makes a Connection, so a local
// program holding thousands of idle sockets can't lock the desktop's page out.
class Gate {
 public:
  Gate() {
    rlimit r{};
    const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY ? r.rlim_cur : 1 << 20;
    capacity_ = std::max<size_t>(16, static_cast<size_t>(limit / GATE_SHARE));
  }

  bool empty() const { return waiting_.empty(); }

  // Takes a new socket; when full, the one waiting longest is closed first. False when it
  // closed one (so the caller can say so).
  bool admit(int fd) {
    bool made_room = false;
    if (waiting_.size() >= capacity_) {
      drop_oldest();
      made_room = true;
    }
    waiting_.push_back(Waiting{fd, std::chrono::steady_clock::now() + HANDSHAKE_LIMIT, {}});
    return !made_room;
  }

  // Closes the connection waiting longest; false when none waits.
  bool drop_oldest() {
    if (waiting_.empty()) return false;
    ::close(waiting_.front().fd);
    waiting_.pop_front();
    return true;
  }

  // The poll entries of the waiting sockets, appended to `fds`.
  void poll_entries(std::vector<pollfd>& fds) const {
    for (const auto& w : waiting_) fds.push_back(pollfd{w.fd, POLLIN, 0});
  }

  // Milliseconds until the first deadline, or -1 with nothing waiting.
  int timeout_ms() const {
    if (waiting_.empty()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waiting_.front().deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
  }

  // Reads what the ready sockets sent (`ready` holds their revents in order); calls `pass`
  // with each socket whose head carried the right token (with the bytes read), answers a wrong
  // or missing token with 401 and closes it, and closes what timed out, ended or is no HTTP.
  template <class Pass>
  void step(const std::vector<pollfd>& ready, const std::string& token, Pass pass) {
    const auto now = std::chrono::steady_clock::now();
    std::deque<Waiting> kept;
    size_t i = 0;
    for (auto& w : waiting_) {
      const short revents = i < ready.size() ? ready[i].revents : 0;
      ++i;
      if (revents) {
        char buf[4096];
        bool closed = false;
        for (;;) {
          ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) {
            w.head.append(buf, static_cast<size_t>(n));
            if (w.head.size() > MAX_HEAD_BYTES) break;
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
          if (n < 0 && errno == EINTR) continue;
          break;
        }
        const size_t end = w.head.find("\r\n\r\n");
        if (end != std::string::npos) {
          if (same_token(presented_token(target_of(w.head)), token)) {
            pass(w.fd, std::move(w.head));
          } else {
            refuse(w.fd);
          }
          continue;
        }
        if (closed || w.head.size() > MAX_HEAD_BYTES) {
          ::close(w.fd);
          continue;
        }
      }
      if (now >= w.deadline) {
        ::close(w.fd);
        continue;
      }
      kept.push_back(std::move(w));
    }
    waiting_ = std::move(kept);
  }

  ~Gate() {
    for (const auto& w : waiting_) ::close(w.fd);
  }

 private:
  struct Waiting {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    std::string head;
  };

  // The request line's target ("GET <target> HTTP/1.1"); empty when there is none.
  static std::string_view target_of(std::string_view head) {
    const size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    const size_t a = line.find(' ');
    if (a == std::string_view::npos) return {};
    const size_t b = line.find(' ', a + 1);
    return line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  }

  // The 401 answer fits any socket buffer: written without waiting, then the socket is closed.
  static void refuse(int fd) {
    std::string res = "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " + std::to_string(REFUSAL.size()) + "\r\n\r\n" + std::string(REFUSAL);
    (void)!::send(fd, res.data(), res.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  size_t capacity_ = 16;
  std::deque<Waiting> waiting_;  // oldest first
};

struct Listener::Impl {
  int fd = -1;
  int stop_read = -1;
  int stop_write = -1;
  // Held in reserve for a lasting shortage of descriptors: giving it up lets the accept loop
  // take a waiting connection and close it, so clients are told instead of waiting in the
  // queue for descriptors that may not come back for seconds.
  int spare = -1;
  uint16_t port = 0;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      char b = 1;
      (void)!::write(stop_write, &b, 1);
      thread.join();
    }
    for (int f : {fd, stop_read, stop_write, spare})
      if (f >= 0) ::close(f);
  }

  // Sleeps `d` unless told to stop first; false when told to stop.
  bool pause(std::chrono::milliseconds d) const {
    pollfd p{stop_read, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

  void accept_loop(const std::shared_ptr<Service>& service, const std::string& token) {
    const auto trouble = std::make_shared<Trouble>();
    // When descriptors ran out, while they still are.
    std::chrono::steady_clock::time_point short_since{};
    bool short_of_fds = false;
    Gate gate;
    std::vector<pollfd> fds;
    auto equip = [&](int conn, std::string head) {
      // A connection that cannot be equipped is closed at once.
      auto c = Connection::open(service, conn, token, trouble, std::move(head));
      if (!c) {
        trouble->report(Trouble::Kind::Setup, "closed a connection that could not get its event loop: " + c.error().message());
        return;
      }
      try {
        std::thread([c = std::move(*c)] { c->run(); }).detach();
      } catch (const std::system_error& e) {
        // The lambda, and with it the connection and its socket, is gone already.
        trouble->report(Trouble::Kind::Thread, std::string("closed a connection that could not get its thread: ") + e.what());
      }
    };
    for (;;) {
      fds.assign({{fd, POLLIN, 0}, {stop_read, POLLIN, 0}});
      gate.poll_entries(fds);
      if (::poll(fds.data(), fds.size(), gate.timeout_ms()) < 0) {
        if (errno == EINTR) continue;
        if (!pause(ACCEPT_BACKOFF)) return;
        continue;
      }
      if (fds[1].revents) return;
      // Heads first: a client that has sent its request goes ahead of new arrivals.
      gate.step(std::vector<pollfd>(fds.begin() + 2, fds.end()), token, equip);
      if (!fds[0].revents) continue;
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0 && (errno == EMFILE || errno == ENFILE) && gate.drop_oldest()) {
        // A descriptor held by a silent socket is worth less than one for a new client.
        trouble->report(Trouble::Kind::Gate, "closed a connection that sent no request, to make room: " + system_error(errno));
        conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      }
      if (conn < 0) {
        const int err = errno;
        const auto now = std::chrono::steady_clock::now();
        if (err == EMFILE || err == ENFILE) {
          if (!short_of_fds) short_since = now;
          short_of_fds = true;
        }
        if ((err == EMFILE || err == ENFILE) && spare >= 0 && now - short_since >= SHED_AFTER) {
          ::close(spare);
          spare = -1;
          const int refused = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (refused >= 0) ::close(refused);
          spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (refused >= 0) {
            trouble->report(Trouble::Kind::Accept, "closed a connection for want of descriptors: " + system_error(err));
            continue;
          }
        }
        // Out of descriptors (with no spare to give up) or memory: the pending connection stays
        // queued and would wake the loop at once, so wait before trying again. Other failures
        // concern one connection.
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          trouble->report(Trouble::Kind::Accept, "can't accept a connection: " + system_error(err) +
                                                     "; waiting connections are taken as resources free");
          if (!pause(ACCEPT_BACKOFF)) return;
        }
        continue;
      }
      short_of_fds = false;
      if (!gate.admit(conn))
        trouble->report(Trouble::Kind::Gate, "closed the connection that had waited longest without a request, to make room");
    }
  }
};

void serve_display(const std::shared_ptr<Service>& service, int fd, bool is_public, displays::Admission::Ticket& ticket) {
  static const auto trouble = std::make_shared<Trouble>();
  auto c = Connection::open_display(service, fd, is_public, ticket, trouble);
  if (!c) {
    trouble->report(Trouble::Kind::Setup, "closed a display connection that could not get its event loop: " +
                                              c.error().message());
    return;
  }
  (*c)->run();
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::bind(uint16_t port) {
  auto impl = std::make_unique<Impl>();
  std::string where = "can't listen on 127.0.0.1:" + std::to_string(port) + ": ";
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) return fail(where + system_error(errno));
  int one = 1;
  ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return fail(where + system_error(errno));
  if (::listen(impl->fd, 1024) < 0) return fail(where + system_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return fail("can't read the listener's address: " + system_error(errno));
  impl->port = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return fail("can't make the listener's stop pipe: " + system_error(errno));
  impl->stop_read = pipe_fds[0];
  impl->stop_write = pipe_fds[1];
  impl->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (impl->spare < 0) return fail("can't open the listener's spare descriptor /dev/null: " + system_error(errno));
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

uint16_t Listener::port() const { return impl_->port; }

void Listener::start(std::shared_ptr<Service> service, std::string token) {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl, service = std::move(service), token = std::move(token)] {
    impl->accept_loop(service, token);
  });
}

std::string presented_token(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  for (;;) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("token=")) return auth::unquote(piece.substr(6));
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace kvt::service
