// A recording's last session record, found from the end: a race recording is hundreds of MB and
// the catalogue asks for it on every listing. The answer is the forward scan's to the byte: the
// found line counts only when no line up to it breaks UTF-8 (the forward scan stops at the first
// such line), and anything this reader cannot settle on its own goes to the forward scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feed/recorder.h"
#include "numerics/utf8.h"

namespace kvt::recorder {
namespace {

constexpr size_t BLOCK = size_t{1} << 20;
// A line longer than this (no line feed for 64 MB) is no recording line: let the forward scan,
// which holds one line at a time anyway, deal with it rather than copy it block by block.
constexpr size_t LONGEST_LINE = size_t{64} << 20;
constexpr std::string_view MARK = "\"topic\":\"SessionInfo\"";

class Fd {
 public:
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  const int fd;
};

Error read_error(int err, const Path& path) { return Error("reading " + path.string() + ": " + std::strerror(err)); }

// Exactly n bytes at offset into out, or the errno of the failure (EIO for a file that shrank).
int pread_all(int fd, char* out, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return EIO;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return 0;
}

// The data of a line when it is a SessionInfo record with a "Path", as the forward scan takes it.
std::optional<json::Value> session_record(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  const json::Value* data = v->is_obj() ? v->find("data") : nullptr;
  if (!data || !data->is_obj() || !data->find("Path")) return std::nullopt;
  return *data;
}

struct Found {
  uint64_t end = 0;  // file offset just past the line's last byte
  json::Value data;
};

enum class Outcome { Found, None, Forward };

// The last record line, searching blocks from the end of the file's first `size` bytes.
Outcome last_record(int fd, uint64_t size, Found& found, int& err) {
  std::string buf;
  std::string carry;  // the head of a line whose start lies in an earlier block
  uint64_t lo = size;
  for (;;) {
    const uint64_t n = std::min<uint64_t>(BLOCK, lo);
    const uint64_t start = lo - n;
    buf.resize(n);
    if ((err = pread_all(fd, buf.data(), n, start)) != 0) return Outcome::Forward;
    buf += carry;
    lo = start;
    // Lines whose start is known: everything after the first line feed, or all at the file's start.
    size_t begin = 0;
    if (start > 0) {
      size_t nl = buf.find('\n');
      begin = nl == std::string::npos ? buf.size() : nl + 1;
    }
    std::string_view region(buf.data() + begin, buf.size() - begin);
    // Every mark in the region, looked at last first; a line is parsed once however many it holds.
    std::vector<size_t> marks;
    for (size_t from = 0; from < region.size();) {
      const void* hit = ::memmem(region.data() + from, region.size() - from, MARK.data(), MARK.size());
      if (!hit) break;
      marks.push_back(static_cast<size_t>(static_cast<const char*>(hit) - region.data()));
      from = marks.back() + MARK.size();
    }
    size_t limit = region.size();
    for (auto m = marks.rbegin(); m != marks.rend(); ++m) {
      if (*m >= limit) continue;
      size_t line_start = region.rfind('\n', *m);
      line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
      size_t line_end = region.find('\n', *m);
      if (line_end == std::string_view::npos) line_end = region.size();
      if (auto data = session_record(region.substr(line_start, line_end - line_start))) {
        found.end = start + begin + line_end;
        found.data = std::move(*data);
        return Outcome::Found;
      }
      limit = line_start;
    }
    if (start == 0) break;
    carry.assign(buf, 0, begin);
    if (carry.size() > LONGEST_LINE) return Outcome::Forward;
  }
  return Outcome::None;
}

// True when the file's first `end` bytes are valid UTF-8, checked in blocks: all-ASCII blocks
// at a glance, others up to their last sequence start, the rest carried into the next block.
// Splitting there is exact: a sequence never holds a byte that can start one.
std::optional<bool> valid_prefix(int fd, uint64_t end, int& err) {
  std::string buf;
  std::string pending;
  for (uint64_t at = 0; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(BLOCK, end - at));
    buf.resize(n);
    if ((err = pread_all(fd, buf.data(), n, at)) != 0) return std::nullopt;
    at += n;
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, buf.data() + i, 8);
      bits |= w;
    }
    for (; i < n; ++i) bits |= static_cast<unsigned char>(buf[i]);
    const bool ascii = (bits & 0x8080808080808080ull) == 0;
    if (ascii && pending.empty()) continue;
    pending += buf;
    size_t cut = pending.size();
    while (cut > 0 && (static_cast<unsigned char>(pending[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut > 0) --cut;  // the last sequence start goes to the next block
    if (pending.size() - cut > 4) return false;  // more continuation bytes than any sequence has
    if (!utf8::valid(std::string_view(pending).substr(0, cut))) return false;
    pending.erase(0, cut);
  }
  return utf8::valid(pending);
}

}  // namespace

Result<json::Value> last_session(const Path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return fail("opening " + path.string() + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(read_error(errno, path));
  // Pipes and devices have no end to start from.
  if (!S_ISREG(st.st_mode)) return last_session_forward(path);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Found found;
  int err = 0;
  switch (last_record(file.fd, size, found, err)) {
    case Outcome::None:
      return json::Value();
    case Outcome::Forward:
      if (err != 0) return std::unexpected(read_error(err, path));
      return last_session_forward(path);
    case Outcome::Found:
      break;
  }
  auto valid = valid_prefix(file.fd, found.end, err);
  if (!valid) return std::unexpected(read_error(err, path));
  // A broken line before the record ends the forward scan there: only it knows the answer.
  if (!*valid) return last_session_forward(path);
  return found.data;
}

}  // namespace kvt::recorder
