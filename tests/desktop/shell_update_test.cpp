// The update end to end: Trelvane 1.4.0 installed as versions/1.4.0 with its current link, a
// loopback HTTPS server offering a 1.4.1 package made and signed here (a key pair from the openssl
// command line), the engine the web suites' fake engine. The quiet check at start finds it,
// downloads it and the notice says "Trelvane 1.4.1 is ready"; "Restart" stops the engine and
// starts the new version, which reports its start, and whether the old engine was still there.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include "archive/archive_server.h"
#include "numerics/base64.h"
#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

std::string sh(const std::string& command) {
  int code = -1;
  std::string out = kvt::testing::run(command + " 2>&1", {}, &code);
  EXPECT_EQ(code, 0) << command << "\n" << out;
  return out;
}

// A gzip-compressed tar holding one executable script as bin/Trelvane.
std::string package(const std::string& script) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* p, const void* d, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(d), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "bin/Trelvane");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  archive_entry_set_size(e, static_cast<la_int64_t>(script.size()));
  archive_write_header(a, e);
  archive_write_data(a, script.data(), script.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(ShellUpdate, FoundAtStartReadyInTheNoticeAndTheRestartStopsTheEngineFirst) {
  const char* assets = std::getenv("KVT_TRELVANE_ASSETS");
  if (!assets || fs::path(assets).filename() != "dist") GTEST_SKIP() << "Trelvane was built with its start page (no web/dist)";
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "no /usr/bin/node";
  kvt::testing::TempDir dir;

  // The install: the program copied in (its own path names the install), the current link.
  const fs::path root = dir / "Trelvane";
  fs::create_directories(root / "versions" / "1.4.0" / "bin");
  fs::copy_file(std::getenv("KVT_TRELVANE_UPDATABLE"), root / "versions" / "1.4.0" / "bin" / "Trelvane");
  fs::create_directory_symlink("versions/1.4.0", root / "current");

  // The maker's key pair and the signed 1.4.1, whose program reports its start and whether the
  // engine the old one started is still running.
  const fs::path report = dir / "report";
  const fs::path engine_pid = dir / "engine-pid";
  sh("openssl genpkey -algorithm ed25519 -out '" + (dir / "key.pem").string() + "'");
  sh("openssl pkey -in '" + (dir / "key.pem").string() + "' -pubout -outform DER -out '" + (dir / "key.der").string() + "'");
  const fs::path site = dir / "site";
  fs::create_directories(site / "up");
  const std::string script = "#!/bin/sh\n"
                             "pid=$(cat '" + engine_pid.string() + "')\n"
                             "if [ -e /proc/$pid ] && ! grep -q '^State:.Z' /proc/$pid/status; then old=alive; else old=gone; fi\n"
                             "echo \"1.4.1 started, the old engine $old\" > '" + report.string() + "'\n";
  kvt::testing::write_file(site / "up" / "trelvane-1.4.1.tar.gz", package(script));
  // The maker signs the release's statement: its version, platform and package digest.
  const std::string sha = sh("sha256sum '" + (site / "up" / "trelvane-1.4.1.tar.gz").string() + "'").substr(0, 64);
  kvt::testing::write_file(dir / "statement", "trelvane update\nversion 1.4.1\nplatform linux-x86_64\nsha256 " + sha + "\n");
  sh("openssl pkeyutl -sign -rawin -inkey '" + (dir / "key.pem").string() + "' -in '" + (dir / "statement").string() +
     "' -out '" + (dir / "sig").string() + "'");
  kvt::testing::ArchiveServer server({.root = site, .tls = true});
  kvt::testing::write_file(site / "up" / "latest.json",
                           R"({"version":"1.4.1","notes":"","pub_date":"2026-12-01T10:00:00Z","platforms":{"linux-x86_64":{"url":")" +
                               server.base_url() + "/static/up/trelvane-1.4.1.tar.gz" + R"(","sha256":")" + sha + R"(","signature":")" +
                               kvt::base64::encode(kvt::testing::read_file(dir / "sig")) + R"("}}})");

  const fs::path engine = kvt::testing::source_dir() / "web" / "test" / "fake-engine" / "serve.mjs";
  ::setenv("KVT_TRELVANE", (root / "current" / "bin" / "Trelvane").c_str(), 1);
  Shell shell({"KVT_BIN=" + fs::absolute(engine).string(), "KVT_CA_FILE=" + server.ca_file().string(),
               "KVT_TEST_UPDATE_ENDPOINT=" + server.base_url() + "/static/up",
               "KVT_TEST_UPDATE_KEY=" + kvt::base64::encode(kvt::testing::read_file(dir / "key.der"))});
  ASSERT_TRUE(shell.ok());
  auto js = [&](const std::string& s) { return shell.run(s); };
  ASSERT_TRUE(wait_until([&] {
    return js("const n = document.querySelector('[data-notice=ready] span'); return n ? n.textContent : null") ==
           kvt::json::Value("Trelvane 1.4.1 is ready");
  }, 60s)) << text(js("return document.body.innerText"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.4.0");
  EXPECT_TRUE(fs::is_regular_file(root / "versions" / "1.4.1" / "bin" / "Trelvane"));

  auto ready = shell.invoke("service_ready");
  ASSERT_TRUE(ready.find("ok")->as_bool()) << text(ready);
  const auto pid = static_cast<pid_t>(ready.find("value")->find("pid")->number());
  ASSERT_TRUE(running(pid));
  kvt::testing::write_file(engine_pid, std::to_string(pid));

  const auto clicked = std::chrono::steady_clock::now();
  js("document.querySelector('[data-notice=ready] button.app-primary').click(); return 1");
  ASSERT_TRUE(wait_until([&] { return fs::exists(report) && fs::file_size(report) > 0; }, 30s));
  EXPECT_EQ(kvt::testing::read_file(report), "1.4.1 started, the old engine gone\n");
  // The engine left on its stdin's end, well inside the grace time, and the new version is current.
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 6s);
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.4.1");
}

}  // namespace
}  // namespace trelvane::testing
