// The API server's shared state: every open connection with its queue and subscriptions, the
// live runs by client, the display side's members and the catch-up ring. One Service lives for
// the whole of serve mode and is shared by reference counting; each mutable member has its own
// mutex, and where two are held together they are taken in the order ring, clients, one set.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/appsvc.h"
#include "displays/anywhere.h"
#include "displays/gateway.h"
#include "displays/lan.h"
#include "displays/pairing.h"
#include "displays/store.h"
#include "numerics/json.h"
#include "radio/transcriber.h"
#include "service/live_run.h"
#include "service/rpc.h"

namespace kvt::service {

// The 13 event names, in the order hello reports them.
inline constexpr std::array<std::string_view, 13> EVENTS{
    "lap_completed", "metrics_updated", "live_ended", "positions", "car_data", "drivers", "timing",
    "auth",          "download",        "recorder",   "season",    "anywhere", "recap"};

// The catch-up ring keeps this many of the playhead run's car-data and position events.
inline constexpr size_t RING_SIZE = 256;

// A finished notification text, written once and shared by every receiver's queue.
using Text = std::shared_ptr<const std::string>;

// A connection's subscription set: event names in ascending byte order.
struct Events {
  std::mutex mu;
  std::set<std::string, std::less<>> names;  // guarded by mu
};

// The queue of one connection: any thread pushes, the connection thread takes. The receiver
// installs a wake-up that is called (under the queue's lock, so never after the receiver has
// gone) when a text arrives at an empty queue or the last sender goes. Never blocks on I/O.
class Mailbox {
 public:
  // Queues a text; false when the receiver is gone.
  bool push(Text text);
  // Every text waiting, oldest first; the next push wakes the receiver again.
  std::deque<Text> take();
  // True once the client holding the sending end has been dropped.
  bool senders_gone() const;
  // The receiver's wake-up; called with the queue locked, so it must only post work.
  void set_wake(std::function<void()> wake);
  // The receiver is gone: later pushes fail and the wake-up is dropped.
  void close_receiver();
  // The sending end is gone: wakes the receiver once.
  void close_senders();

 private:
  mutable std::mutex mu_;
  // guarded by mu_
  std::deque<Text> queue_;
  std::function<void()> wake_;
  bool wake_pending_ = false;
  bool receiver_open_ = true;
  bool senders_open_ = true;
};

// One open connection in the server's list. Dropping it (the last reference is the list's)
// closes the sending end of its queue, which makes the connection close itself.
class Client {
 public:
  Client(uint64_t id, std::shared_ptr<Mailbox> tx, std::shared_ptr<Events> events, std::optional<std::string> device)
      : tx(std::move(tx)), events(std::move(events)), device(std::move(device)), id(id) {}
  ~Client() { tx->close_senders(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::shared_ptr<Mailbox> tx;
  const std::shared_ptr<Events> events;
  const std::optional<std::string> device;  // display connections only
  const uint64_t id;
};

// One entry of the catch-up ring.
struct RingEntry {
  uint64_t run = 0;
  int64_t time_ms = 0;
  Text text;
};

// The monotonic clock of the display side's deadlines (first message, pairing code).
using Mono = std::function<std::chrono::steady_clock::time_point()>;

// What a display's first message led to: the reply to send (none: close without one) and the
// signed-in device (none: close after the reply).
struct Hello {
  std::optional<std::string> reply;
  std::optional<std::string> device;
};

// What start-up hands the server.
struct ServiceSetup {
  std::optional<std::filesystem::path> root;
  std::filesystem::path forecasts = "forecasts";
  std::shared_ptr<appsvc::App> app;
  displays::Store store;
  // The tunnel controller; none: one for the store's file (anywhere::Anywhere::for_store).
  std::shared_ptr<anywhere::Anywhere> anywhere;
  std::shared_ptr<radio::Transcriber> transcriber;
  LiveParts live;
  // The local name where.json tells; null: the process's own (displays::local_names()).
  std::shared_ptr<displays::LocalNames> names;
  // The display side's monotonic clock; empty: the steady clock.
  Mono mono;
};

// The server state; threads share it through a shared_ptr. Members are public because every
// part of the server reaches them, each under the mutex named beside it.
class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(ServiceSetup setup);

  // Constant after construction.
  const std::optional<std::filesystem::path> root;
  const std::filesystem::path forecasts;
  const std::shared_ptr<appsvc::App> app;
  const std::shared_ptr<anywhere::Anywhere> anywhere;
  const std::shared_ptr<radio::Transcriber> transcriber;
  const LiveParts live;
  const std::shared_ptr<displays::LocalNames> names;  // null: displays::local_name()
  const Mono mono;

  std::mutex clients_mu;
  std::vector<std::shared_ptr<Client>> clients;  // guarded by clients_mu, in connection order
  std::mutex runs_mu;
  std::unordered_map<uint64_t, std::shared_ptr<LiveRun>> runs;  // guarded by runs_mu, by client id
  std::mutex starts_mu;
  std::condition_variable starts_cv;
  std::set<uint64_t> starting;  // guarded by starts_mu: clients whose live.start is under way
  std::mutex store_mu;
  displays::Store store;  // guarded by store_mu
  std::mutex pairing_mu;
  std::optional<displays::Pairing> pairing;  // guarded by pairing_mu: the code on offer
  std::mutex playhead_mu;
  std::optional<uint64_t> playhead;  // guarded by playhead_mu: the desktop client displays follow
  std::mutex board_mu;
  json::Value board;  // guarded by board_mu
  std::mutex view_mu;
  json::Value view;  // guarded by view_mu
  std::mutex ring_mu;
  std::deque<RingEntry> ring;  // guarded by ring_mu, oldest first, at most RING_SIZE
  std::mutex clock_mu;
  std::optional<std::pair<uint64_t, double>> clock;  // guarded by clock_mu: (run, time in ms)

  std::atomic<uint64_t> next_client{1};
  std::atomic<uint64_t> next_run{1};
  std::atomic<uint64_t> gateway_epoch{0};
  std::atomic<bool> gateway_up{false};

  // Sends the event to every connection that should get it (see bus.cpp); written once,
  // never blocks on a socket, callable from any thread.
  void emit(std::string_view name, const json::Value& params);
  // emit for params already written as compact UTF-8 text, of run `run`, whose last sample
  // has the stamp `last_stamp` (their ring time).
  void emit_text(std::string_view name, uint64_t run, std::string_view params, std::string_view last_stamp);
  // The client's live run, or none.
  std::shared_ptr<LiveRun> mine(uint64_t client);

  // Opens the display gateway unless it is open; the system's error text when it can't bind.
  [[nodiscard]] static Result<void> start_gateway(const std::shared_ptr<Service>& self);
  // Closes the gateway (when open) and drops the display clients; desktop clients stay.
  void stop_gateway();
  // One gateway connection: the head peeked, then an HTTP answer (display sockets come later).
  void gateway_conn(int fd, const std::optional<std::string>& peer, displays::Admission::Ticket& ticket);
  // At start-up: the gateway when the store says enabled, retried in the background while the
  // port is taken (both told on stderr); `sleep` is the retry thread's wait.
  static void start_displays(const std::shared_ptr<Service>& self, std::function<void(std::chrono::milliseconds)> sleep);

  // The display side (displays.cpp). A display's first message (`is_public`: through the
  // tunnel): pairing, joining through a link or signing in.
  Hello display_hello(std::string_view text, bool is_public);
  // The layout message of a device (the shared board for a mirror).
  json::Value layout_msg(const displays::Device& device);
  // "display.layout" to every socket of the device.
  void push_layouts(std::string_view device);
  // A notification to every display socket, or to those of one device; never fails.
  void tell_displays(std::string_view method, const json::Value& params, const std::optional<std::string>& device = {});
  // A notification to the playhead owner's socket; nothing without an owner.
  void tell_desktop(std::string_view method, const json::Value& params);
  // "display.playhead" with the owner's run status ({"running": false} without one).
  void playhead_push();
  // The displays status object (keys in their fixed order); never fails.
  json::Value displays_status();
  // A desktop's "displays." method.
  Reply display_control(uint64_t client, std::string_view method, const json::Object& params);
  // A signed-in display's request.
  Reply display_call(uint64_t client, const std::string& device, std::string_view method, const json::Object& params,
                     Events& events);
  // A display socket ended: its seen time saved and the desktop told.
  void display_gone(const std::string& device);

  // Remote access (anywhere_control.cpp). A desktop's "anywhere." method.
  Reply anywhere_control(std::string_view method, const json::Object& params);
  // The tunnel's status object with the saved fields.
  json::Value anywhere_status();
  // After every change of the tunnel's state: the gateway's public host, the saved user and
  // host of a ready tunnel, the "anywhere" event and the desktop's "displays".
  void anywhere_changed();
  // Points the controller's change callback at anywhere_changed while the service exists.
  static void watch_anywhere(const std::shared_ptr<Service>& self);
  // At start-up, after the gateway: the tunnel when the store says both switches are on and
  // the program is there; a failed start told on `err`.
  void start_anywhere(std::ostream& err);

  // The connection-scoped dispatcher every request goes through.
  Reply call_as(uint64_t client, const std::optional<std::string>& device, std::string_view method,
                const json::Object& params, Events& events);
  // The general method table.
  Reply call_one(uint64_t client, std::string_view method, const json::Object& params, Events& events);
};

// The ring time of a car-data or position event: the RFC 3339 stamp in the first element of the
// last element of params["samples"], in epoch milliseconds; INT64_MAX when any of it is missing.
int64_t ring_time_ms(const json::Value& params);
// The ring time of one such stamp; INT64_MAX when it is no RFC 3339 stamp.
int64_t stamp_ring_ms(std::string_view stamp);

// "can't save {path}: {error}", the answer to a store save that failed.
std::string save_failure(const displays::Store& store, const Error& e);

// The run id params carry: a non-negative integer "run" member, else none.
std::optional<uint64_t> run_of(const json::Value& params);

}  // namespace kvt::service
