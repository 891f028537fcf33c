// What the program loads, from the loader's own list (LD_DEBUG=files): the version and a
// session rebuild start without the libraries that only the account commands (the keyring's
// libsecret and GLib), the speaker model and its clips (the reader library, protobuf, the MP3
// decoder), a solve (the reference BLAS and LAPACK, the Fortran runtime) or Unicode's case
// mapping (ICU) need, nor libcurl and its TLS, LDAP, SSH and HTTP/2 stack that only a fetch
// needs; an account command still loads the keyring's library when it asks for the token, and
// a probe of the archive loads curl, which shows the list sees what is loaded late as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <sstream>
#include <string_view>

#include "cli/cli_run.h"

namespace kvt::cli {
namespace {

using testing::Outcome;
using testing::run_binary;

// The loader's list split from what the program itself wrote to standard error.
struct Trace {
  std::set<std::string> files;  // every file the loader opened, by its name without the folder
  std::string said;             // the other lines
};

Trace trace(const std::string& err) {
  Trace t;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // The loader's lines start with the process id and a colon.
    const size_t digits = line.find_first_not_of(" 0123456789");
    if (digits == std::string::npos || digits == 0 || line[digits] != ':') {
      t.said += line + "\n";
      continue;
    }
    const size_t at = line.find("file=");
    if (at == std::string::npos) continue;
    const std::string name = line.substr(at + 5, line.find_first_of(" \t;", at + 5) - at - 5);
    t.files.insert(name.substr(name.rfind('/') + 1));
  }
  return t;
}

// Name prefixes of the libraries that are loaded only by the commands that use them.
constexpr std::string_view KEYRING[] = {"libsecret-1.", "libglib-2.0.", "libgio-2.0.", "libgobject-2.0."};
// A fetch: curl and the libraries only it brings (it asks the keyring for the token first).
constexpr std::string_view FETCH[] = {
    "libsecret-1.", "libglib-2.0.", "libgio-2.0.", "libgobject-2.0.",  // the keyring
    "libcurl.", "libnghttp2.", "libssh2.", "libldap-", "liblber-", "librtmp.", "libpsl.", "libidn2.",
    "libgssapi_krb5.", "libkrb5.", "libgnutls.", "libbrotlidec.", "libsasl2.",
};
constexpr std::string_view LATE[] = {
    "libsecret-1.", "libglib-2.0.", "libgio-2.0.", "libgobject-2.0.",  // the keyring
    "kvt-onnx-reader.so", "libprotobuf", "libonnx", "libmpg123.",      // the speaker model and clips
    "libblas64.", "liblapack64.", "libgfortran.",                      // a solve
    "libicuuc.", "libicudata.",                                        // driver codes, transcripts
    "libcurl.", "libnghttp2.", "libssh2.", "libldap-", "liblber-",     // a fetch
    "librtmp.", "libpsl.", "libidn2.", "libgssapi_krb5.", "libkrb5.",
    "libgnutls.", "libbrotlidec.", "libsasl2.",
};

TEST(Startup, CommandsLoadOnlyWhatTheyUse) {
  kvt::testing::TempDir root, state;
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int code;
    std::span<const std::string_view> allowed;  // of LATE
    const char* needs;                          // a library it must load, or none
  } cases[] = {
      {"version", {"--version"}, 0, {}, nullptr},
      {"session", {"session", "2025/2025-10-26_Nowhere/2025-10-25_Qualifying/"}, 1, {}, nullptr},
      {"status through the keyring", {"status"}, 1, KEYRING, "libsecret-1.so.0"},
      {"probe of the archive", {"probe"}, 1, FETCH, "libcurl.so.4"},
  };
  // The keyring's bus is out of reach: the status fails there, having loaded libsecret to ask.
  // Nothing listens on the feed's port: the probe fails there, having loaded curl to ask.
  const std::vector<std::string> env = {"LD_DEBUG=files", "KVT_DATA=" + root.path().string(), "KVT_SECRETS=keyring",
                                        "KVT_FEED_URL=http://127.0.0.1:9", "XDG_STATE_HOME=" + state.path().string(),
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_binary(c.words, "", env);
    const Trace t = trace(o.err);
    EXPECT_EQ(o.code, c.code) << t.said;
    ASSERT_TRUE(t.files.contains("libc.so.6")) << "no loader list in:\n" << o.err.substr(0, 400);
    auto among = [&](std::span<const std::string_view> prefixes, const std::string& name) {
      return std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); });
    };
    for (const std::string& name : t.files) {
      if (among(LATE, name) && !among(c.allowed, name)) ADD_FAILURE() << c.name << " loads " << name;
    }
    if (c.needs) {
      EXPECT_TRUE(t.files.contains(c.needs)) << c.name << " never loads " << c.needs;
    }
  }
}

}  // namespace
}  // namespace kvt::cli
