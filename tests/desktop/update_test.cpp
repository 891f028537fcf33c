// The self-updater against a local HTTPS server (its CA trusted through KVT_CA_FILE) offering
// packages made and signed here with the openssl command line, as a maker would: the update
// found, downloaded, verified, unpacked and made current, and every refused package leaving the
// install as it was. Then the restart: the engine is gone before the new program runs.
#include "update/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "archive/archive_server.h"
#include "numerics/base64.h"
#include "sidecar.h"
#include "testing/testing.h"
#include "update/manifest.h"
#include "update/package.h"
#include "update/version.h"

namespace trelvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvt::testing::TempDir;

// Stderr is folded into the captured output, so a failing command shows its own complaint in the
// test's message. A nonzero status is recorded without ending the test, and the output is still
// returned. The status starts at -1, so a run that never sets it counts as failed too.
std::string sh(const std::string& command) {
  int code = -1;
  std::string out = kvt::testing::run(command + " 2>&1", {}, &code);
  EXPECT_EQ(code, 0) << command << "\n" << out;
  return out;
}

// A maker's key pair made with the openssl command line.
struct Maker {
  // The private key stays in a PEM file because openssl reads it by path for each signature. Only
  // the DER form of the public key is held in memory, since that is what the updater's settings
  // take.
  fs::path key;
  std::string public_der;
  // The name goes into both file names, so two makers can share one folder, as "maker" and "other"
  // do below. Paths are wrapped in single quotes for the shell: a folder with a space works, one
  // with a single quote would not.
  Maker(const fs::path& dir, const std::string& name) : key(dir / (name + ".pem")) {
    sh("openssl genpkey -algorithm ed25519 -out '" + key.string() + "'");
    fs::path der = dir / (name + ".der");
    sh("openssl pkey -in '" + key.string() + "' -pubout -outform DER -out '" + der.string() + "'");
    public_der = kvt::testing::read_file(der);
  }
  // base64 of the 64-byte signature over the file's bytes.
  std::string sign(const fs::path& file) const {
    // The signature lands beside the signed file. Signing the same file again overwrites it, which
    // is harmless because it is read back at once.
    fs::path sig = file.string() + ".sig";
    // Ed25519 signs the message itself and not a digest made beforehand, so openssl needs -rawin
    // to take the file's bytes as they are.
    sh("openssl pkeyutl -sign -rawin -inkey '" + key.string() + "' -in '" + file.string() + "' -out '" + sig.string() + "'");
    return kvt::base64::encode(kvt::testing::read_file(sig));
  }
  // A release's signature as the maker makes it: over the statement of its version, platform
  // and package digest, written to a file first.
  std::string sign_release(const std::string& version, const std::string& sha256) const {
    // One statement file per version in the key's folder. A later call for the same version
    // replaces it, and nothing reads it after the signature is made.
    fs::path text = key.parent_path() / ("statement-" + version);
    // The signature covers these exact bytes, with four lines that each end in a line feed. A
    // changed order, space or line ending here would make every good package in these tests fail
    // its check. The package's address is not in the statement, so tests can move a package
    // without signing again.
    kvt::testing::write_file(text, "trelvane update\nversion " + version + "\nplatform linux-x86_64\nsha256 " + sha256 + "\n");
    return sign(text);
  }
};

// The SHA-256 of a file as `sha256sum` prints it.
std::string sha256_of(const fs::path& file) { return sh("sha256sum '" + file.string() + "'").substr(0, 64); }

// One member of a test package. The type decides how tarball() reads the rest: data is a file's
// content or a link's target and is ignored for folders and fifos.
struct Entry {
  std::string name;
  char type = 'f';  // f file, d folder, l symbolic link, h hard link, p fifo
  std::string data;  // a file's bytes, a link's target
  // Executable by default because most entries stand for programs or folders; plain data such as
  // index.html passes 0644.
  int mode = 0755;
};

// A gzip-compressed tar of the entries, written with libarchive.
std::string tarball(const std::vector<Entry>& entries) {
  std::string out;
  // Format and compression have to be chosen before the archive is opened. The archive is built
  // wholly in memory, so a test can alter its bytes before publishing them.
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* p, const void* d, size_t n) -> la_ssize_t {
        // The opaque pointer is the local string passed to open, and libarchive hands over the
        // compressed output block by block.
        static_cast<std::string*>(p)->append(static_cast<const char*>(d), n);
        // Returning the full size tells libarchive that the whole block was taken; a smaller
        // number would count as a partial write.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  // Entries are written in the given order, which the unpacking tests depend on: a link has to
  // come before the entry that tries to go through it.
  for (const Entry& e : entries) {
    archive_entry* x = archive_entry_new();
    archive_entry_set_pathname(x, e.name.c_str());
    archive_entry_set_perm(x, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case 'd':
        archive_entry_set_filetype(x, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(x, AE_IFLNK);
        archive_entry_set_symlink(x, e.data.c_str());
        break;
      case 'h':
        // A hard link is a regular entry that names another member. No size is set and no data
        // follows, since the content belongs to the entry it names.
        archive_entry_set_filetype(x, AE_IFREG);
        archive_entry_set_hardlink(x, e.data.c_str());
        break;
      case 'p':
        archive_entry_set_filetype(x, AE_IFIFO);
        break;
      default:
        archive_entry_set_filetype(x, AE_IFREG);
        // The size is part of the tar header, so it must be known before the header is written;
        // data beyond it would not be stored.
        archive_entry_set_size(x, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, x);
    if (e.type == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(x);
  }
  // Closing pushes the last compressed blocks and the end of the archive through the callback. The
  // string is complete only after this, so it must not be returned earlier.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The smallest package the tests treat as acceptable: a plain program in bin, a file whose parent
// folders have no entries of their own, and a link that stays inside. Refusal tests add one bad
// entry to it, so the addition alone explains the refusal.
const std::vector<Entry> GOOD{{"bin", 'd'}, {"bin/Trelvane", 'f', "#!/bin/sh\necho 1.4.1\n"}, {"bin/kvt-engine", 'f', "engine"},
                              {"share/trelvane/display/index.html", 'f', "<html>", 0644}, {"lib", 'l', "bin"}};

std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& sha256 = std::string(64, '0')) {
  // The values are pasted in without JSON escaping, so callers must pass text free of quotes and
  // backslashes. The default digest has the right form, 64 hex digits, which lets a test reach a
  // fault in another field.
  return R"({"version":")" + version + R"(","notes":"Faster replays","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":")" +
         url + R"(","sha256":")" + sha256 + R"(","signature":")" + signature + R"("}}})";
}

// The install of 1.4.0 in its folder, the update source serving /static/up/, the maker's key.
class Install : public ::testing::Test {
 public:
  // Declared first because the paths, the key files and the server's root are built from it.
  // Members are destroyed in reverse order, so the server goes before the folder it serves.
  TempDir dir;
  fs::path root = dir / "Trelvane";
  fs::path site = dir / "site";
  Maker maker{dir.path(), "maker"};
  std::unique_ptr<kvt::testing::ArchiveServer> server;

  void SetUp() override {
    fs::create_directories(root / "versions" / "1.4.0" / "bin");
    kvt::testing::write_file(root / "versions" / "1.4.0" / "bin" / "Trelvane", "old");
    // The link's target is relative, and the tests compare the stored text, so "versions/1.4.0"
    // has to be written exactly like this.
    fs::create_directory_symlink("versions/1.4.0", root / "current");
    fs::create_directories(site / "up");
    // The server has to exist before its CA file can be named in the environment, and the variable
    // has to be set before an updater first connects.
    server = std::make_unique<kvt::testing::ArchiveServer>(kvt::testing::ArchiveServerOptions{.root = site, .tls = true});
    ::setenv("KVT_CA_FILE", server->ca_file().c_str(), 1);
  }
  // The environment belongs to the whole process, so the variable must not leak into later tests.
  // Clearing it twice does no harm when a test has already done so.
  void TearDown() override { ::unsetenv("KVT_CA_FILE"); }

  // The path is relative to the site folder, which the server offers under /static/.
  std::string url(const std::string& path) const { return server->base_url() + "/static/" + path; }
  // Filled by position: source address, public key, running version, install folder. The two
  // deadlines keep their defaults, and the slow-source test overrides them.
  Settings settings() const { return {server->base_url() + "/static/up/", maker.public_der, "1.4.0", root}; }
  // Publishes a package with its list; the signature is the maker's over this version and the
  // package's digest unless given, the digest the package's unless given.
  void publish(const std::string& version, const std::string& bytes, std::optional<std::string> signature = std::nullopt,
               std::optional<std::string> link = std::nullopt, std::optional<std::string> digest = std::nullopt) {
    // The package's name follows from its version, so rules for "up/trelvane-1.4.1.tar.gz" apply
    // to whatever was last published as 1.4.1.
    fs::path pkg = site / "up" / ("trelvane-" + version + ".tar.gz");
    kvt::testing::write_file(pkg, bytes);
    // The argument of value_or is evaluated even when a digest is given, so the package must
    // already be on disk here. A given digest replaces the real one in the list and also in the
    // statement signed by default.
    const std::string sha = digest.value_or(sha256_of(pkg));
    // The list is written after the package, so both are in place when publish returns. Without an
    // explicit link the address is the package's own.
    kvt::testing::write_file(site / "up" / "latest.json",
                             manifest(version, link.value_or(url("up/" + pkg.filename().string())),
                                      signature.value_or(maker.sign_release(version, sha)), sha));
  }
  // Everything under the versions folder, as relative names.
  std::vector<std::string> versions_listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "versions")) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and callers compare against an exact list. Since
    // every name is included, a forgotten staging folder or package file makes that comparison
    // fail.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Runs the three steps on one updater: check reads the list, download puts the new version beside
// the old one, and install switches the "current" link. The assertions between them hold each step
// to its own effect.
TEST_F(Install, FindsDownloadsAndMakesCurrentANewerVersion) {
  // The package itself sits behind a redirect that stays https.
  publish("1.4.1", tarball(GOOD), std::nullopt, url("up/moved"));
  // The list names up/moved, and the server sends that on to the real file. The default signature
  // still holds because the address is not part of the signed statement.
  server->set_rule("up/moved", {.status = 302, .headers = {{"Location", url("up/trelvane-1.4.1.tar.gz")}}});
  Updater u(settings());
  auto found = u.check();
  ASSERT_TRUE(found) << found.error();
  // The result has two layers: the outer one says whether the check worked, the inner one whether
  // it found a newer version.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.4.1");
  EXPECT_EQ((*found)->notes, "Faster replays");
  EXPECT_EQ((*found)->pub_date, "2026-12-01T10:00:00Z");

  auto got = u.download();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "1.4.1");
  fs::path v = root / "versions" / "1.4.1";
  EXPECT_EQ(kvt::testing::read_file(v / "bin" / "Trelvane"), "#!/bin/sh\necho 1.4.1\n");
  // Only the owner's execute bit is compared, so the other permission bits don't decide the test.
  EXPECT_EQ(fs::status(v / "bin" / "Trelvane").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(v / "lib"), "bin");
  // Nothing but the two versions: the package and the staging folder are gone; still 1.4.0.
  EXPECT_EQ(versions_listing(), (std::vector<std::string>{"1.4.0", "1.4.1"}));
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.4.0");

  auto installed = u.install();
  ASSERT_TRUE(installed) << installed.error();
  // Only now does the link change. Download left it on 1.4.0, so a running program isn't switched
  // before install is called.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.4.1");
  EXPECT_EQ(kvt::testing::read_file(u.program()), "#!/bin/sh\necho 1.4.1\n");
  EXPECT_EQ(u.program(), root / "current" / "bin" / "Trelvane");
  // Looks at the direct children of the install folder only; the versions folder was already
  // compared name by name.
  for (const auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(Install, ThePackageTargetsTopFolderIsTheVersionsFolder) {
  std::vector<Entry> nested;
  for (Entry e : GOOD) {
    // Only the names get the prefix. The link's target stays "bin", since a relative target counts
    // from the link's own folder: top/lib still leads to top/bin.
    e.name = "trelvane-1.4.1-linux-x86_64/" + e.name;
    nested.push_back(e);
  }
  publish("1.4.1", tarball(nested));
  Updater u(settings());
  ASSERT_TRUE(u.check());
  auto got = u.download();
  ASSERT_TRUE(got) << got.error();
  // The single top folder is dropped, so the program sits directly at versions/1.4.1/bin.
  EXPECT_EQ(kvt::testing::read_file(root / "versions" / "1.4.1" / "bin" / "Trelvane"), "#!/bin/sh\necho 1.4.1\n");
  EXPECT_EQ(versions_listing(), (std::vector<std::string>{"1.4.0", "1.4.1"}));
  // Two top folders are not one package's.
  auto twice = nested;
  // With a second top folder there is no single one to drop. The program is then not at
  // bin/Trelvane, which is the reason the refusal gives.
  twice.push_back({"other/bin/Trelvane", 'f', "x"});
  // A fresh number is used because versions/1.4.1 now exists. The settings still name 1.4.0 as the
  // running version, so 1.4.2 counts as newer, and any leftover of it would show in the listing.
  publish("1.4.2", tarball(twice));
  Updater v(settings());
  ASSERT_TRUE(v.check());
  auto refused = v.download();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("has no bin/Trelvane"), std::string::npos) << refused.error();
  EXPECT_EQ(versions_listing(), (std::vector<std::string>{"1.4.0", "1.4.1"}));
}

TEST_F(Install, ALowerOrEqualVersionIsNoUpdate) {
  // "1.4" equals 1.4.0 because a missing part counts as zero. 0.99.99 loses on its first part, 0
  // against 1, whatever follows.
  for (const char* version : {"1.4.0", "1.3.9", "1.4", "0.99.99"}) {
    publish(version, tarball(GOOD));
    Updater u(settings());
    auto found = u.check();
    ASSERT_TRUE(found) << found.error();
    // Having nothing newer is a successful check with an empty result, not an error. A download
    // after it must fail, as there is nothing to fetch.
    EXPECT_FALSE(found->has_value()) << version;
    EXPECT_FALSE(u.download()) << version;
  }
}

// Each case publishes one faulty offer and names a piece of the expected error. Matching the text
// matters: a package refused for some other reason would otherwise hide a check that no longer
// works.
TEST_F(Install, RefusedPackagesLeaveTheInstallAsItWas) {
  Maker other(dir.path(), "other");
  std::string good = tarball(GOOD);
  std::string tampered = good;
  // Flipping one bit in the middle keeps the length, so the size can't give the change away and
  // the digest has to.
  tampered[tampered.size() / 2] ^= 0x01;
  auto with = [](Entry extra) {
    auto entries = GOOD;
    entries.push_back(std::move(extra));
    return tarball(entries);
  };
  struct Case {
    const char* name;
    // Takes the fixture as an argument so that the table can be built once and each case run
    // later, after the rules of the one before are cleared.
    std::function<void(Install&)> publish;
    const char* error;  // a piece of the failure's text
  };
  const std::vector<Case> cases = {
      {"a tampered byte", [&](Install& t) {
         // A scratch copy, there only so that its digest can be taken. The list never points at
         // p.tar.gz; publish writes the offered package under its own name.
         fs::path pkg = t.site / "up" / "p.tar.gz";
         kvt::testing::write_file(pkg, good);
         const std::string sha = sha256_of(pkg);
         // The list and signature are right for the good bytes while the server holds the changed
         // ones. The signature therefore passes, and the fault appears only once the package has
         // been downloaded.
         t.publish("1.4.1", tampered, t.maker.sign_release("1.4.1", sha), std::nullopt, sha);
       }, "doesn't match the digest its signed list gives"},
      {"another key's signature", [&](Install& t) {
         fs::path pkg = t.site / "up" / "p.tar.gz";
         kvt::testing::write_file(pkg, good);
         // The statement is correct in every word and only the key is wrong, so nothing but the
         // signature check can refuse it.
         t.publish("1.4.1", good, other.sign_release("1.4.1", sha256_of(pkg)));
       }, "not signed with this build's key"},
      {"the package's bytes signed, as before, not its release", [&](Install& t) {
         fs::path pkg = t.site / "up" / "p.tar.gz";
         kvt::testing::write_file(pkg, good);
         // The right key signed the package's bytes instead of the statement. Such a signature
         // says nothing about the version and so must not be accepted.
         t.publish("1.4.1", good, t.maker.sign(pkg));
       }, "not signed with this build's key"},
      {"a signed older release offered as 9.9.9", [&](Install& t) {
         fs::path pkg = t.site / "up" / "p.tar.gz";
         kvt::testing::write_file(pkg, good);
         const std::string sha = sha256_of(pkg);
         // Key and digest are both genuine; only the version in the list differs from the signed
         // one. Accepting it would let an old release be installed under a higher number.
         t.publish("9.9.9", good, t.maker.sign_release("1.3.0", sha), std::nullopt, sha);
       }, "signature doesn't match its version 9.9.9"},
      {"a signed release with another package's digest", [&](Install& t) {
         fs::path pkg = t.site / "up" / "p.tar.gz";
         kvt::testing::write_file(pkg, good);
         // The 64 letters have the form of a digest, so the list's format check passes. The signed
         // statement holds the real digest, and the mismatch breaks the signature.
         t.publish("1.4.1", good, t.maker.sign_release("1.4.1", sha256_of(pkg)), std::nullopt, std::string(64, 'a'));
       }, "not signed with this build's key"},
      {"an http address", [&](Install& t) {
         // "https" has five characters, so substr(5) leaves "://" and the rest, and the result
         // differs from the good address only in its scheme.
         std::string http = "http" + t.url("up/trelvane-1.4.1.tar.gz").substr(5);
         t.publish("1.4.1", good, std::nullopt, http);
       }, "isn't https"},
      {"a redirect to http", [&](Install& t) {
         t.publish("1.4.1", good, std::nullopt, t.url("up/moved"));
         std::string http = "http" + t.url("up/trelvane-1.4.1.tar.gz").substr(5);
         // The list's own address is https here, so the check accepts it. The refusal has to come
         // while the redirect is followed.
         t.server->set_rule("up/moved", {.status = 301, .headers = {{"Location", http}}});
       }, "redirected to an address that isn't https"},
      {"a truncated download", [&](Install& t) {
         t.publish("1.4.1", good);
         // The server stops after half of the package's bytes. The list is sound, so the failure
         // belongs to the download.
         t.server->set_rule("up/trelvane-1.4.1.tar.gz", {.cut_after = good.size() / 2});
       }, "cut short"},
      {"a missing package", [&](Install& t) {
         t.publish("1.4.1", good, std::nullopt, t.url("up/none.tar.gz"));
       }, "answered 404"},
      {"an absolute entry", [&](Install& t) { t.publish("1.4.1", with({"/tmp/evil", 'f', "x"})); }, "absolute name"},
      {"an entry holding ..", [&](Install& t) { t.publish("1.4.1", with({"bin/../../evil", 'f', "x"})); }, "holds \"..\""},
      {"a link leading out", [&](Install& t) { t.publish("1.4.1", with({"bin/out", 'l', "../../1.4.0"})); }, "link leading outside"},
      {"a link to an absolute path", [&](Install& t) { t.publish("1.4.1", with({"etc", 'l', "/etc"})); }, "link leading outside"},
      {"a hard link out", [&](Install& t) { t.publish("1.4.1", with({"bin/hard", 'h', "../x"})); }, "holds \"..\""},
      {"a fifo", [&](Install& t) { t.publish("1.4.1", with({"bin/pipe", 'p'})); }, "neither a file"},
      {"no program", [&](Install& t) { t.publish("1.4.1", tarball({{"share/x", 'f', "x"}})); }, "has no bin/Trelvane"},
      {"not an archive", [&](Install& t) { t.publish("1.4.1", std::string(4096, 'z')); }, "can't unpack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules outlive a case: the cut-off rule for trelvane-1.4.1.tar.gz would truncate the package
    // of each later case that uses that name.
    server->clear_rules();
    c.publish(*this);
    // Refused by the check (the list's own faults) or by the download.
    Updater u(settings());
    auto found = u.check();
    // A check that finds no update would never reach the refusal being tested, so that outcome
    // fails the case at once.
    ASSERT_TRUE(!found || found->has_value()) << "no update";
    std::string error = found ? "" : found.error();
    if (found) {
      auto got = u.download();
      // "downloaded" matches none of the expected pieces, so a package accepted by mistake fails
      // the comparison below with a readable message.
      error = got ? "downloaded" : got.error();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(versions_listing(), std::vector<std::string>{"1.4.0"});
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.4.0");
    EXPECT_FALSE(fs::exists(dir / "evil") || fs::exists("/tmp/evil"));
    // After a refused check or download there is nothing to make current, so install must fail as
    // well.
    EXPECT_FALSE(u.install());
  }
}

// Packages whose entries each pass the per-entry checks but whose links, once on disk, lead out
// of the version's folder or leave no plain program: each refused with nothing left of it, and
// the running install's files untouched.
TEST_F(Install, PackagesThatLeadOutOnceUnpackedAreRefused) {
  auto with = [](std::vector<Entry> extra) {
    auto entries = GOOD;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return tarball(entries);
  };
  // Leaves out the program so that a case can supply its own bin/Trelvane without a second entry
  // of the same name.
  auto without_program = [](std::vector<Entry> extra) {
    std::vector<Entry> entries{{"bin", 'd'}, {"bin/kvt-engine", 'f', "engine"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return tarball(entries);
  };
  // Read as text, "a/.." is the package folder itself. On disk, a resolves to the package folder,
  // so b leads to the folder above it and c one higher still. That is why the links are judged
  // again once they are on disk.
  const std::vector<Entry> chain{{"a", 'l', "."}, {"b", 'l', "a/.."}, {"c", 'l', "b/.."}};
  struct Case {
    const char* name;
    std::string package;
    const char* error;
  };
  // The expected text shows which rule caught the package: the links on disk, the unpacker, or the
  // demand that bin/Trelvane be a plain file reached through a real folder.
  const std::vector<Case> cases = {
      {"a chain of links climbing out", with(chain), "link leading outside"},
      {"a chain's end inside a folder", with({{"share/a", 'l', ".."}, {"share/b", 'l', "a/.."}}), "link leading outside"},
      {"a link through a chain to the running program",
       with({{"a", 'l', "."}, {"b", 'l', "a/.."}, {"share/old", 'l', "../b/1.4.0/bin/Trelvane"}}), "link leading outside"},
      {"a link leading nowhere", with({{"share/gone", 'l', "missing"}}), "link leading outside"},
      // The unpacker itself refuses to make it.
      {"a hard link through a chain", with({{"a", 'l', "."}, {"b", 'l', "a/.."}, {"share/hard", 'h', "b/1.4.0/bin/Trelvane"}}),
       "can't unpack \"share/hard\""},
      {"the program a link to the engine", without_program({{"bin/Trelvane", 'l', "kvt-engine"}}), "plain file"},
      {"the program a link out through a chain",
       without_program({{"a", 'l', "."}, {"b", 'l', "a/.."}, {"bin/Trelvane", 'l', "../b/1.4.0/bin/Trelvane"}}), "plain file"},
      {"the program's folder a link", tarball({{"tools", 'd'}, {"tools/Trelvane", 'f', "x"}, {"bin", 'l', "tools"}}), "plain file"},
      {"the top folder's link out of it",
       [] {
         std::vector<Entry> nested;
         for (Entry e : GOOD) {
           e.name = "top/" + e.name;
           nested.push_back(e);
         }
         // While the package is unpacked, ".." seen from top is still inside. Once top becomes the
         // version's folder, the same link points out of it.
         nested.push_back({"top/up", 'l', ".."});
         return tarball(nested);
       }(),
       "link leading outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("1.4.1", c.package);
    Updater u(settings());
    auto found = u.check();
    // The list is correctly signed in all these cases, so the check has to succeed and the refusal
    // has to come from the download.
    ASSERT_TRUE(found && found->has_value()) << (found ? "no update" : found.error());
    auto got = u.download();
    ASSERT_FALSE(got) << "downloaded";
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    EXPECT_EQ(versions_listing(), std::vector<std::string>{"1.4.0"});
    EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.4.0");
    EXPECT_EQ(kvt::testing::read_file(root / "versions" / "1.4.0" / "bin" / "Trelvane"), "old");
    // A hard link made through the chain would raise the running program's link count to 2 without
    // changing its content, which the comparison above would miss.
    EXPECT_EQ(fs::hard_link_count(root / "versions" / "1.4.0" / "bin" / "Trelvane"), 1u);
    EXPECT_FALSE(u.install());
  }
}

// A source that answers too late: the check and the download each give up at their deadline
// with the same words, and the install stays as it was.
TEST_F(Install, ASlowSourceFailsAtTheDeadline) {
  Settings quick = settings();
  // The server's answer is held back for five seconds against a one-second deadline, which leaves
  // a wide margin on a slow machine.
  quick.list_deadline = 1s;
  quick.package_deadline = 1s;
  publish("1.4.1", tarball(GOOD));
  server->set_rule("up/latest.json", {.delay = 5s});
  auto found = Updater(quick).check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "the update source is too slow");

  // The list has to answer promptly again, or the download's own deadline would never be reached.
  server->clear_rules();
  server->set_rule("up/trelvane-1.4.1.tar.gz", {.delay = 5s});
  Updater u(quick);
  auto listed = u.check();
  ASSERT_TRUE(listed && listed->has_value()) << (listed ? "no update" : listed.error());
  auto got = u.download();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the update source is too slow");
  EXPECT_EQ(versions_listing(), std::vector<std::string>{"1.4.0"});
  // The default deadlines: seconds for the list, minutes for the package.
  EXPECT_EQ(Settings{}.list_deadline, 30s);
  EXPECT_EQ(Settings{}.package_deadline, 20min);
}

TEST_F(Install, ListsThatAreNotUsableFailTheCheck) {
  // The faults sit at successive depths: the JSON, the version, the platform, the signature, the
  // digest. In the last row 88 base64 characters, two of them padding, give 64 bytes, so the
  // signature's form passes and the digest's is what fails.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"not json", "isn't a JSON object"},
      {R"({"version":"1.4.1-beta","platforms":{}})", "no valid version"},
      {R"({"version":"1.4.1","platforms":{"darwin-aarch64":{}}})", "no package for linux-x86_64"},
      {manifest("1.4.1", "https://127.0.0.1/x", "c2hvcnQ="), "isn't base64 of 64 bytes"},
      {manifest("1.4.1", "https://127.0.0.1/x", std::string(86, 'A') + "==", "ABC"), "sha256 isn't 64 lower-case hex digits"},
  };
  for (const auto& [text, error] : cases) {
    // Writes the list directly, without a package, because the check has to fail on the list
    // alone.
    kvt::testing::write_file(site / "up" / "latest.json", text);
    auto found = Updater(settings()).check();
    ASSERT_FALSE(found) << text;
    EXPECT_NE(found.error().find(error), std::string::npos) << found.error();
  }
  fs::remove(site / "up" / "latest.json");
  auto missing = Updater(settings()).check();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("answered 404"), std::string::npos) << missing.error();
  // A server whose certificate is not trusted is not talked to.
  ::unsetenv("KVT_CA_FILE");
  // Runs last in this test: the CA variable is gone by now and isn't set again, so further
  // requests to the server would fail as well.
  auto untrusted = Updater(settings()).check();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("can't fetch"), std::string::npos) << untrusted.error();
}

TEST(Updater, WithoutASourceOrAnInstallFolderNothingHappens) {
  auto none = Updater(Settings{"", "", "1.4.0", std::nullopt}).check();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no update source is configured");
  // A source is set here, but there is neither a key nor an install folder. The test demands a
  // failure without fixing which reason is given.
  EXPECT_FALSE(Updater(Settings{"https://127.0.0.1:1", "", "1.4.0", std::nullopt}).check());
  EXPECT_FALSE(Updater(Settings{"", "", "1.4.0", std::nullopt}).install());
}

TEST(Updater, VersionsCompareByNumericParts) {
  struct Case {
    const char* candidate;
    const char* running;
    bool newer;
  };
  for (const Case& c : std::vector<Case>{{"1.4.1", "1.4.0", true},
                                         {"1.10.0", "1.9.9", true},
                                         {"2", "1.99.99", true},
                                         {"1.4.0.1", "1.4", true},
                                         {"1.4", "1.4.0", false},
                                         {"1.4.0", "1.4.0", false},
                                         {"1.3.10", "1.4.0", false},
                                         {"01.4.1", "1.4.0", true},
                                         {"1.4.1-beta", "1.4.0", false},
                                         {"1..4", "1.4.0", false},
                                         {"", "1.4.0", false},
                                         {"1.4.", "1.4.0", false},
                                         {"4294967296", "1.4.0", false},
                                         {" 1.5", "1.4.0", false}})
    EXPECT_EQ(newer(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
}

TEST(Updater, EntryNamesAndLinksStayInsideTheFolder) {
  // A leading "./" and doubled slashes are dropped. The fallback "?" turns an unexpected refusal
  // into a failed comparison.
  EXPECT_EQ(entry_path("./bin//Trelvane").value_or("?"), "bin/Trelvane");
  // Names with nothing left, such as "./.", are refused. So is any "..", even in "a/.." where the
  // path would stay inside.
  for (const char* bad : {"", "/bin", "..", "a/../b", "./.", "a/.."}) EXPECT_FALSE(entry_path(bad)) << bad;
  struct Case {
    const char* entry;
    const char* target;
    bool inside;
  };
  // The target is followed from the link's own folder. For a/l with "b/../../x" the path goes a,
  // a/b, a, top, then x, so it stays inside. With "./../../x" it goes a, top and then above the
  // top, so it leaves. Nothing here exists on disk; the judgement is made on the text alone.
  for (const Case& c : std::vector<Case>{{"a/b/l", "../x", true},
                                         {"a/l", "b/../../x", true},
                                         {"l", "./x", true},
                                         {"l", "../x", false},
                                         {"a/l", "./../../x", false},
                                         {"a/l", "../b/../../x", false},
                                         {"l", "/x", false},
                                         {"l", "", false}})
    EXPECT_EQ(link_inside(c.entry, c.target), c.inside) << c.entry << " -> " << c.target;
}

TEST(Updater, UnpacksBeneathAFolderReachedThroughALink) {
  // A home folder kept elsewhere and linked in is common; only links inside the package count.
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  kvt::testing::write_file(dir / "p.tar.gz", tarball(GOOD));
  // The folder "v" doesn't exist yet and is made by unpacking. The link on the way to it belongs
  // to the user, not to the package, so it may be followed.
  auto done = unpack_package(dir / "p.tar.gz", dir / "linked" / "v");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(kvt::testing::read_file(dir / "real" / "v" / "bin" / "kvt-engine"), "engine");
  // ...and a package's own link is still not followed by a later entry
  kvt::testing::write_file(dir / "q.tar.gz", tarball({{"sub", 'l', "."}, {"sub/x", 'f', "y"}}));
  // sub leads to the package folder itself, so sub/x would land inside. It is refused all the
  // same, because no entry may be written through a link from the package.
  EXPECT_FALSE(unpack_package(dir / "q.tar.gz", dir / "linked" / "w"));
  // A failed unpacking takes its target folder away again, including what was already written.
  EXPECT_FALSE(fs::exists(dir / "real" / "w"));
}

TEST(Updater, TheInstallFolderIsFoundFromTheProgramsPath) {
  // The expected layout is the root, then versions, a version number, bin and the program. The
  // refused paths each break one part of it: no versions folder, a name that is no version, no
  // bin.
  EXPECT_EQ(install_root("/opt/T/versions/1.4.0/bin/Trelvane"), fs::path("/opt/T"));
  EXPECT_FALSE(install_root("/usr/bin/Trelvane"));
  EXPECT_FALSE(install_root("/opt/T/versions/latest/bin/Trelvane"));
  EXPECT_FALSE(install_root("/opt/T/versions/1.4.0/Trelvane"));
}

// True while the process runs; a zombie counts as gone.
bool alive(pid_t pid) {
  // A process that is gone has no such file. The read then yields an empty string, and the
  // function answers false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may itself hold spaces or a closing one, so the
  // last parenthesis is searched for. The state letter is two characters after it, as the S in "12
  // (a b) S".
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(Restart, TheEngineIsGoneBeforeTheNewProgramStarts) {
  TempDir dir;
  fs::create_directories(dir / "log");
  fs::path report = dir / "report";
  // The "new version": reports whether the old engine is still there the moment it starts.
  fs::path program = dir / "Trelvane";
  // The script gets the engine's pid as its first argument and the report's path as its second.
  // Signal 0 only asks whether the process exists, and since a zombie still answers, its state is
  // looked up too.
  kvt::testing::write_file(program,
                           "#!/bin/sh\nif kill -0 \"$1\" 2>/dev/null && ! grep -q '^State:.Z' /proc/$1/status; then echo alive; else echo gone; fi > \"$2\"\n"
                           "if [ -e /proc/$$/fd/57 ]; then echo 'fd 57 came along' >> \"$2\"; fi\n");
  fs::permissions(program, fs::perms::owner_all);
  // A successful restart replaces the calling process, so it has to happen in a child while the
  // test lives on in the parent. The variables set for the fake engine stay in the child as well.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("KVT_BIN", fs::absolute(kvt::testing::source_dir() / "tests" / "desktop" / "fake_engine.py").c_str(), 1);
    ::setenv("FAKE_LOG", (dir / "log").c_str(), 1);
    ::setenv("FAKE_CASE", "ready", 1);
    auto engine = std::make_shared<sidecar::Sidecar>(sidecar::Timing{50ms, 5000ms, 20ms});
    sidecar::Hooks hooks;
    hooks.resolve = [&] { return sidecar::Places{dir / "app", std::nullopt, std::nullopt}; };
    // The thread holds its own copies of the shared engine and the hooks. The hook's reference to
    // the temporary folder stays valid because this function never returns in the child.
    std::thread([engine, hooks] { engine->supervise(hooks); }).detach();
    auto status = engine->wait_ready();
    if (status.state != sidecar::State::Ready) {
      std::fprintf(stderr, "the engine didn't start: %s\n", status.failure.c_str());
      ::_exit(3);
    }
    std::string pid = std::to_string(static_cast<long>(status.ready.find("pid")->number()));
    // The child's memory is lost to the parent, so the pid is passed on through a file before the
    // restart.
    kvt::testing::write_file(dir / "engine-pid", pid);
    // An open descriptor without close-on-exec, as a library might leave one.
    ::dup2(::open("/dev/null", O_RDONLY), 57);
    // The first argument is the program's own name, so the script sees the pid as $1 and the
    // report as $2. The next line is reached only if the restart fails; exit code 4 then tells
    // that apart from 3, an engine that didn't start.
    restart(*engine, program, {program.string(), pid, report.string()});
    ::_exit(4);
  }
  int status = 0;
  // Replacing the program keeps the process id, so waiting for the child also waits for the script
  // it has become.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The exact comparison covers two things: the engine had ended, and no second line reports that
  // descriptor 57 was inherited.
  EXPECT_EQ(kvt::testing::read_file(report), "gone\n");
  EXPECT_FALSE(alive(static_cast<pid_t>(std::stol(kvt::testing::read_file(dir / "engine-pid")))));
}

}  // namespace
}  // namespace trelvane::update
