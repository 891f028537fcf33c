/*
 * Turns saved devices, the shared board and gathered facts into JSON objects. The functions keep
 * no state and take no locks, so their arguments must not change during a call. The status builder
 * works out the network page first, since both the address and the pairing link come from it.
 */
#include "displays/status.h"

namespace kvt::displays {

json::Value public_record(const Device& d, bool online) {
  // Token and link digests are not copied here, so a record sent out can't reveal them.
  json::Object o;
  o.push_back("id", d.id);
  o.push_back("name", d.name);
  o.push_back("paired_ms", d.paired_ms);
  o.push_back("seen_ms", d.seen_ms);
  o.push_back("online", online);
  o.push_back("shows", d.shows);
  o.push_back("own", d.own);
  o.push_back("per", static_cast<uint64_t>(d.per));
  o.push_back("screen", d.screen);
  return json::Value(std::move(o));
}

bool mirrors(const Device& d) { return d.shows.is_str() && d.shows.as_str() == "mirror"; }

json::Value layout(const Device& d, const json::Value& board) {
  json::Object o;
  o.push_back("shows", d.shows);
  o.push_back("setup", mirrors(d) ? board : d.own);
  o.push_back("name", d.name);
  o.push_back("per", static_cast<uint64_t>(d.per));
  return json::Value(std::move(o));
}

std::optional<std::string> lan_page(const Facts& f) {
  if (!f.lan || !f.lan_ip) return std::nullopt;
  // A colon marks an IPv6 address, which a URL needs in brackets to keep the port's colon
  // distinct: "a::b" becomes "[a::b]".
  std::string host = f.lan_ip->find(':') == std::string::npos ? *f.lan_ip : "[" + *f.lan_ip + "]";
  return "http://" + host + ":" + std::to_string(f.port) + "/display";
}

json::Value status(const Saved& saved, const Facts& f) {
  std::optional<std::string> page = lan_page(f);
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::null(); };
  json::Value pairing;
  if (f.pairing) {
    json::Object p;
    p.push_back("code", f.pairing->code);
    // A browser keeps the part after "#" to itself, so the code isn't sent in the page request;
    // without a network page the link is null.
    p.push_back("url", page ? json::Value(*page + "#pair=" + f.pairing->code) : json::null());
    p.push_back("left_s", f.pairing->left_s);
    pairing = json::Value(std::move(p));
  }
  json::Array devices;
  devices.reserve(saved.devices.size());
  for (const Device& d : saved.devices) devices.push_back(public_record(d, f.online.contains(d.id)));
  json::Object o;
  o.push_back("enabled", saved.enabled);
  o.push_back("listening", f.listening);
  o.push_back("port", static_cast<uint64_t>(f.port));
  o.push_back("address", text_or_null(page));
  o.push_back("page", f.page);
  o.push_back("pairing", std::move(pairing));
  o.push_back("lan", f.lan);
  // This needs only the LAN setting and a name, so it can be present while "address" is null.
  o.push_back("local", f.lan && f.local_name
                           ? json::Value("http://" + *f.local_name + ":" + std::to_string(f.port) + "/display")
                           : json::null());
  o.push_back("devices", json::Value(std::move(devices)));
  o.push_back("desktop", f.desktop);
  o.push_back("anywhere", f.anywhere_host ? json::Value("https://" + *f.anywhere_host + "/display") : json::null());
  return json::Value(std::move(o));
}

}  // namespace kvt::displays
