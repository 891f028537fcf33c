// A server state with no sockets: clients are bare queues, runs are bare run records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/service.h"

namespace kvt::service::testing {

inline std::shared_ptr<Service> make_service() {
  ServiceSetup s;
  s.app = appsvc::App::create(appsvc::Options{});
  s.anywhere = kvt::anywhere::Anywhere::make("anywhere");
  s.transcriber = radio::Transcriber::make(std::nullopt);
  return std::make_shared<Service>(std::move(s));
}

struct FakeClient {
  uint64_t id;
  std::shared_ptr<Mailbox> box = std::make_shared<Mailbox>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& t : box->take()) out.push_back(*t);
    return out;
  }
};

// Registers a client (a display when `device` is given) subscribed to `names`.
inline FakeClient add_client(Service& svc, std::vector<std::string> names, std::optional<std::string> device = {}) {
  FakeClient c{svc.next_client.fetch_add(1)};
  for (auto& n : names) c.events->names.insert(n);
  std::lock_guard lock(svc.clients_mu);
  svc.clients.push_back(std::make_shared<Client>(c.id, c.box, c.events, std::move(device)));
  return c;
}

inline void add_run(Service& svc, uint64_t client, uint64_t run) {
  std::lock_guard lock(svc.runs_mu);
  svc.runs[client] = std::make_shared<LiveRun>(run);
}

}  // namespace kvt::service::testing
