/*
 * Checks a downloaded package and unpacks it into a new folder without letting an entry land or
 * point outside it. verify_package compares the file's digest, and unpack_package goes through the
 * archive entry by entry, judging names and links as text with entry_path and link_inside before
 * the disk writer gets them. stays_inside works on a folder already on disk, where links can be
 * resolved and hard links counted. Error texts pass names from the archive through shown.
 */
#include "update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace trelvane::update {

namespace fs = std::filesystem;

namespace {

// Keeps empty pieces, so callers skip them: "a//b" gives "a", "", "b", and "a/" gives "a", "".
// There is at least one piece even for an empty path, which link_inside needs for its pop_back.
// The views point into path and live no longer than its text.
std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// An entry's name in double quotes, every byte outside printable ASCII (and the quote and
// backslash) as \xNN: a hostile name can't forge or break the message. (The engine's quoting
// helper would bring its formatting library into the shell.)
std::string shown(std::string_view name) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      // A newline, byte 0x0a, becomes \x0a: the high four bits give 0 and the low four give a. The
      // loop variable is unsigned so that the shift stays within 0 to 15.
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out + "\"";
}

}  // namespace

std::expected<void, std::string> verify_package(const fs::path& file, std::string_view sha256) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("can't read " + file.string() + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  // The package is hashed in blocks of 1 MiB, so its size doesn't decide how much memory this
  // takes.
  std::vector<char> buf(size_t{1} << 20);
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is kept first.
      int e = errno;
      ::close(fd);
      return std::unexpected("can't read " + file.string() + ": " + std::strerror(e));
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Also reached when a digest step failed in the loop, which ends it early with ok false.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32)
    return std::unexpected("can't compute the digest of " + file.string());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += HEX[digest[i] >> 4];
    hex += HEX[digest[i] & 15];
  }
  if (hex != sha256) return std::unexpected(std::string("the update's package doesn't match the digest its signed list gives"));
  return {};
}

std::expected<void, std::string> stays_inside(const fs::path& folder) {
  std::error_code ec;
  const fs::path top = fs::canonical(folder, ec);
  if (ec) return std::unexpected("can't find " + folder.string() + ": " + ec.message());
  auto inside = [&](const fs::path& p) {
    // Compares whole path components, not characters: for a top of /a/b, the path /a/b/c is inside
    // and /a/bc is not. The top itself counts as inside.
    auto [end, at] = std::mismatch(top.begin(), top.end(), p.begin(), p.end());
    return end == top.end();
  };
  // Regular files by inode, with the names seen inside: a link count above them means another
  // name outside shares the file.
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> files;
  // Without the option to follow folder links, the walk lists a linked folder but doesn't enter
  // it, so a link that points upwards can't make it run in circles.
  fs::recursive_directory_iterator it(top, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.lexically_relative(top).string();
    struct stat st{};
    // lstat describes the link itself; stat would describe its target and the link test below
    // would never match.
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected("can't read " + shown(name) + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      // A link that leads nowhere yet could lead out once something appears there: its
      // target must resolve, and inside.
      const fs::path to = fs::canonical(p, ec);
      if (ec || !inside(to))
        return std::unexpected("the update holds a link leading outside its folder: " + shown(name));
      ec.clear();
    } else if (S_ISREG(st.st_mode)) {
      auto& seen = files[{st.st_dev, st.st_ino}];
      seen.first = st.st_nlink;
      ++seen.second;
    }
  }
  if (ec) return std::unexpected("can't read " + folder.string() + ": " + ec.message());
  // Judged after the walk, because the names of one file can turn up anywhere in the tree. A file
  // with a link count of 3 and two names seen has its third name elsewhere and is refused.
  for (const auto& [inode, counts] : files)
    if (counts.second < counts.first)
      return std::unexpected(std::string("the update holds a hard link to a file outside its folder"));
  return {};
}

// Gives the name in a plain relative form: "./a//b/" becomes "a/b". A name that only stands for
// the top folder, such as "./", leaves nothing and is an error. The error texts are fragments that
// unpack_package completes with "the update holds".
std::expected<std::string, std::string> entry_path(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("an entry without a name"));
  if (name.front() == '/') return std::unexpected("an entry with an absolute name " + shown(name));
  std::string out;
  for (std::string_view p : pieces(name)) {
    // Only a whole piece counts, so "a..b" is an ordinary name.
    if (p == "..") return std::unexpected("an entry whose name holds \"..\": " + shown(name));
    if (p.empty() || p == ".") continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  if (out.empty()) return std::unexpected("an entry without a name");
  return out;
}

// Works on the text alone and expects an entry already cleaned by entry_path. For the entry
// "a/b/link" the start is a, b: the target "../../x" ends at x and passes, while "../../../x"
// would climb above the top and fails. Climbing out fails at once, even if later pieces would lead
// back in.
bool link_inside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // The link's own folder, then the target's pieces from there.
  std::vector<std::string_view> at = pieces(entry);
  at.pop_back();
  for (std::string_view p : pieces(target)) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.push_back(p);
    }
  }
  return true;
}

std::expected<void, std::string> unpack_package(const fs::path& file, const fs::path& dest, uint64_t limit) {
  std::error_code ec;
  // The folder must be new, since each refusal below deletes it with everything in it. One that
  // already exists is reported here and left alone.
  if (!fs::create_directory(dest, ec) || ec) return std::unexpected("can't make " + dest.string() + ": " + (ec ? ec.message() : "it exists"));
  auto refuse = [&](std::string text) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove_all(dest, ignored);
    return std::unexpected(std::move(text));
  };
  // The writer refuses to pass through any link on an entry's path, the folder's own ancestors
  // included (a home reached through a link): entries go under the folder's real path.
  const fs::path top = fs::canonical(dest, ec);
  if (ec) return refuse("can't find " + dest.string() + ": " + ec.message());

  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return refuse("can't unpack the update: out of memory");
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_read_support_filter_zstd(in.get());
  // The checks below decide; the writer's own refusals are a second line behind them (every
  // name it gets is absolute: the checked entry name under `dest`).
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(in.get(), file.c_str(), size_t{1} << 20) != ARCHIVE_OK)
    return refuse("can't unpack the update: " + std::string(archive_error_string(in.get()) ?: "unreadable"));

  uint64_t total = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(in.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning on reading a header is accepted, but the writer's steps below must return
    // ARCHIVE_OK.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return refuse("can't unpack the update: " + std::string(archive_error_string(in.get()) ?: "unreadable"));
    const char* raw = archive_entry_pathname(e);
    auto path = entry_path(raw ? raw : "");
    if (!path) return refuse("the update holds " + path.error());
    const mode_t type = archive_entry_filetype(e);
    const char* hardlink = archive_entry_hardlink(e);
    if (hardlink) {
      auto target = entry_path(hardlink);
      if (!target) return refuse("the update holds a hard link to " + target.error());
      // A hard link's target is named from the archive's top, so it gets the same absolute prefix
      // as the entries; left relative, it would be looked up from the process's working directory.
      // A symbolic link's target stays as written, because it counts from the link's own folder.
      archive_entry_set_hardlink(e, (top / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !link_inside(*path, target))
        return refuse("the update holds a link leading outside its folder: " + shown(*path) + " to " + shown(target ? target : ""));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse("the update holds an entry that is neither a file, a folder nor a link: " + shown(*path));
    }
    // No set-id bits and nothing writable by others, whatever the archive says.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    archive_entry_set_uid(e, ::getuid());
    archive_entry_set_gid(e, ::getgid());
    if (type == AE_IFREG && !hardlink) {
      // total never exceeds limit, so the subtraction can't wrap. With limit 100 and total 70, an
      // entry of 31 bytes is refused and one of 30 still fits. Comparing this way also avoids an
      // overflow in total plus size, and a negative size is caught before the cast.
      if (archive_entry_size(e) < 0 || static_cast<uint64_t>(archive_entry_size(e)) > limit - total)
        return refuse("the update unpacks to more than " + std::to_string(limit) + " bytes");
      total += static_cast<uint64_t>(archive_entry_size(e));
    }
    // From here on the writer sees the absolute name; messages keep using path, the short name
    // inside the package.
    archive_entry_set_pathname(e, (top / *path).c_str());
    if (archive_write_header(out.get(), e) != ARCHIVE_OK)
      return refuse("can't unpack " + shown(*path) + ": " + std::string(archive_error_string(out.get()) ?: "refused"));
    if (type == AE_IFREG && archive_entry_size(e) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return refuse("can't unpack " + shown(*path) + ": " + std::string(archive_error_string(in.get()) ?: "unreadable"));
        // The block belongs to the reader and is valid until its next read, so it is written at
        // once. The offset is passed on because a sparse file's blocks can leave gaps between
        // them.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return refuse("can't unpack " + shown(*path) + ": " + std::string(archive_error_string(out.get()) ?: "write failed"));
      }
    }
    // Finishing each entry here ties a late write error to the name of its file.
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return refuse("can't unpack " + shown(*path) + ": " + std::string(archive_error_string(out.get()) ?: "write failed"));
  }
  // The writer leaves some work, such as folder times and modes, until it is closed. Closing it
  // explicitly lets a failure there be reported, which the unique_ptr's deleter would drop.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return refuse("can't unpack the update: " + std::string(archive_error_string(out.get()) ?: "write failed"));
  return {};
}

}  // namespace trelvane::update
