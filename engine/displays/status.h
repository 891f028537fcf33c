// What the desktop and the devices are told about paired displays: a device's public record,
// its layout message and the displays status object, each a JSON object with its keys in a
// fixed order. Built from values the caller gathered under its own locks.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "displays/store.h"
#include "numerics/json.h"

namespace kvt::displays {

// "id", "name", "paired_ms", "seen_ms", "online", "shows", "own", "per", "screen".
json::Value public_record(const Device& device, bool online);
// "shows", "setup" (the shared board when shows is "mirror", else the device's own), "name", "per".
json::Value layout(const Device& device, const json::Value& board);
// Whether a device shows the shared board.
bool mirrors(const Device& device);

// The pairing code on offer as the status shows it.
struct Offer {
  std::string code;
  int64_t left_s = 0;
};

// Everything the status object tells that is not in the store.
struct Facts {
  bool listening = false;
  uint16_t port = 0;
  bool page = false;  // the display web app's files were found
  bool lan = false;
  std::optional<std::string> lan_ip;      // the computer's LAN address, when it has one
  std::optional<std::string> local_name;  // the computer's local host name, when known
  std::optional<Offer> pairing;
  std::set<std::string> online;  // ids of devices with a connected socket
  json::Value desktop;           // the shared board
  std::optional<std::string> anywhere_host;  // the tunnel's ready public host
};

// "http://{ip}:{port}/display" ("[ip]" for IPv6) when the LAN setting is on and there is an
// address; else none.
std::optional<std::string> lan_page(const Facts& facts);
// The status object: "enabled", "listening", "port", "address", "page", "pairing", "lan",
// "local", "devices", "desktop", "anywhere".
json::Value status(const Saved& saved, const Facts& facts);

}  // namespace kvt::displays
