// A private X display with several monitors for tests of placement across screens. Xvfb has one
// RandR output, and GTK 3 lists only monitors that hold an output, so `xrandr --setmonitor`
// there still gives one monitor; TigerVNC's Xvnc makes one output per screen of the desktop
// layout a viewer asks for. `layout` is that viewer: it speaks just enough of the remote
// framebuffer protocol over the server's Unix socket (no port, no password) to set the screens.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/testing.h"
#include "testing/xvfb.h"

namespace kvt::testing {

class Xvnc {
 public:
  struct Screen {
    int x = 0, y = 0, w = 0, h = 0;
  };

  // Starts with one screen of `w` x `h`; `layout` then sets the monitors. Its log goes nowhere:
  // it reports every viewer's connection.
  Xvnc(int w, int h)
      : socket_((dir_.path() / "rfb").string()),
        server_("/usr/bin/Xvnc",
                {"-nolisten", "tcp", "-rfbport", "-1", "-rfbunixpath", socket_, "-SecurityTypes", "None", "-geometry",
                 std::to_string(w) + "x" + std::to_string(h), "-depth", "24"},
                true) {}
  Xvnc(const Xvnc&) = delete;
  Xvnc& operator=(const Xvnc&) = delete;

  // ":N", or nothing when the server could not start.
  const std::optional<std::string>& display() const { return server_.display(); }

  // Sets the monitors (one RandR output each, in this order); empty on success, else what
  // failed. The framebuffer becomes the screens' bounding box.
  std::string layout(const std::vector<Screen>& screens) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return "no socket";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof a.sun_path) return "socket path too long";
    socket_.copy(a.sun_path, socket_.size());
    timeval limit{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string error = talk(s, a, screens);
    ::close(s);
    return error;
  }

 private:
  static bool read_n(int s, void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
      ssize_t got = ::read(s, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool write_all(int s, const std::string& bytes) {
    return ::write(s, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  static void put(std::string& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  static uint32_t get(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
  }

  static std::string talk(int s, const sockaddr_un& a, const std::vector<Screen>& screens) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return "cannot connect";
    unsigned char buf[64];
    if (!read_n(s, buf, 12) || !write_all(s, "RFB 003.008\n")) return "no version";
    unsigned char count;
    if (!read_n(s, &count, 1) || count == 0 || !read_n(s, buf, count)) return "no security types";
    if (!write_all(s, std::string(1, '\x01')) || !read_n(s, buf, 4) || get(buf, 4) != 0) return "not let in";
    // Shared, so a second layout does not end another viewer; then the server's init.
    if (!write_all(s, std::string(1, '\x01')) || !read_n(s, buf, 24)) return "no server init";
    const size_t pixel_bytes = buf[4] / 8;
    std::string name(get(buf + 20, 4), '\0');
    if (!read_n(s, name.data(), name.size())) return "no desktop name";
    int width = 0, height = 0;
    for (const Screen& sc : screens) {
      width = std::max(width, sc.x + sc.w);
      height = std::max(height, sc.y + sc.h);
    }
    // The extended desktop size pseudo-encoding (-308), then the layout itself.
    std::string msg;
    put(msg, 2, 1), put(msg, 0, 1), put(msg, 1, 2), put(msg, static_cast<uint32_t>(-308), 4);
    put(msg, 251, 1), put(msg, 0, 1), put(msg, width, 2), put(msg, height, 2);
    put(msg, static_cast<uint32_t>(screens.size()), 1), put(msg, 0, 1);
    for (size_t i = 0; i < screens.size(); ++i) {
      put(msg, static_cast<uint32_t>(i + 1), 4), put(msg, screens[i].x, 2), put(msg, screens[i].y, 2);
      put(msg, screens[i].w, 2), put(msg, screens[i].h, 2), put(msg, 0, 4);
    }
    // An update request for one pixel, so the answer carries next to no pixels.
    put(msg, 3, 1), put(msg, 1, 1), put(msg, 0, 2), put(msg, 0, 2), put(msg, 1, 2), put(msg, 1, 2);
    if (!write_all(s, msg)) return "cannot send the layout";
    // The answer: a framebuffer update whose extended-desktop-size rectangle says whether the
    // server took it (its y is the status; 0 is success).
    for (;;) {
      if (!read_n(s, buf, 1)) return "no answer";
      if (buf[0] != 0) return "unexpected message " + std::to_string(buf[0]);
      if (!read_n(s, buf, 3)) return "no answer";
      const uint32_t rects = get(buf + 1, 2);
      for (uint32_t r = 0; r < rects; ++r) {
        if (!read_n(s, buf, 12)) return "no answer";
        const int32_t encoding = static_cast<int32_t>(get(buf + 8, 4));
        if (encoding == 0) {  // raw pixels of the requested region
          std::string pixels(static_cast<size_t>(get(buf + 4, 2)) * get(buf + 6, 2) * pixel_bytes, '\0');
          if (!read_n(s, pixels.data(), pixels.size())) return "no answer";
          continue;
        }
        if (encoding != -308) return "unexpected encoding " + std::to_string(encoding);
        const uint32_t status = get(buf + 2, 2);
        unsigned char head[4];
        if (!read_n(s, head, 4)) return "no answer";
        std::string rest(static_cast<size_t>(head[0]) * 16, '\0');
        if (!read_n(s, rest.data(), rest.size())) return "no answer";
        // x is 1 for the answer to our request (0 would be another viewer's change).
        if (get(buf, 2) == 1) return status == 0 ? "" : "layout refused, status " + std::to_string(status);
      }
    }
  }

  TempDir dir_;
  std::string socket_;
  XServer server_;
};

}  // namespace kvt::testing
