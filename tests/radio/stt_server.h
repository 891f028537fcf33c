// A local stand-in for the speech-to-text service on 127.0.0.1 (HTTP, or HTTPS with a throwaway
// certificate): it checks the bearer key, parses the multipart upload (field order, file name,
// audio/mpeg) and answers canned verbose_json by file name, or what a test scripts: a status with
// headers and a body, a stall, or an echo of the Authorization header in an error body. Every
// request is logged with its parsed parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvt::testing {

// One part of a multipart body as the server read it.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

struct SttRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<FormPart> parts;  // empty unless the body parsed as multipart
  std::optional<std::string> header(std::string_view name) const;
};

// A scripted answer.
struct SttReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before the answer (a stall: longer than the client waits)
};

struct SttServerOptions {
  bool tls = false;
  // The key the server knows; a request with another bearer gets 401 whose body echoes the
  // Authorization header it got (so a leak through an error text would show).
  std::string key = "gsk_test_key";
  // Canned verbose_json answers by uploaded file name; another name gets 404.
  std::map<std::string, std::string> answers;
};

// Serves from construction to destruction, one thread per connection; members may be called
// from any thread.
class SttServer {
 public:
  explicit SttServer(SttServerOptions options);
  ~SttServer();
  SttServer(const SttServer&) = delete;
  SttServer& operator=(const SttServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://…", the origin to give KVT_STT_URL.
  std::string origin() const;
  // The PEM to give KVT_CA_FILE (TLS only).
  std::filesystem::path ca_file() const;

  // When set, asked first for every request after it was read and logged: its answer, or none
  // for the default handling.
  void script(std::function<std::optional<SttReply>(const SttRequest&)> rule);
  void set_answer(const std::string& file_name, std::string verbose_json);
  void set_key(std::string key);

  std::vector<SttRequest> requests() const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A verbose_json answer with one segment holding `text` from 0 to `duration`, with words spread
// evenly over it.
std::string verbose_json(const std::string& text, double duration);

// The real human transcripts of team-radio clips by file name (with_human_reference.json).
std::map<std::string, std::string> human_transcripts();

// An MP3 of `text` spoken by espeak-ng and encoded by lame; throws when either is missing.
std::string spoken_mp3(const std::string& text);

}  // namespace kvt::testing
