// The desktop's "anywhere." methods and the service's side of the tunnel controller: its
// status object with the saved fields, and what every change of the tunnel's state leads to.
// Parameters are checked before anything changes; the store's lock is never held while the
// controller is called (its change callback takes that lock).
#include "displays/http.h"
#include "service/service.h"

namespace kvt::service {
namespace {

constexpr std::string_view NOT_INSTALLED = "Displays anywhere isn't installed with this Trelvane";

}  // namespace

json::Value Service::anywhere_status() {
  std::lock_guard lock(store_mu);
  return anywhere->json(store.saved.anywhere, store.saved.tailscale_user, store.saved.tailscale_host);
}

void Service::anywhere_changed() {
  anywhere::Report report = anywhere->report();
  std::optional<std::string> host = anywhere->ready_host();
  displays::set_public_host(host);
  // Saved only from a ready report that names a host (one the report's checks took), and only
  // when it differs: displays.json is not rewritten by every report.
  if (report.state == "ready" && report.host) {
    std::lock_guard lock(store_mu);
    displays::Saved& s = store.saved;
    if (s.tailscale_user != report.user || s.tailscale_host != report.host) {
      s.tailscale_user = report.user;
      s.tailscale_host = report.host;
      (void)store.save();
    }
  }
  emit("anywhere", anywhere_status());
  tell_desktop("displays", displays_status());
}

void Service::watch_anywhere(const std::shared_ptr<Service>& self) {
  // Weak: the controller's threads must not keep the service alive.
  std::weak_ptr<Service> weak = self;
  self->anywhere->set_on_change([weak] {
    if (auto s = weak.lock()) s->anywhere_changed();
  });
}

void Service::start_anywhere(std::ostream& err) {
  bool both;
  {
    std::lock_guard lock(store_mu);
    both = store.saved.enabled && store.saved.anywhere;
  }
  if (!both || !anywhere::binary()) return;
  if (auto why = anywhere::unavailable(anywhere->state_dir)) {
    err << "[anywhere] " << *why << "\n";
    err.flush();
    return;
  }
  if (auto started = anywhere->start(displays::port(), false); !started) {
    err << "[anywhere] can't start the Tailscale helper: " << started.error().message() << "\n";
    err.flush();
  }
}

Reply Service::anywhere_control(std::string_view method, const json::Object& params) {
  if (method == "anywhere.status") {
    auto p = params_of(params, {}, {});
    if (!p) return std::unexpected(p.error());
    return anywhere_status();
  }
  if (method == "anywhere.enable") {
    auto p = params_of(params, {"on"}, {"on"});
    if (!p) return std::unexpected(p.error());
    auto on = flag_arg(*p, "on", "on is true or false");
    if (!on) return std::unexpected(on.error());
    if (*on) {
      if (!anywhere::binary()) return refuse(INTERNAL, std::string(NOT_INSTALLED));
      // Answered at once: a tunnel without its daemon would only fail and be restarted.
      if (auto why = anywhere::unavailable(anywhere->state_dir)) return refuse(INTERNAL, *why);
      if (auto started = start_gateway(shared_from_this()); !started)
        return refuse(INTERNAL, "can't listen on port " + std::to_string(displays::port()) + ": " +
                                    started.error().message());
      {
        std::lock_guard lock(store_mu);
        displays::Saved was = store.saved;
        store.saved.enabled = true;
        store.saved.anywhere = true;
        // A switch that won't survive a restart is no switch turned on.
        if (auto saved = store.save(); !saved) {
          store.saved.enabled = was.enabled;
          store.saved.anywhere = was.anywhere;
          return refuse(INTERNAL, save_failure(store, saved.error()));
        }
      }
      if (auto started = anywhere->start(displays::port(), true); !started)
        return refuse(INTERNAL, started.error().message());
      return anywhere_status();
    }
    bool remembered;
    {
      std::lock_guard lock(store_mu);
      bool was = store.saved.anywhere;
      store.saved.anywhere = false;
      if (auto saved = store.save(); !saved) {
        store.saved.anywhere = was;
        return refuse(INTERNAL, save_failure(store, saved.error()));
      }
      remembered = store.saved.tailscale_user.has_value();
    }
    anywhere->stop();
    // A node that never signed in has nothing worth keeping.
    if (!remembered) anywhere->discard_unsigned();
    return anywhere_status();
  }
  if (method == "anywhere.open") {
    auto p = params_of(params, {}, {});
    if (!p) return std::unexpected(p.error());
    bool opened = anywhere->open_current();
    json::Object o;
    o.push_back("opened", opened);
    o.push_back("status", anywhere_status());
    return json::Value(std::move(o));
  }
  if (method == "anywhere.signout") {
    auto p = params_of(params, {}, {});
    if (!p) return std::unexpected(p.error());
    bool signed_out = anywhere->sign_out(displays::port());
    {
      std::lock_guard lock(store_mu);
      store.saved.anywhere = false;
      store.saved.tailscale_user.reset();
      (void)store.save();
    }
    anywhere_changed();
    json::Object o;
    o.push_back("signed_out", signed_out);
    o.push_back("status", anywhere_status());
    return json::Value(std::move(o));
  }
  return refuse(NO_METHOD, "no method " + std::string(method) + ": see hello");
}

}  // namespace kvt::service
