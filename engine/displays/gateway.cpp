#include "displays/gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

namespace kvt::displays {

Admission::Ticket::~Ticket() {
  if (owner_) owner_->release(peer_, true);
}

void Admission::Ticket::signed_in() {
  if (owner_ && !peer_.empty()) owner_->release(peer_, false);
  peer_.clear();
}

std::unique_ptr<Admission::Ticket> Admission::admit(const std::string& peer_ip, bool loopback) {
  std::lock_guard lock(mu_);
  if (total_ >= total_cap_) return nullptr;
  if (!loopback) {
    size_t& n = peers_[peer_ip];
    if (n >= peer_cap_) return nullptr;
    ++n;
  }
  ++total_;
  return std::make_unique<Ticket>(shared_from_this(), loopback ? std::string() : peer_ip);
}

size_t Admission::open() const {
  std::lock_guard lock(mu_);
  return total_;
}

void Admission::release(const std::string& peer, bool total) {
  std::lock_guard lock(mu_);
  if (!peer.empty()) {
    auto it = peers_.find(peer);
    if (it != peers_.end() && --it->second == 0) peers_.erase(it);
  }
  if (total) --total_;
}

namespace {

// A peer's address as text, and whether it is loopback (an IPv4-mapped 127.x counts).
std::optional<std::string> peer_of(const sockaddr_storage& at, bool& loopback) {
  char buf[INET6_ADDRSTRLEN] = {};
  loopback = false;
  if (at.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(at);
    loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    if (!::inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf)) return std::nullopt;
  } else if (at.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(at);
    loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(buf);
}

std::string system_error_text(int code) { return std::system_category().message(code); }

}  // namespace

// Connection threads. Each connection has a thread of its own while it lasts; a thread whose
// connection has ended waits up to THREAD_LINGER for the next one before it ends. Making and
// ending a thread per request was the gateway's whole cost under a burst of page loads.
class Listener::Workers : public std::enable_shared_from_this<Workers> {
 public:
  // False when no thread is waiting and none can be started: the caller closes the connection.
  bool give(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        cv_.notify_one();
        return true;
      }
    }
    try {
      std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
        job();
        job = nullptr;  // the connection's ticket goes back before the thread waits
        self->linger();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

 private:
  void linger() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(lock, THREAD_LINGER, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_: never more than idle_
  size_t idle_ = 0;                          // guarded by mu_: threads waiting for a connection
};

Listener::Listener(int fd) : fd_(fd), workers_(std::make_shared<Workers>()) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Listener>> Listener::bind(bool lan, uint16_t port) {
  // Close-on-exec from the start: a child the engine starts (the tunnel program, a browser)
  // must not keep the display port bound, nor a display connection open, after the gateway
  // has let them go.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error_text(errno));
  int yes = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(lan ? INADDR_ANY : INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    ::close(fd);
    return fail(system_error_text(code));
  }
  return std::unique_ptr<Listener>(new Listener(fd));
}

void Listener::run(const std::function<bool()>& current, const Serve& serve) {
  for (;;) {
    sockaddr_storage at{};
    socklen_t len = sizeof at;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&at), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, most likely: give the open connections a moment to finish.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!current()) {
      ::close(fd);
      break;
    }
    bool loopback = false;
    std::optional<std::string> peer_ip = peer_of(at, loopback);
    std::shared_ptr<Admission::Ticket> ticket = admission_->admit(peer_ip.value_or(""), loopback);
    if (!ticket) {
      ::close(fd);
      continue;
    }
    // The closure holds the ticket: the connection's places come back once it has closed.
    bool given = workers_->give([fd, peer_ip, serve, ticket] {
      serve(fd, peer_ip, *ticket);
      ::close(fd);
    });
    if (!given) ::close(fd);  // no thread for this one; the gateway goes on accepting
  }
  ::close(fd_);
  fd_ = -1;
}

uint16_t Listener::port() const {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) return 0;
  return ntohs(at.sin_port);
}

void wake(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 300);
  }
  ::close(fd);
}

}  // namespace kvt::displays
