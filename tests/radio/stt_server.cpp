/*
 * Runs a small blocking HTTP or HTTPS server inside the test process, and builds canned
 * transcripts and spoken audio for tests to use with it. One thread accepts sockets and starts a
 * thread per connection, which reads a request, splits its form into parts, asks `answer` for a
 * reply and writes it back. The script, key, answers and log are shared between the test's threads
 * and the connection threads under one mutex; the sockets' bookkeeping has another. Shutdown
 * depends on order: raise the flag, wake and join the accepting thread, then wake and join the
 * connections.
 */
#include "radio/stt_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "numerics/json.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"
#include "testing/tls_identity.h"

namespace kvt::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// The casts to unsigned char matter because std::tolower is undefined for negative values other
// than EOF, which a plain char above 127 can become.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The quoted value of `key=` in a Content-Disposition line, or none.
std::optional<std::string> quoted(std::string_view line, std::string_view key) {
  // The leading space keeps a search for `name` from matching inside `filename="a.mp3"`, where the
  // character before `name` is an `e`.
  std::string needle = " " + std::string(key) + "=\"";
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  at += needle.size();
  size_t end = line.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(at, end - at));
}

// The parts of a multipart/form-data body; empty when it does not follow the format.
std::vector<FormPart> parse_form(std::string_view content_type, std::string_view body) {
  size_t b = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || b == std::string_view::npos) return {};
  // Everything after `boundary=` is taken as the boundary, so it has to be the last parameter and
  // unquoted to match the body.
  const std::string delimiter = "--" + std::string(content_type.substr(b + 9));
  std::vector<FormPart> parts;
  size_t at = 0;
  if (!body.starts_with(delimiter)) return {};
  for (;;) {
    // On each turn `at` stands on the first byte of a delimiter. What follows decides: `--` and a
    // line end that finishes the body closes the form, a bare line end opens another part, and
    // anything else rejects the whole body.
    at += delimiter.size();
    if (body.substr(at, 4) == "--\r\n" && at + 4 == body.size()) return parts;
    if (body.substr(at, 2) != "\r\n") return {};
    at += 2;
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) return {};
    std::string_view head = body.substr(at, head_end - at);
    // The search begins right after the blank line, so a part whose delimiter follows at once gets
    // empty data. The line break before a delimiter belongs to the delimiter and not to the data.
    size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) return {};
    FormPart p;
    std::istringstream lines{std::string(head)};
    for (std::string line; std::getline(lines, line);) {
      // getline splits at the line feed and leaves the carriage return; the last header line has
      // none, since `head` stops before it.
      if (line.ends_with('\r')) line.pop_back();
      if (line.starts_with("Content-Disposition: form-data;")) {
        p.name = quoted(line, "name").value_or("");
        p.filename = quoted(line, "filename");
      } else if (line.starts_with("Content-Type: ")) {
        p.content_type = line.substr(14);
      } else {
        // A header line of any other kind discards the parts already read as well, so the caller
        // sees an empty list.
        return {};
      }
    }
    // With head_end at 60 and next at 74, the data is the 10 bytes from 64 up to 74.
    p.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    parts.push_back(std::move(p));
    // Steps over the line break alone, so that `at` is on the delimiter again as the loop expects.
    at = next + 2;
  }
}

// What the upload must hold, in this order.
const std::vector<std::pair<std::string, std::string>>& expected_fields() {
  // Pairs in a vector rather than a map, because the order is checked and one name occurs twice.
  static const std::vector<std::pair<std::string, std::string>> f{
      {"model", "whisper-large-v3-turbo"},     {"language", "en"},
      {"temperature", "0"},                    {"response_format", "verbose_json"},
      {"timestamp_granularities[]", "word"},   {"timestamp_granularities[]", "segment"}};
  return f;
}

// Describes the first mismatch, or returns an empty string when the upload is as expected. A body
// that failed to parse has no parts and is reported as "got 0". An empty result also guarantees
// that the last part has a file name, which `answer` relies on.
std::string form_problem(const std::vector<FormPart>& parts) {
  const auto& want = expected_fields();
  if (parts.size() != want.size() + 1) return "expected 7 parts, got " + std::to_string(parts.size());
  for (size_t i = 0; i < want.size(); ++i)
    if (parts[i].name != want[i].first || parts[i].data != want[i].second || parts[i].filename ||
        parts[i].content_type)
      return "part " + std::to_string(i) + " is not " + want[i].first + "=" + want[i].second;
  const FormPart& f = parts.back();
  if (f.name != "file" || !f.filename || f.content_type != "audio/mpeg" || f.data.empty())
    return "the last part is not an audio/mpeg file";
  return "";
}

}  // namespace

// The first header with a matching name wins when it is repeated.
std::optional<std::string> SttRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct SttServer::Impl {
  mutable std::mutex mu;  // guards the members up to `log`
  std::function<std::optional<SttReply>(const SttRequest&)> rule;
  std::string key;
  std::map<std::string, std::string> answers;
  std::vector<SttRequest> log;

  std::filesystem::path temp_dir, ca;
  std::optional<ssl::context> tls;
  // Nothing runs this context: accepts, reads and writes are all synchronous calls on their own
  // threads.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread accepting;
  std::mutex conns_mu;  // guards conns and fds
  std::vector<std::thread> conns;
  // Raw handles of sockets owned by the connection threads, kept so that the destructor can
  // interrupt their blocking reads.
  std::vector<int> fds;

  SttReply answer(const SttRequest& r) {
    std::function<std::optional<SttReply>(const SttRequest&)> scripted;
    std::string known;
    {
      // The request is logged before anything can refuse it, so rejected ones show up too. Script
      // and key are copied so that the script runs without the lock: it may stall or call the
      // server's own members without deadlocking on this non-recursive mutex.
      std::lock_guard lock(mu);
      log.push_back(r);
      scripted = rule;
      known = key;
    }
    if (scripted)
      if (auto s = scripted(r)) return *s;
    auto auth = r.header("Authorization");
    // A missing header is an empty optional, which compares unequal to any string, so it also gets
    // the 401.
    if (auth != "Bearer " + known) {
      json::Object e;
      e.push_back("message", "Invalid API Key");
      e.push_back("authorization", auth ? *auth : std::string());
      return SttReply{401, pyjson::dumps(json::Value(json::Object{{"error", json::Value(std::move(e))}}), pyjson::COMPACT_UTF8)};
    }
    if (r.method == "GET" && r.target == "/openai/v1/models") return SttReply{200, R"({"object":"list","data":[]})"};
    if (r.method == "POST" && r.target == "/openai/v1/audio/transcriptions") {
      // Must come before the lookup below, which dereferences the last part's file name.
      if (std::string problem = form_problem(r.parts); !problem.empty()) return SttReply{400, problem};
      std::lock_guard lock(mu);
      auto it = answers.find(*r.parts.back().filename);
      if (it == answers.end()) return SttReply{404, "no answer for " + *r.parts.back().filename};
      return SttReply{200, it->second, {{"Content-Type", "application/json"}}};
    }
    return SttReply{404, "no such route"};
  }

  template <class Stream>
  void serve(Stream& stream) {
    // Lives across requests because a read may take in bytes of the next one; the parser, by
    // contrast, handles a single message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // 64 MiB, above Beast's 1 MiB default for requests. A larger body makes the read fail, which
      // ends the connection without a reply.
      parser.body_limit(64u << 20);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      SttRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      r.parts = parse_form(r.header("Content-Type").value_or(""), r.body);
      SttReply reply = answer(r);
      // Waits in 10 ms slices so that shutdown need not sit out a long stall. A delay of 25 ms
      // takes three slices, at 0, 10 and 20, so about 30 ms.
      for (auto waited = std::chrono::milliseconds(0); waited < reply.delay && !stopping;
           waited += std::chrono::milliseconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (stopping) return;
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body's assignment.
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void connection(tcp::socket socket) {
    if (tls) {
      // The stream refers to the socket instead of owning it, so the shutdown at the end serves
      // both the TLS and the plain path. A failed handshake skips straight to it.
      ssl::stream<tcp::socket&> stream(socket, *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(stream);
    } else {
      serve(socket);
    }
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(ioc);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      // Tested before the error and before a thread is started, so the destructor's wake-up
      // connection is not served.
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(conns_mu);
      // The handle has to be taken before the socket is moved into the thread's lambda.
      fds.push_back(socket.native_handle());
      conns.emplace_back([this, s = std::move(socket)]() mutable { connection(std::move(s)); });
    }
  }
};

SttServer::SttServer(SttServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.key = options.key;
  s.answers = std::move(options.answers);
  if (options.tls) {
    TlsIdentity id = make_tls_identity("speech-to-text server");
    // mkdtemp replaces the X's in place, hence a mutable string.
    std::string dir = (std::filesystem::temp_directory_path() / "kvt-stt-server-XXXXXX").string();
    if (!mkdtemp(dir.data())) throw std::runtime_error("speech-to-text server: cannot make a temp folder");
    s.temp_dir = dir;
    s.ca = s.temp_dir / "ca.pem";
    std::ofstream(s.ca, std::ios::binary) << id.cert_pem;
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(net::buffer(id.cert_pem));
    s.tls->use_private_key(net::buffer(id.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, which is read back once the socket is bound.
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(net::socket_base::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen(net::socket_base::max_listen_connections);
  s.port = s.acceptor.local_endpoint().port();
  // Started last, since the loop uses the TLS context and the listening acceptor without a lock.
  s.accepting = std::thread([&s] { s.accept_loop(); });
}

SttServer::~SttServer() {
  Impl& s = *impl_;
  // Set before the wake-up connection; otherwise the loop could take that for a client and block
  // in accept again.
  s.stopping = true;
  // Wakes the blocking accept with a connection of our own.
  {
    net::io_context io;
    tcp::socket poke(io);
    beast::error_code ec;
    poke.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), s.port), ec);
  }
  // After this join no thread adds to `conns` or `fds`, so the loop over `conns` below needs no
  // lock.
  s.accepting.join();
  {
    std::lock_guard lock(s.conns_mu);
    // Makes reads blocked on idle keep-alive connections return, without which the joins could
    // wait for as long as a client stays connected.
    for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : s.conns) t.join();
  if (!s.temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.temp_dir, ec);
  }
}

std::string SttServer::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
// An empty path without TLS.
std::filesystem::path SttServer::ca_file() const { return impl_->ca; }

// An empty function restores the default handling. A request that has already copied the former
// rule still finishes with it.
void SttServer::script(std::function<std::optional<SttReply>(const SttRequest&)> rule) {
  std::lock_guard lock(impl_->mu);
  impl_->rule = std::move(rule);
}
void SttServer::set_answer(const std::string& file_name, std::string verbose_json) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[file_name] = std::move(verbose_json);
}
void SttServer::set_key(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->key = std::move(key);
}
std::vector<SttRequest> SttServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
void SttServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::string verbose_json(const std::string& text, double duration) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  json::Array ws;
  // Each word fills 80% of its slot, leaving a gap before the next. Two words over 2.0 seconds
  // give a step of 1.0 and spans 0.0 to 0.8 and 1.0 to 1.8. Text without words skips the division
  // by zero and yields an empty word list.
  const double step = words.empty() ? duration : duration / static_cast<double>(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    json::Object w;
    w.push_back("word", words[i]);
    w.push_back("start", static_cast<double>(i) * step);
    w.push_back("end", (static_cast<double>(i) + 0.8) * step);
    ws.emplace_back(std::move(w));
  }
  json::Object seg;
  seg.push_back("id", 0);
  seg.push_back("start", 0.0);
  seg.push_back("end", duration);
  seg.push_back("text", " " + text);
  seg.push_back("avg_logprob", -0.2);
  seg.push_back("no_speech_prob", 0.01);
  json::Object o;
  o.push_back("task", "transcribe");
  o.push_back("language", "English");
  o.push_back("duration", duration);
  o.push_back("text", " " + text);
  o.push_back("segments", json::Array{json::Value(std::move(seg))});
  o.push_back("words", std::move(ws));
  return pyjson::dumps(json::Value(std::move(o)), pyjson::COMPACT_UTF8);
}

std::map<std::string, std::string> human_transcripts() {
  auto path = data_dir() / "team-radio-transcripts/dlundgaard-F1-Radio-CBASR/data/with_human_reference.json";
  auto v = json::parse(read_file(path));
  if (!v || !v->is_arr()) throw std::runtime_error("cannot read " + path.string());
  std::map<std::string, std::string> out;
  for (const auto& e : v->as_arr()) {
    const json::Value* id = e.find("identifier");
    const json::Value* text = e.find("human_transcription");
    // Entries lacking either string are skipped, and a later entry with the same identifier
    // replaces the earlier one.
    if (id && id->is_str() && text && text->is_str()) out[id->as_str()] = text->as_str();
  }
  return out;
}

std::string spoken_mp3(const std::string& text) {
  TempDir dir;
  // Passing the text through a file keeps its quotes and other special characters out of the shell
  // command.
  write_file(dir / "text.txt", text);
  int code = 0;
  run("espeak-ng -f '" + (dir / "text.txt").string() + "' -w '" + (dir / "x.wav").string() + "' 2>&1", {}, &code);
  // Checked before lame runs, as lame's input is the WAV written by this step.
  if (code != 0) throw std::runtime_error("espeak-ng failed");
  run("lame --quiet '" + (dir / "x.wav").string() + "' '" + (dir / "x.mp3").string() + "' 2>&1", {}, &code);
  if (code != 0) throw std::runtime_error("lame failed");
  return read_file(dir / "x.mp3");
}

}  // namespace kvt::testing
