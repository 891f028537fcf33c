// The account operations of the App: the sign-in status, pasted and browser sign-in,
// sign-out, cancel, and the renewer's pass. Every change goes out on the "auth" topic after
// the App's locks are released.
#include <algorithm>

#include "app/appsvc.h"
#include "app/auth.h"
#include "app/auth_browser.h"
#include "app/tokenstore.h"
#include "numerics/utf8.h"

namespace kvt::appsvc {
namespace {

// In seconds, so a browser sign-in may run for 15 minutes before it counts as timed out.
constexpr uint64_t BROWSER_TIMEOUT_S = 900;
// One day in seconds, handed to get_valid_token as its margin by the renewer's pass.
constexpr double RENEW_MARGIN_S = 86400;

// Builds the event for the "auth" topic. The message key is left out when there is none, not sent
// as null.
json::Value change(std::string_view state, std::optional<std::string> message, json::Value status) {
  json::Object o;
  o.push_back("state", json::Value(std::string(state)));
  if (message) o.push_back("message", json::Value(std::move(*message)));
  o.push_back("status", std::move(status));
  return json::Value(std::move(o));
}

// Tries `a`, then `b`, and returns the first that holds a non-empty string. Claims that are not an
// object, or hold neither, give null.
json::Value claim_text(const json::Value& claims, std::string_view a, std::string_view b) {
  for (auto key : {a, b}) {
    const json::Value* v = claims.is_obj() ? claims.find(key) : nullptr;
    if (v && v->is_str() && !v->as_str().empty()) return *v;
  }
  return json::null();
}

// A pasted text that is the token itself rather than a cookie value.
bool bare_token(std::string_view t) {
  // A JSON Web Token starts with "eyJ", the base64url form of `{"`, and has two dots between its
  // three parts. A percent sign or a brace marks URL-encoded or JSON text, which goes to
  // token_from_login_session instead.
  return t.size() > 2 && t.starts_with("eyJ") && std::count(t.begin(), t.end(), '.') == 2 &&
         t.find('%') == std::string_view::npos && t.find('{') == std::string_view::npos;
}

// The outcome a failed browser sign-in reports, from its message's words.
std::string_view outcome(std::string_view message) {
  // The order decides mixed messages: one that starts with "Timed out" and also holds "closed"
  // reports "closed".
  if (message == "Sign-in cancelled.") return "cancelled";
  if (message.find("closed") != std::string_view::npos) return "closed";
  if (message.starts_with("Timed out")) return "timed_out";
  return "failed";
}

}  // namespace

json::Value App::auth_status() {
  const bool chrome = options_.has_chrome ? options_.has_chrome() : auth::chrome().has_value();
  bool signing_in;
  {
    // Taken here for the pointer only, so callers must let go of signin_mu_ before they ask for
    // the status.
    std::lock_guard lock(signin_mu_);
    signing_in = signin_ != nullptr;
  }
  json::Object o;
  auto token = tokenstore::load_token();
  if (!token) {
    o.push_back("signed_in", json::Value(false));
    o.push_back("chrome", json::Value(chrome));
    o.push_back("signing_in", json::Value(signing_in));
    return json::Value(std::move(o));
  }
  json::Value claims = json::Value(json::Object{});
  // A token that cannot be split leaves the empty object, so the claims below read as absent and
  // don't fail.
  if (auto p = tokenstore::parts(*token)) claims = p->second;
  std::optional<double> exp;
  if (const json::Value* e = claims.is_obj() ? claims.find("exp") : nullptr; e && e->is_number()) exp = e->number();
  std::optional<double> session;
  if (auto s = tokenstore::session_expiry(*token)) session = *s;
  const double now = std::max(0.0, now_s());
  // A token without an expiry counts as signed in, and so does an expired one whose session lasts
  // longer. With exp 1000, session 5000 and now 2000 the result is true; without the session it is
  // false.
  const bool in = !exp || *exp > now || (session && *session > now);
  o.push_back("signed_in", json::Value(in));
  o.push_back("expires", iso(exp));
  o.push_back("session_expires", iso(session));
  o.push_back("subscription", claim_text(claims, "SubscriptionStatus", "subscriptionStatus"));
  o.push_back("product", claim_text(claims, "SubscribedProduct", "subscribedProduct"));
  o.push_back("chrome", json::Value(chrome));
  o.push_back("signing_in", json::Value(signing_in));
  return json::Value(std::move(o));
}

void App::signed_in(const std::string& state) {
  publish("auth", change(state, std::nullopt, auth_status()));
  std::lock_guard lock(downloads_mu_);
  // Only a queue the worker paused itself (no token) resumes; a pause by the user stays.
  if (downloads_.error) {
    // process() sets the error and the pause together when it finds no token, so both are cleared
    // together and the waiting worker is woken.
    downloads_.error.reset();
    downloads_.paused = false;
    downloads_cv_.notify_all();
  }
}

Result<json::Value> App::auth_signin(std::string_view text) {
  std::string_view t = utf8::valid(text) ? utf8::strip(text) : text;
  std::string token;
  if (bare_token(t)) {
    token = std::string(t);
  } else {
    auto got = auth::token_from_login_session(t);
    if (!got) return std::unexpected(got.error());
    token = std::move(*got);
  }
  // Verified before it is saved, so a rejected token leaves the stored one in place.
  if (auto v = tokenstore::verify_token(token); !v) return std::unexpected(v.error());
  if (auto s = tokenstore::save_token(token); !s) return std::unexpected(s.error());
  signed_in("signed_in");
  return auth_status();
}

json::Value App::auth_signout() {
  (void)tokenstore::store::remove();
  // Read after the removal, whose result is ignored, so the reply shows what the store really
  // holds now.
  json::Value status = auth_status();
  publish("auth", change("signed_out", std::nullopt, status));
  return status;
}

Result<json::Value> App::auth_chrome(const std::shared_ptr<App>& app) {
  const bool chrome = app->options_.has_chrome ? app->options_.has_chrome() : auth::chrome().has_value();
  if (!chrome) return fail("Chrome isn't installed");
  // Shared between the App and the browser thread, so the thread can still read it after signin_
  // is reset.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    // The check and the claim happen under one lock, so of two callers at once only one opens a
    // browser.
    std::lock_guard lock(app->signin_mu_);
    if (app->signin_) return fail("a sign-in is already open");
    app->signin_ = flag;
  }
  // The thread's copy of `app` keeps the App alive until the sign-in ends.
  spawn([app, flag] { app->browser_thread(flag); });
  json::Value status = app->auth_status();
  app->publish("auth", change("waiting", std::nullopt, status));
  return status;
}

void App::browser_thread(std::shared_ptr<std::atomic<bool>> flag) {
  auto cancelled = [flag] { return flag->load(); };
  Result<std::string> token = [&]() -> Result<std::string> {
    if (options_.browser_sign_in) return options_.browser_sign_in(cancelled);
    auth::SignIn s;
    s.page = auth::signin_page();
    s.domain = auth::cookie_domain();
    s.timeout_s = BROWSER_TIMEOUT_S;
    s.cancelled = cancelled;
    return auth::sign_in(s);
  }();
  // `kept` gathers the sign-in, verification and save errors, so one path below reports whichever
  // came first.
  Result<void> kept = token ? Result<void>{} : Result<void>(std::unexpected(token.error()));
  if (token) {
    if (auto v = tokenstore::verify_token(*token); !v) kept = std::unexpected(v.error());
    else kept = tokenstore::save_token(*token);
  }
  {
    // Cleared before anything is published, so the status sent with the outcome no longer says a
    // sign-in is running.
    std::lock_guard lock(signin_mu_);
    signin_.reset();
  }
  if (kept) return signed_in("signed_in");
  const std::string message = kept.error().message();
  publish("auth", change(outcome(message), message, auth_status()));
}

json::Value App::auth_cancel() {
  {
    std::lock_guard lock(signin_mu_);
    // Only a request: the browser thread ends the sign-in and clears signin_ itself, so the status
    // returned here can still say signing_in.
    if (signin_) signin_->store(true);
  }
  return auth_status();
}

void App::renew_once() {
  // Kept for the comparison below, where an unchanged token publishes nothing.
  auto stored = tokenstore::load_token();
  if (!stored) return;
  auto valid = tokenstore::get_valid_token([](std::string_view) {}, RENEW_MARGIN_S);
  if (!valid) {
    publish("auth", change("expired", valid.error().message(), auth_status()));
  } else if (*valid != *stored) {
    publish("auth", change("renewed", std::nullopt, auth_status()));
  }
}

}  // namespace kvt::appsvc
