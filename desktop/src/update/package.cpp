#include "update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace trelvane::update {

namespace fs = std::filesystem;

namespace {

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
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out + "\"";
}

}  // namespace

std::expected<void, std::string> verify_package(const fs::path& file, std::string_view signature, std::string_view public_key_der) {
  const auto* der = reinterpret_cast<const unsigned char*>(public_key_der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &der, static_cast<long>(public_key_der.size())),
                                                          EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return std::unexpected(std::string("the update key isn't an Ed25519 public key"));
  if (signature.size() != 64) return std::unexpected(std::string("the update's signature isn't 64 bytes"));

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("can't read " + file.string() + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected("can't read " + file.string() + ": " + std::strerror(e));
  }
  // Ed25519 hashes the whole message twice: the bytes are mapped, not copied.
  size_t size = static_cast<size_t>(st.st_size);
  void* map = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (map == MAP_FAILED) return std::unexpected("can't read " + file.string() + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  static const unsigned char empty = 0;
  const unsigned char* bytes = map ? static_cast<const unsigned char*>(map) : &empty;
  int ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
               ? EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), bytes, size)
               : -1;
  if (map) ::munmap(map, size);
  if (ok != 1) return std::unexpected(std::string("the update's signature doesn't match its package"));
  return {};
}

std::expected<std::string, std::string> entry_path(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("an entry without a name"));
  if (name.front() == '/') return std::unexpected("an entry with an absolute name " + shown(name));
  std::string out;
  for (std::string_view p : pieces(name)) {
    if (p == "..") return std::unexpected("an entry whose name holds \"..\": " + shown(name));
    if (p.empty() || p == ".") continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  if (out.empty()) return std::unexpected("an entry without a name");
  return out;
}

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
      if (archive_entry_size(e) < 0 || static_cast<uint64_t>(archive_entry_size(e)) > limit - total)
        return refuse("the update unpacks to more than " + std::to_string(limit) + " bytes");
      total += static_cast<uint64_t>(archive_entry_size(e));
    }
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
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          return refuse("can't unpack " + shown(*path) + ": " + std::string(archive_error_string(out.get()) ?: "write failed"));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return refuse("can't unpack " + shown(*path) + ": " + std::string(archive_error_string(out.get()) ?: "write failed"));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return refuse("can't unpack the update: " + std::string(archive_error_string(out.get()) ?: "write failed"));
  return {};
}

}  // namespace trelvane::update
