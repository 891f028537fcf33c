// The run's steps against a scripted node on a clock that moves only when they wait: what each
// step asks, what it reports, how long it waits, and how it ends.
#include "tunnel/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/fake_clock.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

// Answers in turn, the last one repeating.
template <class T>
struct Turns {
  // Must hold at least one entry, since next() counts back from the size.
  std::vector<T> list;
  size_t at = 0;
  // With two entries the calls give entries 0, 1, 1, 1 and so on. The position isn't guarded here;
  // FakeNode calls this with its mutex held.
  T next() { return list[std::min(at++, list.size() - 1)]; }
};

// Never yields a connection. The closes are counted in the node through a reference, so the count
// can still be read after the run has destroyed the listener, and the node must outlive it.
class FakeListener final : public Listener {
 public:
  explicit FakeListener(std::atomic<int>& closes) : closes_(closes) {}
  kvt::Result<Conn> accept() override { return kvt::fail("closed"); }
  void close() override { ++closes_; }

 private:
  std::atomic<int>& closes_;
};

// Each scripted call notes its name in `calls` and returns the next answer of its list, both under
// `mu`, because listen attempts and the watch can run on other threads. The tests then compare
// what was asked with what was reported.
class FakeNode final : public Node {
 public:
  explicit FakeNode(FakeClock& clock) : clock_(clock) {}
  // The run leaves a listen attempt that timed out to finish by itself: wait for it here.
  ~FakeNode() override {
    // Release comes first, since a hanging attempt would otherwise hold the loop for as long as
    // its 60 s wait. The loop has to finish before the members go, because the attempts still use
    // them.
    release.set();
    while (in_flight > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  kvt::Result<void> start() override {
    std::lock_guard lock(mu);
    calls.push_back("start");
    return start_result;
  }
  bool started() override { return true; }
  void close() override {}
  kvt::Result<Status> status() override {
    std::lock_guard lock(mu);
    calls.push_back("status");
    return statuses.next();
  }
  kvt::Result<Feature> feature(std::string_view name) override {
    std::lock_guard lock(mu);
    calls.push_back("feature " + std::string(name));
    return features.next();
  }
  kvt::Result<void> cert_pair(const std::string& host, Duration limit) override {
    std::lock_guard lock(mu);
    calls.push_back("cert " + host);
    cert_limits.push_back(limit);
    return certs.next();
  }
  kvt::Result<void> post(std::string_view path, Duration limit) override {
    std::lock_guard lock(mu);
    calls.push_back("post " + std::string(path));
    // Taken from the fake clock, so a test can compare exact distances between requests.
    post_times.push_back(clock_.now());
    return posts.next();
  }
  kvt::Result<std::unique_ptr<Listener>> listen_funnel(const std::string& host) override {
    // Counted before anything else and undone by Done on every return path, so the destructor sees
    // an attempt for as long as it runs.
    ++in_flight;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{in_flight};
    // The answer is picked inside a block of its own so that the mutex is free again before the
    // wait below. Otherwise one hanging attempt would block count() and the other attempts.
    kvt::Result<void> r;
    {
      std::lock_guard lock(mu);
      calls.push_back("listen " + host);
      r = listens.next();
    }
    if (hang) release.wait_for(std::chrono::seconds(60));
    if (!r) return std::unexpected(r.error());
    // Only attempts that succeed are counted, so comparing this with `closes` shows whether each
    // opened listener was closed.
    ++listeners;
    auto ln = std::make_unique<FakeListener>(closes);
    return std::unique_ptr<Listener>(std::move(ln));
  }

  // Matches the whole entry, argument included: "listen h.ts.net" doesn't count a listen for
  // another host.
  size_t count(std::string_view call) {
    std::lock_guard lock(mu);
    return std::count(calls.begin(), calls.end(), call);
  }

  std::mutex mu;
  std::vector<std::string> calls;
  // A default result is a success. Together with the lists below, an untouched node is signed in,
  // allowed to use Funnel, and gets its certificate and listener at the first try; a test changes
  // only the step it is about.
  kvt::Result<void> start_result;
  Turns<kvt::Result<Status>> statuses{{running("Trelvane.tail0000.ts.net.")}};
  Turns<kvt::Result<Feature>> features{{Feature{.complete = true}}};
  Turns<kvt::Result<void>> certs{{{}}};
  Turns<kvt::Result<void>> posts{{{}}};
  Turns<kvt::Result<void>> listens{{{}}};
  std::vector<Duration> cert_limits;
  std::vector<TimePoint> post_times;
  bool hang = false;  // listen attempts answer only when the node goes
  // Set only by the destructor, so hanging attempts outlast the listen() call that gave up on
  // them.
  Flag release;
  std::atomic<int> in_flight = 0;
  std::atomic<int> listeners = 0;
  std::atomic<int> closes = 0;

  // The user's id is 7 and the login of user 3 comes first, so code that takes any login instead
  // of looking up the id gives the wrong name.
  static Status running(std::string dns) {
    return Status{.backend_state = "Running", .has_self = true, .dns_name = std::move(dns), .user_id = "7",
                  .logins = {{"3", "other@x"}, {"7", "ana@example.com"}}};
  }
  static Status state(std::string s, std::string url = "") { return Status{.backend_state = std::move(s), .auth_url = std::move(url)}; }

 private:
  FakeClock& clock_;
};

// The parts a run needs, wired together: lines and warnings land in vectors that the tests
// compare. Tests with several rows build their own clock and node instead, so that recorded waits
// and calls start from nothing.
class RunTest : public ::testing::Test {
 protected:
  Context context() {
    return Context{cancel, clock, node, reporter, [this](std::string_view l) { warnings.emplace_back(l); }};
  }
  // Declared before `node`, which holds a reference to it; members are destroyed in reverse order,
  // so the clock is still there while the node waits for its attempts.
  FakeClock clock;
  FakeNode node{clock};
  Flag cancel;
  std::vector<std::string> lines;
  Reporter reporter{[this](std::string_view l) {
                      lines.emplace_back(l);
                      return true;
                    },
                    nullptr};
  std::vector<std::string> warnings;
};

// Only one dot goes, so "a.b.." keeps the other. The empty name has no last character to look at
// and has to come back empty.
TEST(HostName, DropsOneTrailingDotAndLowerCases) {
  EXPECT_EQ(host_name("TrelVane.tail0000.ts.net."), "trelvane.tail0000.ts.net");
  EXPECT_EQ(host_name("a.b.."), "a.b.");
  EXPECT_EQ(host_name("plain"), "plain");
  EXPECT_EQ(host_name(""), "");
}

TEST_F(RunTest, SignInAnswers) {
  struct Row {
    const char* name;
    std::vector<kvt::Result<Status>> statuses;
    std::string user, host;
    std::vector<std::string> lines;
    size_t polls;
  };
  // Id 9 isn't among the logins 3 and 7. The sign-in still counts, with an empty user, because
  // only the address is needed to go on.
  Status no_profile = FakeNode::running("x.ts.net");
  no_profile.user_id = "9";
  // Running alone isn't enough: without a name or without a self there is no address yet, so both
  // of these have to lead to another poll.
  Status no_name = FakeNode::running("");
  Status no_self = FakeNode::running("x.ts.net");
  no_self.has_self = false;
  const Row rows[] = {
      {"already signed in: no login report", {FakeNode::running("TrelVane.tail0000.ts.net.")}, "ana@example.com",
       "trelvane.tail0000.ts.net", {}, 1},
      {"Running without a DNS name keeps polling", {no_name, no_self, FakeNode::running("h.ts.net")}, "ana@example.com",
       "h.ts.net", {}, 3},
      {"no profile for the user", {no_profile}, "", "x.ts.net", {}, 1},
      {"a failed status is reported and polled again", {kvt::fail("boom"), FakeNode::running("h.ts.net")},
       "ana@example.com", "h.ts.net", {"{\"state\":\"error\",\"message\":\"can't read Tailscale's status: boom\"}\n"}, 2},
      {"the same failure is told once, another one again",
       {kvt::fail("boom"), kvt::fail("boom"), kvt::fail("bang"), FakeNode::running("h.ts.net")}, "ana@example.com",
       "h.ts.net",
       {"{\"state\":\"error\",\"message\":\"can't read Tailscale's status: boom\"}\n",
        "{\"state\":\"error\",\"message\":\"can't read Tailscale's status: bang\"}\n"},
       4},
      {"a link is reported once",
       {FakeNode::state("NeedsLogin", "https://login/a"), FakeNode::state("NeedsLogin", "https://login/a"),
        FakeNode::running("h.ts.net")},
       "ana@example.com", "h.ts.net", {"{\"state\":\"login\",\"url\":\"https://login/a\"}\n"}, 3},
      {"machine approval", {FakeNode::state("NeedsMachineAuth"), FakeNode::state("Starting"), FakeNode::running("h.ts.net")},
       "ana@example.com", "h.ts.net",
       {"{\"state\":\"blocked\",\"message\":\"An admin of this tailnet has to approve the trelvane machine in "
        "Tailscale's admin console.\"}\n"},
       3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeClock c;
    FakeNode n(c);
    n.statuses = {r.statuses};
    lines.clear();
    // The reporter remembers its last report to drop repeats, so one shared between rows could
    // swallow the first line of the next row.
    Reporter fresh{[this](std::string_view l) {
                     lines.emplace_back(l);
                     return true;
                   },
                   nullptr};
    Context ctx{cancel, c, n, fresh, [](std::string_view) {}};
    auto who = sign_in(ctx);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->user, r.user);
    EXPECT_EQ(who->host, r.host);
    EXPECT_EQ(lines, r.lines);
    EXPECT_EQ(n.count("status"), r.polls);
    // There is one wait between two polls and none after the last: four polls make three waits of
    // 500 ms.
    EXPECT_EQ(c.sleeps(), std::vector<Duration>(r.polls - 1, 500ms));
  }
}

TEST_F(RunTest, AsksForALoginAtOnceThenAtMostOnceIn30Seconds) {
  // Entry i is the answer at i × 0.5 s, so the 130 entries without a sign-in cover 65 s. That
  // holds the requests at 0, 30.5 and 61 s and ends before a fourth, due at 91.5 s.
  std::vector<kvt::Result<Status>> s(130, FakeNode::state("NeedsLogin"));
  // Entry 40 is the answer at 20 s, within the first pause. Its link must neither cause a request
  // nor restart the 30 seconds.
  s[40] = FakeNode::state("NeedsLogin", "https://login/a");  // a link in between asks nothing
  s.push_back(FakeNode::running("h.ts.net"));
  node.statuses = {s};
  node.posts = {{kvt::fail("HTTP 500")}};  // a failed request counts as asked
  TimePoint t0 = clock.now();
  ASSERT_TRUE(sign_in(context()));
  ASSERT_EQ(node.post_times.size(), 3u);
  // Polls every 500 ms: at 0 s, then the first poll more than 30 s later (30.5 s), then 61 s.
  EXPECT_EQ(node.post_times[0] - t0, 0ms);
  // Poll 60 falls at exactly 30 s, which isn't more than 30 s, so poll 61 is the one that asks.
  EXPECT_EQ(node.post_times[1] - t0, 30500ms);
  EXPECT_EQ(node.post_times[2] - t0, 61000ms);
  EXPECT_EQ(node.count("post /localapi/v0/login-interactive"), 3u);
}

TEST_F(RunTest, SignInEndsWhenCancelled) {
  // This answer repeats for ever, so only the flag set below can end the sign-in.
  node.statuses = {{FakeNode::state("NeedsLogin", "https://l")}};
  cancel.set();
  auto r = sign_in(context());
  ASSERT_FALSE(r);
  // The kind lets a caller tell a cancelled run from a failed one without reading the text.
  EXPECT_EQ(r.error().kind, Failure::Kind::Cancelled);
}

TEST_F(RunTest, FunnelAnswers) {
  struct Row {
    const char* name;
    kvt::Result<Feature> answer;
    std::string line;
  };
  // The text is trimmed at both ends. With a link the state is "approve", without one "blocked",
  // and text that is blank after trimming gets a sentence of its own. A question that fails is
  // reported as an error, but the asking goes on.
  const Row rows[] = {
      {"not allowed, with a link", Feature{.text = "  Allow Funnel for ana.\n", .url = "https://admin/f"},
       "{\"state\":\"approve\",\"url\":\"https://admin/f\",\"user\":\"u\",\"host\":\"h\",\"message\":\"Allow Funnel for ana.\"}\n"},
      {"blocked, with text", Feature{.text = "\tno Funnel here "},
       "{\"state\":\"blocked\",\"user\":\"u\",\"host\":\"h\",\"message\":\"no Funnel here\"}\n"},
      {"blocked, without text", Feature{.text = "  "},
       "{\"state\":\"blocked\",\"user\":\"u\",\"host\":\"h\",\"message\":\"This tailnet doesn't let your account use Funnel.\"}\n"},
      {"the question failing", kvt::fail("query-feature: HTTP 500"),
       "{\"state\":\"error\",\"user\":\"u\",\"host\":\"h\",\"message\":\"Can't ask Tailscale about Funnel: query-feature: HTTP 500\"}\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeClock c;
    FakeNode n(c);
    // The same answer 50 times (one line: the reporter drops repeats), then allowed.
    std::vector<kvt::Result<Feature>> answers(50, r.answer);
    answers.push_back(Feature{.complete = true});
    n.features = {answers};
    lines.clear();
    Reporter fresh{[this](std::string_view l) {
                     lines.emplace_back(l);
                     return true;
                   },
                   nullptr};
    Context ctx{cancel, c, n, fresh, [](std::string_view) {}};
    EXPECT_TRUE(allow_funnel(ctx, {"u", "h"}));
    EXPECT_EQ(lines, std::vector<std::string>{r.line});
    // Fifty refusals and the answer that allows it make 51 questions, with a wait of 3 s after
    // each refusal and none after the last answer.
    EXPECT_EQ(n.count("feature funnel"), 51u);
    EXPECT_EQ(c.sleeps(), std::vector<Duration>(50, 3s));
  }
}

// The warnings carry each attempt's failure as it happens, while the error returned at the end
// holds only the last one.
TEST_F(RunTest, ListenGivesUpAfter30Attempts) {
  node.listens = {{kvt::fail("serve-config: HTTP 500")}};
  auto r = listen(context(), "h.ts.net");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Funnel didn't start: serve-config: HTTP 500");
  EXPECT_EQ(node.count("listen h.ts.net"), 30u);
  EXPECT_EQ(warnings, std::vector<std::string>(30, "funnel: serve-config: HTTP 500"));
  // Thirty waits, not 29: the last failure is followed by one too, before the step gives up.
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>(30, 3s));
}

TEST_F(RunTest, ListenAttemptsAreLimitedTo30Seconds) {
  clock.hang = true;  // no attempt ever answers
  // Keeps each attempt inside listen_funnel until the node is destroyed, so the tasks are still
  // running when listen() returns.
  node.hang = true;
  // An attempt that timed out is told as "timed out". What it answers afterwards reaches neither
  // the warnings nor the error.
  node.listens = {{kvt::fail("never seen")}};
  auto r = listen(context(), "h.ts.net");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Funnel didn't start: timed out");
  EXPECT_EQ(clock.limits(), std::vector<Duration>(30, 30s));
  EXPECT_EQ(warnings, std::vector<std::string>(30, "funnel: timed out"));
  // Every attempt's task reaches the node before the node goes.
  while (node.count("listen h.ts.net") < 30) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(RunTest, ListenSucceedsOnALaterAttempt) {
  node.listens.list = {kvt::fail("a"), kvt::fail("b"), kvt::Result<void>()};
  auto r = listen(context(), "h.ts.net");
  ASSERT_TRUE(r);
  EXPECT_EQ(warnings, (std::vector<std::string>{"funnel: a", "funnel: b"}));
  // Each of the two failures is followed by a wait; the success returns at once.
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>(2, 3s));
}

TEST_F(RunTest, CertificateAttempts) {
  struct Row {
    const char* name;
    std::vector<kvt::Result<void>> answers;
    bool ok;
    std::vector<Duration> waits;
  };
  // The waits double from 5 s up to 80 s. Six attempts have five waits between them, 155 s in all,
  // and unlike the listen step nothing is waited for after the last failure.
  const Row rows[] = {
      {"first time", {{}}, true, {}},
      {"fourth time", {kvt::fail("e1"), kvt::fail("e2"), kvt::fail("e3"), {}}, true, {5s, 10s, 20s}},
      {"six failures", {kvt::fail("cert: HTTP 500")}, false, {5s, 10s, 20s, 40s, 80s}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeClock c;
    FakeNode n(c);
    n.certs = {r.answers};
    // The warnings live in the fixture, so those of the row before have to go.
    warnings.clear();
    Context ctx{cancel, c, n, reporter, [this](std::string_view l) { warnings.emplace_back(l); }};
    auto got = certify(ctx, "h.ts.net");
    EXPECT_EQ(bool(got), r.ok);
    EXPECT_EQ(c.sleeps(), r.waits);
    // One more attempt than waits, because each wait stands between two attempts.
    size_t attempts = r.waits.size() + 1;
    EXPECT_EQ(n.cert_limits, std::vector<Duration>(attempts, 120s));
    // Each failed attempt gives one warning. The row that succeeds at its fourth attempt has
    // three, the row that gives up has six for six attempts.
    EXPECT_EQ(warnings.size(), r.ok ? attempts - 1 : attempts);
    if (!r.ok) {
      EXPECT_EQ(got.error().text, "can't get a certificate for h.ts.net: cert: HTTP 500");
      EXPECT_EQ(warnings.back(), "certificate for h.ts.net: cert: HTTP 500");
    }
  }
}

TEST_F(RunTest, WatchEndsOnASignOutOrANewAddress) {
  struct Row {
    const char* name;
    std::vector<kvt::Result<Status>> statuses;
    std::string why;
    size_t checks;
  };
  // A running node without a self says nothing about its address, so the watch must not take it
  // for a change.
  Status no_self = FakeNode::running("");
  no_self.has_self = false;
  // In the last row the first four checks change nothing: the same name in capitals with a
  // trailing dot, a failed status, no self and an empty name. Only the fifth, a different name
  // that isn't empty, ends the watch.
  const Row rows[] = {
      {"signed out", {FakeNode::running("h.ts.net."), FakeNode::state("NeedsLogin")}, "Tailscale signed this computer out", 2},
      {"machine approval again", {FakeNode::state("NeedsMachineAuth")}, "Tailscale signed this computer out", 1},
      {"capitals alone are no change",
       {FakeNode::running("H.TS.NET."), kvt::fail("x"), no_self, FakeNode::running(""), FakeNode::running("other.ts.net")},
       "the address changed", 5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeClock c;
    FakeNode n(c);
    n.statuses = {r.statuses};
    Context ctx{cancel, c, n, reporter, [](std::string_view) {}};
    Failure f = watch(ctx, "h.ts.net");
    // Both endings ask for a restart rather than a plain failure, since signing in again can bring
    // the tunnel back.
    EXPECT_EQ(f.kind, Failure::Kind::Restart);
    EXPECT_EQ(f.text, r.why);
    EXPECT_EQ(c.sleeps(), std::vector<Duration>(r.checks, 5s));  // the first check 5 s after the start
  }
}

TEST_F(RunTest, ReportsEachStepInOrderThenWatches) {
  // The sign-in uses the first four answers and stops at the first running one. The last two
  // belong to the watch: the same address, then the sign-out that ends the run.
  node.statuses = {{FakeNode::state("NeedsLogin"), FakeNode::state("NeedsLogin", "https://login/a"),
                    FakeNode::state("NeedsMachineAuth"), FakeNode::running("TrelVane.tail0000.ts.net."),
                    FakeNode::running("trelvane.tail0000.ts.net"), FakeNode::state("NeedsLogin")}};
  node.features = {{Feature{.text = "allow it", .url = "https://admin/f"}, Feature{.complete = true}}};
  // The first certificate attempt fails. That shows up in the warnings only, so the report lines
  // go straight from "certifying" to "ready".
  node.certs = {{kvt::fail("not yet"), {}}};
  Failure f = run(context());
  EXPECT_EQ(f.kind, Failure::Kind::Restart);
  EXPECT_EQ(f.text, "Tailscale signed this computer out");
  std::string u = "\"user\":\"ana@example.com\",\"host\":\"trelvane.tail0000.ts.net\"";
  std::vector<std::string> want{
      "{\"state\":\"starting\"}\n",
      "{\"state\":\"login\",\"url\":\"https://login/a\"}\n",
      "{\"state\":\"blocked\",\"message\":\"An admin of this tailnet has to approve the trelvane machine in Tailscale's "
      "admin console.\"}\n",
      "{\"state\":\"approve\",\"url\":\"https://admin/f\"," + u + ",\"message\":\"allow it\"}\n",
      "{\"state\":\"certifying\"," + u + "}\n",
      "{\"state\":\"ready\"," + u + "}\n",
  };
  // The first answer asks for a login without a link, and it leaves no line: "login" is reported
  // only once there is a url to show.
  EXPECT_EQ(lines, want);
  EXPECT_EQ(node.listeners, 1);
  // The run closes the listener it opened, and does so once, even when it ends by the watch.
  EXPECT_EQ(node.closes, 1);
  EXPECT_EQ(warnings, std::vector<std::string>{"certificate for trelvane.tail0000.ts.net: not yet"});
}

TEST_F(RunTest, ANodeThatCannotStartEndsTheRun) {
  node.start_result = kvt::fail("tailscaled: not found on PATH");
  Failure f = run(context());
  EXPECT_EQ(f.kind, Failure::Kind::Other);
  EXPECT_EQ(f.text, "can't start Tailscale: tailscaled: not found on PATH");
  // The failure is handed back to the caller and not reported as a line by the run itself.
  EXPECT_EQ(lines, std::vector<std::string>{"{\"state\":\"starting\"}\n"});
}

TEST_F(RunTest, ACertificateThatNeverComesEndsTheRunAndClosesTheListener) {
  // The single answer repeats, so all of the certificate attempts fail.
  node.certs = {{kvt::fail("no")}};
  Failure f = run(context());
  EXPECT_EQ(f.text, "can't get a certificate for trelvane.tail0000.ts.net: no");
  // The listener is opened before the certificate is asked for, so this failure leaves an open one
  // that the run has to close.
  EXPECT_EQ(node.listeners, 1);
  EXPECT_EQ(node.closes, 1);
  // "certifying" is the last line, so "ready" was never reported.
  EXPECT_EQ(lines.back(), "{\"state\":\"certifying\",\"user\":\"ana@example.com\",\"host\":\"trelvane.tail0000.ts.net\"}\n");
}

// After "ready" the forwarder and the probe run beside the watch: the probe's first success is
// reported once as reachable, and the first task to end (here the forwarder's listener) ends the
// run and closes the listener.
// The fake node whose status, after the first, waits for the gate: a watch that goes on until
// the test lets it end.
class GatedNode final : public Node {
 public:
  GatedNode(FakeNode& n, Flag& gate) : n_(n), gate_(gate) {}
  kvt::Result<void> start() override { return n_.start(); }
  bool started() override { return n_.started(); }
  void close() override { n_.close(); }
  kvt::Result<Status> status() override {
    // The first status is the sign-in's and passes at once. The second is the watch's and waits
    // here until the test opens the gate, or for 10 seconds, so the watch can't end the run first.
    if (calls_++ > 0) gate_.wait_for(std::chrono::seconds(10));
    return n_.status();
  }
  kvt::Result<Feature> feature(std::string_view name) override { return n_.feature(name); }
  kvt::Result<void> cert_pair(const std::string& host, Duration limit) override { return n_.cert_pair(host, limit); }
  kvt::Result<void> post(std::string_view path, Duration limit) override { return n_.post(path, limit); }
  kvt::Result<std::unique_ptr<Listener>> listen_funnel(const std::string& host) override { return n_.listen_funnel(host); }

 private:
  FakeNode& n_;
  Flag& gate_;
  // Atomic, because the sign-in and the watch may ask from different threads.
  std::atomic<int> calls_ = 0;
};

TEST_F(RunTest, TheForwarderAndTheProbeRunBesideTheWatch) {
  // One answer for the sign-in, and one that ends the watch as soon as the gate lets it through.
  node.statuses = {{FakeNode::running("trelvane.tail0000.ts.net"), FakeNode::state("NeedsLogin")}};
  Flag gate;
  GatedNode gated(node, gate);
  // Shared pointers, which the callbacks copy: run() returns while the probe is still going, so
  // the flags have to live as long as the last task that uses them.
  auto reached = std::make_shared<Flag>(), stop = std::make_shared<Flag>(), probe_done = std::make_shared<Flag>();
  Context c{cancel, clock, gated, reporter, [](std::string_view) {}};
  c.serve = [reached](Listener&, const SignedIn& who) {
    // Holds the forwarder back until the probe has reported success. If it failed earlier, the run
    // could end before the reachable line was written.
    reached->wait_for(10s);
    return "accept: the listener of " + who.host + " failed";
  };
  c.probe = [reached, stop, probe_done](const SignedIn&, std::function<void()> on_reachable) {
    on_reachable();
    on_reachable();  // a second success is no new report
    reached->set();
    stop->wait_for(10s);
    probe_done->set();
    return Failure{Failure::Kind::Cancelled, "context canceled"};
  };
  Failure f = run(c);
  EXPECT_EQ(f.kind, Failure::Kind::Other);
  // The text that the forwarder returns becomes the run's failure unchanged, with the kind Other.
  EXPECT_EQ(f.text, "accept: the listener of trelvane.tail0000.ts.net failed");
  std::string u = "\"user\":\"ana@example.com\",\"host\":\"trelvane.tail0000.ts.net\"";
  // Only the last two lines matter here; "starting" and "certifying" come before them. A third
  // "ready" line from the second success would push the plain one out of this pair.
  std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"{\"state\":\"ready\"," + u + "}\n",
                                            "{\"state\":\"ready\"," + u + ",\"reachable\":true}\n"}));
  EXPECT_EQ(node.closes, 1);
  // The tasks left running end with the program; here they are waited for before the fixture goes.
  stop->set();
  EXPECT_TRUE(probe_done->wait_for(10s));
  gate.set();  // the watch sees the sign-out and ends
  // The watch still uses the gate, both nodes and the clock, so the test stays until its status
  // call has been noted. The limit is real time, so a watch that never asks fails the test instead
  // of hanging it.
  for (auto until = std::chrono::steady_clock::now() + 10s; node.count("status") < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  // One status call from the sign-in and one from the watch.
  EXPECT_EQ(node.count("status"), 2u);
}

}  // namespace
}  // namespace tunnel
