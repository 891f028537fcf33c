// The decode floor of a session: every ".jsonStream" file in a folder read, split into lines,
// each ".z" payload strictly base64-decoded and raw-inflated, and every message parsed by
// simdjson's DOM parser, on one thread; nothing is built or written. Prints
// "floor <seconds> <messages> <json bytes>" (the time from start to end of the decode, files
// read included). bench/session_e2e.sh runs it beside the engine's pull and session.
//   decode_floor <session folder>
#include <simdjson.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/base64.h"

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Raw DEFLATE into `out` (reused between messages); false on a damaged stream.
bool inflate_raw(std::string_view in, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out.resize(std::max<size_t>(out.capacity(), in.size() * 8));
  size_t have = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (have == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(out.size() - have);
    rc = inflate(&z, Z_NO_FLUSH);
    have = out.size() - z.avail_out;
  }
  inflateEnd(&z);
  out.resize(have);
  return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decode_floor <session folder>\n");
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1]))
    if (e.path().extension() == ".jsonStream") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  simdjson::dom::parser parser;
  std::string json;
  size_t messages = 0, bytes = 0, bad = 0;
  for (const auto& f : files) {
    bool z = f.stem().string().ends_with(".z");
    std::string text = read(f);
    std::string_view rest = text;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() < 13) continue;
      std::string_view body = line.substr(12);  // after "HH:MM:SS.mmm"
      if (z) {
        size_t q1 = body.find('"'), q2 = body.rfind('"');
        if (q1 == std::string_view::npos || q2 <= q1) { ++bad; continue; }
        auto raw = kvt::base64::decode(body.substr(q1 + 1, q2 - q1 - 1));
        if (!raw || !inflate_raw(*raw, json)) { ++bad; continue; }
      } else {
        json.assign(body);
      }
      bytes += json.size();
      auto doc = parser.parse(json);
      if (doc.error()) ++bad;
      else ++messages;
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("floor %.6f %zu %zu\n", s, messages, bytes);
  if (bad) std::fprintf(stderr, "decode_floor: %zu lines did not decode\n", bad);
  return bad ? 1 : 0;
}
