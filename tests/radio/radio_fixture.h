// The outside world of the team-radio tests: a fake archive holding clips, a fake speech-to-text
// service, and a private secrets folder for the key, all set through the process environment
// (KVT_FEED_URL, KVT_STT_URL, KVT_CA_FILE, KVT_SECRETS=file, XDG_STATE_HOME) while it lives.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "archive/archive_server.h"
#include "radio/keystore.h"
#include "radio/stt_server.h"
#include "testing/testing.h"

namespace kvt::radio::fake {

inline const std::string MEXICO = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
inline const std::string ALBON = "TeamRadio/ALEALB01_23_20251025_155858.mp3";
inline const std::string KEY = "gsk_test_0123456789";

struct World {
  kvt::testing::TempDir files, root, state;
  kvt::testing::ArchiveServer archive{{.root = files.path()}};
  std::unique_ptr<kvt::testing::SttServer> stt;

  explicit World(bool tls = false) {
    stt = std::make_unique<kvt::testing::SttServer>(kvt::testing::SttServerOptions{.tls = tls, .key = KEY, .answers = {}});
    ::setenv("KVT_FEED_URL", archive.base_url().c_str(), 1);
    ::setenv("KVT_STT_URL", stt->origin().c_str(), 1);
    ::setenv("KVT_SECRETS", "file", 1);
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    if (tls) ::setenv("KVT_CA_FILE", stt->ca_file().c_str(), 1);
    else ::unsetenv("KVT_CA_FILE");
  }
  ~World() { ::unsetenv("KVT_CA_FILE"); }

  // A clip in the archive, and its canned answer at the service.
  void clip(const std::string& clip, const std::string& mp3, const std::string& answer) {
    std::filesystem::path p = files.path() / MEXICO / clip;
    std::filesystem::create_directories(p.parent_path());
    kvt::testing::write_file(p, mp3);
    stt->set_answer(clip.substr(clip.rfind('/') + 1), answer);
  }
  void store_key(const std::string& key = KEY) {
    if (auto saved = keystore::save(key); !saved) throw std::runtime_error(saved.error().message());
  }
  std::filesystem::path transcript(const std::string& clip) const {
    std::filesystem::path p = root.path() / MEXICO / clip;
    p.replace_extension("json");
    return p;
  }
};

}  // namespace kvt::radio::fake
