// The display gateway inside the service: start and stop by generation, one connection's
// request (a display socket or an HTTP answer), and the start-up with its retry while the
// display port is taken.
#include <cctype>
#include <iostream>
#include <thread>

#include "displays/http.h"
#include "service/server.h"
#include "service/service.h"

namespace kvt::service {

Result<void> Service::start_gateway(const std::shared_ptr<Service>& self) {
  if (self->gateway_up.load()) return {};
  uint16_t port = displays::port();
  auto listener = displays::Listener::bind(displays::lan(), port);
  if (!listener) return std::unexpected(listener.error());
  uint64_t mine = ++self->gateway_epoch;
  self->gateway_up.store(true);
  std::shared_ptr<displays::Listener> owned(std::move(*listener));
  std::thread([self, owned, mine] {
    Service* s = self.get();
    owned->run([s, mine] { return s->gateway_epoch.load() == mine; },
               [self](int fd, const std::optional<std::string>& peer, displays::Admission::Ticket& ticket) {
                 self->gateway_conn(fd, peer, ticket);
               });
  }).detach();
  return {};
}

void Service::stop_gateway() {
  if (!gateway_up.exchange(false)) return;
  ++gateway_epoch;
  displays::wake(displays::port());
  std::lock_guard lock(clients_mu);
  std::erase_if(clients, [](const std::shared_ptr<Client>& c) { return c->device.has_value(); });
}

namespace {

// A display socket request: the first Upgrade header is "websocket" (ASCII case ignored) and
// the target up to its first "?" is "/display/ws".
bool display_socket(const displays::Head& head) {
  const std::string* upgrade = head.header("upgrade");
  if (!upgrade || upgrade->size() != 9) return false;
  for (size_t i = 0; i < 9; ++i)
    if (std::tolower(static_cast<unsigned char>((*upgrade)[i])) != "websocket"[i]) return false;
  return std::string_view(head.target).substr(0, head.target.find('?')) == "/display/ws";
}

}  // namespace

void Service::gateway_conn(int fd, const std::optional<std::string>& peer, displays::Admission::Ticket& ticket) {
  auto head = displays::peek_head(fd);
  if (!head) return;
  bool is_pub = displays::is_public(*head, peer);
  if (display_socket(*head)) {
    serve_display(shared_from_this(), fd, is_pub, ticket);
    return;
  }
  displays::serve_http(fd, *head, displays::page_root(), is_pub, displays::lan(), displays::port(),
                       [this] { return names ? names->get() : displays::local_name(); });
}

namespace {

bool displays_enabled(Service& s) {
  std::lock_guard lock(s.store_mu);
  return s.store.saved.enabled;
}

}  // namespace

void Service::start_displays(const std::shared_ptr<Service>& self,
                             std::function<void(std::chrono::milliseconds)> sleep) {
  if (!displays_enabled(*self)) return;
  auto started = start_gateway(self);
  if (started) return;
  uint16_t port = displays::port();
  std::cerr << "[displays] can't listen on port " << port << " yet (" << started.error().message()
            << "): trying again" << std::endl;
  std::thread([self, sleep = std::move(sleep), port] {
    // The waits themselves tell the time, so an injected sleeper runs the schedule at once.
    std::chrono::milliseconds waited{0};
    for (;;) {
      std::chrono::milliseconds wait = waited < std::chrono::seconds(30) ? std::chrono::milliseconds(1000)
                                                                         : std::chrono::milliseconds(10000);
      sleep(wait);
      waited += wait;
      if (self->gateway_up.load() || !displays_enabled(*self)) return;
      if (start_gateway(self)) {
        std::cerr << "[displays] listening on port " << port << std::endl;
        self->tell_desktop("displays", self->displays_status());
        return;
      }
    }
  }).detach();
}

}  // namespace kvt::service
