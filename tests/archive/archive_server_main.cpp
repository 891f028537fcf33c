// The local archive server as a program, for tests that run the engine's command line: prints
// its base URL as one line on stdout, then serves until its stdin closes.
//
//   kvt-archive-server [--root DIR] [--tls] [--ca-out FILE] [--missing-as-s3-403]
//                      [--streams-only] [--rule PATH=RULE]...
//
// DIR defaults to $KVT_TEST_ARCHIVE. --streams-only serves each session as the public copies
// hold it: its index and streams, no keyframe and no ArchiveStatus.json. RULE is a
// comma-separated list of: a status code, "s3" (Server: AmazonS3), "gzip", "bom" (a BOM-only
// body), "delay=MS", "cut=BYTES", "header=Name:Value", and last, "body=TEXT" (the rest of RULE,
// commas included).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "archive/archive_server.h"

namespace {

using kvt::testing::Rule;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "kvt-archive-server: " << why << "\n";
  std::exit(2);
}

Rule parse_rule(const std::string& rule_text) {
  Rule rule;
  std::size_t start = 0;
  while (start < rule_text.size()) {
    if (rule_text.compare(start, 5, "body=") == 0) {
      rule.body = rule_text.substr(start + 5);
      break;
    }
    std::size_t end = rule_text.find(',', start);
    if (end == std::string::npos) end = rule_text.size();
    std::string item = rule_text.substr(start, end - start);
    start = end + 1;
    if (item == "s3") {
      rule.headers.emplace_back("Server", "AmazonS3");
    } else if (item == "gzip") {
      rule.gzip = true;
    } else if (item == "bom") {
      rule.body = "\xEF\xBB\xBF";
    } else if (item.starts_with("delay=")) {
      rule.delay = std::chrono::milliseconds(std::stoll(item.substr(6)));
    } else if (item.starts_with("cut=")) {
      rule.cut_after = std::stoull(item.substr(4));
    } else if (item.starts_with("header=")) {
      std::string h = item.substr(7);
      std::size_t colon = h.find(':');
      if (colon == std::string::npos) usage("a header needs Name:Value: " + item);
      rule.headers.emplace_back(h.substr(0, colon), h.substr(colon + 1));
    } else if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos) {
      rule.status = std::stoi(item);
    } else {
      usage("unknown rule item: " + item);
    }
  }
  return rule;
}

}  // namespace

int main(int argc, char** argv) {
  kvt::testing::ArchiveServerOptions options;
  if (const char* root = std::getenv("KVT_TEST_ARCHIVE")) options.root = root;
  std::filesystem::path ca_out;
  std::vector<std::pair<std::string, Rule>> rules;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--root") {
      options.root = value();
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--missing-as-s3-403") {
      options.missing_as_s3_403 = true;
    } else if (arg == "--streams-only") {
      options.streams_only = true;
    } else if (arg == "--ca-out") {
      ca_out = value();
    } else if (arg == "--rule") {
      std::string r = value();
      std::size_t eq = r.find('=');
      if (eq == std::string::npos) usage("a rule needs PATH=RULE: " + r);
      rules.emplace_back(r.substr(0, eq), parse_rule(r.substr(eq + 1)));
    } else {
      usage("unknown argument: " + arg);
    }
  }
  if (options.root.empty()) usage("no --root and no KVT_TEST_ARCHIVE");
  if (!ca_out.empty() && !options.tls) usage("--ca-out needs --tls");

  try {
    kvt::testing::ArchiveServer server(options);
    for (auto& [path, rule] : rules) server.set_rule(path, rule);
    if (!ca_out.empty()) std::filesystem::copy_file(server.ca_file(), ca_out, std::filesystem::copy_options::overwrite_existing);
    std::cout << server.base_url() << std::endl;
    // Serve until whoever started us closes our stdin.
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "kvt-archive-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
