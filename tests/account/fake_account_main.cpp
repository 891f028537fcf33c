// The fake F1 account API and the local sign-in page as a program, for tests outside C++ (the
// front end's) that run the real engine's sign-in: prints one JSON line
//   {"url": the account API, "ca": its CA certificate file, "signin": the sign-in page,
//    "cookie": a login-session value whose subscriptionToken the API's key set verifies}
// then serves both until its stdin closes. The sign-in page sets that cookie on every answer.
//
//   kvt-fake-account [--claims JSON]   (default {"exp": in ten years, "SubscriptionStatus": "active"})
#include <chrono>
#include <iostream>
#include <string>

#include "account/fake_account.h"
#include "account/fake_signin.h"

namespace {

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  const long long exp = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 10LL * 365 * 86400;
  std::string claims = "{\"exp\":" + std::to_string(exp) + ",\"SubscriptionStatus\":\"active\"}";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--claims" && i + 1 < argc) {
      claims = argv[++i];
    } else {
      std::cerr << "kvt-fake-account: unknown argument: " << arg << "\n";
      return 2;
    }
  }
  try {
    kvt::testing::TestKey key;
    kvt::testing::FakeAccount account;
    account.set_jwks(R"({"keys":[)" + key.jwk(R"("k1")") + "]}");
    const std::string token = key.sign(R"({"alg":"RS256","typ":"JWT","kid":"k1"})", claims);
    const std::string cookie = kvt::testing::percent(R"({"data":{"subscriptionToken":")" + token + R"("}})");
    kvt::testing::FakeSignin page;
    page.set_cookie(cookie);
    std::cout << "{\"url\":" << json_text(account.base_url()) << ",\"ca\":" << json_text(account.ca_file().string())
              << ",\"signin\":" << json_text(page.url("/#/en/login")) << ",\"cookie\":" << json_text(cookie) << "}"
              << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "kvt-fake-account: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
