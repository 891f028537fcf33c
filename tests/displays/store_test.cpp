// The display store: what displays.json reads as (and what makes it unreadable), the
// normalisation of what devices show, the text it is written back as, an unreadable file kept
// aside rather than overwritten, reported save failures, and the secrets and pairing codes.
#include "displays/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "displays/pairing.h"
#include "feed/cache.h"
#include "numerics/pyjson.h"
#include "testing/testing.h"

namespace kvt::displays {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One device with the required keys, plus the members in `more` (text starting with ",").
std::string file_with(const std::string& more) {
  // The 64 letters stand where a SHA-256 digest in hex would, which has that length. `more` lands
  // inside the device object, after its last required key.
  return R"({"enabled": true, "devices": [{"id": "0123456789ab", "name": "Pit wall", "token_sha256": ")" +
         std::string(64, 'a') + R"(", "paired_ms": 1700000000000)" + more + "}]}";
}

// Reading is all or nothing: one bad member in one device makes the whole file unreadable. Unknown
// keys are let through, while a repeated key is refused even though many JSON readers would take
// the last one.
TEST(DisplayStore, ReadingEdgeCases) {
  struct Row {
    const char* name;
    std::string text;
    bool readable;
  } rows[] = {
      {"one device", file_with(""), true},
      {"empty object", "{}", true},
      {"repeated top-level key", R"({"enabled": true, "enabled": false})", false},
      {"repeated device key", file_with(R"(, "per": 1, "per": 2)"), false},
      {"per 300", file_with(R"(, "per": 300)"), false},
      {"per negative", file_with(R"(, "per": -1)"), false},
      {"per a fraction", file_with(R"(, "per": 1.0)"), false},
      {"paired_ms a fraction", R"({"devices": [{"id": "a", "name": "b", "token_sha256": "c", "paired_ms": 1.5}]})",
       false},
      {"trailing text", "{} x", false},
      {"trailing white space", "{}\n \t", true},
      {"device without paired_ms", R"({"enabled": true, "devices": [{"id": "a", "name": "b", "token_sha256": "c"}]})",
       false},
      {"device without id", R"({"devices": [{"name": "b", "token_sha256": "c", "paired_ms": 1}]})", false},
      {"enabled a number", R"({"enabled": 1})", false},
      {"tokens holding a number", file_with(R"(, "tokens": [1])"), false},
      {"a list at the top", "[]", false},
      {"unknown keys", R"({"enabled": true, "later": {"x": 1}})", true},
  };
  for (const auto& r : rows) {
    TempDir dir;
    write_file(dir / "displays.json", r.text);
    Store s = Store::load(dir / "displays.json");
    // The same text goes through both ways in. `from_text` says whether it is readable, while
    // `load` still returns a store and shows a failure only as default contents.
    auto direct = from_text(r.text);
    EXPECT_EQ(direct.has_value(), r.readable) << r.name;
    if (!r.readable) {
      EXPECT_FALSE(s.saved.enabled) << r.name;
      EXPECT_TRUE(s.saved.devices.empty()) << r.name;
    } else {
      // In the readable rows that mention `enabled` it is true, so a value lost in reading would
      // show up. The rows without the word are excused, as they keep the default of false.
      EXPECT_TRUE(s.saved.enabled || r.text.find("enabled") == std::string::npos) << r.name;
    }
  }
}

TEST(DisplayStore, MissingFileGivesDefaultsAndFirstSaveCreatesIt) {
  TempDir dir;
  Store s = Store::load(dir / "displays.json");
  EXPECT_FALSE(s.saved.enabled);
  EXPECT_FALSE(s.saved.anywhere);
  EXPECT_TRUE(s.saved.devices.empty());
  ASSERT_TRUE(s.save().has_value());
  // The whole text is compared, so the indent, the key order and the missing final newline are all
  // fixed. `tailscale_host` isn't written while it has no value.
  EXPECT_EQ(read_file(dir / "displays.json"), "{\n  \"enabled\": false,\n  \"devices\": [],\n  \"anywhere\": false\n}");
  // Nothing was set aside: there was nothing to keep.
  int files = 0;
  // Adds one for each regular file, so a leftover temporary or a kept-aside copy would make the
  // count two.
  for (auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Unlike ReadingEdgeCases, odd values here are repaired and the device stays. A `shows` object
// with a usable board moves into `own`, and `shows` becomes "own". The text "wall" also becomes
// "own" but throws away the stored board, whereas an object without a board leaves it in place. A
// `per` of 7 is lowered to 4, though 300 would make the file unreadable.
TEST(DisplayStore, ShowsAndOwnAreNormalised) {
  struct Row {
    const char* name;
    std::string more;
    std::string shows;
    std::string own;  // compact text of `own`
    unsigned per;
  } rows[] = {
      {"own stays", R"(, "shows": "own", "own": {"name": "n", "board": {}, "opts": 1})", R"("own")",
       R"({"name":"n","board":{},"opts":1})", 0},
      {"mirror stays", R"(, "shows": "mirror", "own": {"board": {"a": 1}})", R"("mirror")", R"({"board":{"a":1}})", 0},
      {"desktop becomes mirror", R"(, "shows": "desktop")", R"("mirror")", "null", 0},
      {"other text becomes own and drops own", R"(, "shows": "wall", "own": {"board": {}})", R"("own")", "null", 0},
      {"object with board becomes own", R"(, "shows": {"name": "x", "board": {"k": 2}})", R"("own")",
       R"({"name":"x","board":{"k":2}})", 0},
      {"object without board", R"(, "shows": {"name": "x"}, "own": {"board": {}})", R"("own")", R"({"board":{}})", 0},
      {"number shows", R"(, "shows": 3)", R"("own")", "null", 0},
      {"own whose board is a number", R"(, "own": {"board": 5})", R"("own")", "null", 0},
      {"own not an object", R"(, "own": "x")", R"("own")", "null", 0},
      {"shows object whose board is a list", R"(, "shows": {"board": []})", R"("own")", "null", 0},
      {"per 7 becomes 4", R"(, "per": 7)", R"("own")", "null", 4},
      {"per 3 stays", R"(, "per": 3)", R"("own")", "null", 3},
  };
  for (const auto& r : rows) {
    TempDir dir;
    write_file(dir / "displays.json", file_with(r.more));
    Store s = Store::load(dir / "displays.json");
    // Has to stop the test when the device is missing, because the next line takes a reference to
    // the first one.
    ASSERT_EQ(s.saved.devices.size(), 1u) << r.name;
    const Device& d = s.saved.devices[0];
    EXPECT_EQ(pyjson::dumps(d.shows, pyjson::COMPACT_UTF8), r.shows) << r.name;
    EXPECT_EQ(pyjson::dumps(d.own, pyjson::COMPACT_UTF8), r.own) << r.name;
    EXPECT_EQ(d.per, r.per) << r.name;
  }
}

// The file leaves out several keys and has two unknown ones, `later` and `extra`. Saving fills in
// the defaults, such as 0 for `seen_ms`, and drops the unknown ones. A negative `paired_ms` is
// kept as it is, since only its being an integer matters.
TEST(DisplayStore, SaveWritesEveryKeyInOrderAndDropsUnknownOnes) {
  TempDir dir;
  write_file(dir / "displays.json",
             R"({"later": 1, "tailscale_host": "box.tail.ts.net", "devices": [{"id": "0123456789ab", "name": "Pit",
             "token_sha256": "d", "paired_ms": -5, "extra": true, "screen": {"w": 1920, "h": 1080}}]})");
  Store s = Store::load(dir / "displays.json");
  ASSERT_EQ(s.saved.devices.size(), 1u);
  ASSERT_TRUE(s.save().has_value());
  EXPECT_EQ(read_file(dir / "displays.json"), R"({
  "enabled": false,
  "devices": [
    {
      "id": "0123456789ab",
      "name": "Pit",
      "token_sha256": "d",
      "tokens": [],
      "links": [],
      "paired_ms": -5,
      "seen_ms": 0,
      "shows": "own",
      "own": null,
      "per": 0,
      "screen": {
        "w": 1920,
        "h": 1080
      }
    }
  ],
  "anywhere": false,
  "tailscale_host": "box.tail.ts.net"
})");
  // What was written reads back as the same record.
  Store again = Store::load(dir / "displays.json");
  // Compares the records by their saved text, which covers every key that is written, nested ones
  // included.
  EXPECT_EQ(to_text(again.saved), to_text(s.saved));
  // The result points at the record inside the store, not at a copy, so a change made through it
  // is a change to what gets saved. Ids are matched with their capitals.
  EXPECT_EQ(s.find("0123456789ab"), &s.saved.devices[0]);
  EXPECT_EQ(s.find("0123456789AB"), nullptr);
}

TEST(DisplayStore, SavesThroughASyncedTemporaryBesideTheFile) {
  TempDir dir;
  fs::path cfg = dir / "settings.cfg";
  // The variable names the file itself, not a folder, and the name needn't be displays.json. It
  // can be unset straight after loading because the store keeps the path.
  ASSERT_EQ(::setenv("KVT_DISPLAYS", cfg.c_str(), 1), 0);
  Store s = Store::load();
  ::unsetenv("KVT_DISPLAYS");
  EXPECT_EQ(s.path, cfg);
  // The file is synced under a temporary name beside it, the folder after the rename.
  std::vector<std::pair<fs::path, bool>> synced;
  // The observer holds a reference to `synced`. It is removed right after the save and before the
  // first assertion, since an assertion that fails leaves the test and would leave the observer
  // with a dangling reference.
  kvt::cache::set_sync_observer([&](const fs::path& p, bool folder) { synced.emplace_back(p, folder); });
  s.saved.enabled = true;
  auto saved = s.save();
  kvt::cache::set_sync_observer(nullptr);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(read_file(cfg).starts_with("{\n  \"enabled\": true,"));
  // Exactly two syncs, in this order. The contents must be on disk before the rename gives them
  // the real name, and the folder's sync then makes the rename itself last through a crash.
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].first.parent_path(), dir.path());
  EXPECT_TRUE(synced[0].first.filename().string().starts_with("settings.cfg."));
  EXPECT_FALSE(synced[0].second);
  EXPECT_EQ(synced[1], std::make_pair(dir.path(), true));
  // Nothing but the file is left, and only its owner may read it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Keeps only the group and other bits, so the check fails if any one of them is set, whatever
  // the owner's bits are.
  EXPECT_EQ(fs::status(cfg).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(DisplayStore, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  TempDir dir;
  // A `per` of 300 is enough to make the file unreadable, so its device isn't loaded. A plain save
  // would then replace the only record of it with an empty list.
  std::string old = file_with(R"(, "per": 300)");
  write_file(dir / "displays.json", old);
  Store s = Store::load(dir / "displays.json");
  EXPECT_TRUE(s.saved.devices.empty());
  // Loading alone changes nothing on disk.
  EXPECT_EQ(read_file(dir / "displays.json"), old);
  ::testing::internal::CaptureStderr();
  // Saves twice on purpose: only the first save may set the old file aside. A second one doing so
  // would put the new file among the kept ones and print another line.
  ASSERT_TRUE(s.save().has_value());
  ASSERT_TRUE(s.save().has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  fs::path kept;
  // The end of the kept file's name isn't fixed, so the file is looked for by the start of its
  // name.
  for (auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("displays.json.unreadable-")) kept = e.path();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(read_file(kept), old);
  // Equality with a single line also proves that the second save printed nothing.
  EXPECT_EQ(err, "[displays] displays.json unreadable, kept as " + kept.string() + "\n");
  EXPECT_TRUE(read_file(dir / "displays.json").starts_with("{\n  \"enabled\": false"));
}

TEST(DisplayStore, SaveFailureIsReturnedAndToldOncePerKind) {
  TempDir dir;
  // A folder that is not there fails for every user, root included.
  Store s = Store::load(dir / "gone" / "displays.json");
  ::testing::internal::CaptureStderr();
  // The same failure happens twice, then the folder is made and the same store saves without being
  // loaded again. Both failures are returned to the caller, but only the first is printed.
  auto first = s.save();
  auto second = s.save();
  fs::create_directory(dir / "gone");
  auto third = s.save();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(third.has_value());
  // The printed reason is the text of the returned error, so the log and the caller are told the
  // same thing.
  EXPECT_EQ(err, "[displays] can't save " + (dir / "gone" / "displays.json").string() + ": " + first.error().message() + "\n");
  EXPECT_NE(first.error().message().find("No such file or directory"), std::string::npos);
}

TEST(DisplaySecrets, ListsKeepTheNewestAndHoldsChecksOnlyTokens) {
  Device d;
  std::string pairing = *random_b64(32);
  d.token_sha256 = sha256::hex(pairing);
  std::vector<std::string> made;
  // Nine tokens go into a list that holds eight, so the oldest falls out: `made[0]` is gone,
  // `tokens[0]` is the digest of `made[1]` and `tokens[7]` that of `made[8]`.
  for (int i = 0; i < 9; ++i) made.push_back(*d.another_token());
  ASSERT_EQ(d.tokens.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d.tokens[i], sha256::hex(made[i + 1]));
  EXPECT_FALSE(d.holds(made[0]));
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(d.holds(made[i])) << i;
  // The pairing token has a field of its own, so further tokens never push it out.
  EXPECT_TRUE(d.holds(pairing));

  std::vector<std::string> links;
  // Links work the same way with room for four: after five, `links[0]` here is the one dropped.
  for (int i = 0; i < 5; ++i) links.push_back(*d.new_link());
  ASSERT_EQ(d.links.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.links[i], sha256::hex(links[i + 1]));
  struct Row {
    const char* name;
    std::string token;
  } refused[] = {
      {"a link secret", links[4]},
      {"the pairing token's digest", d.token_sha256},
      {"a further token's digest", d.tokens[7]},
      {"empty", ""},
      {"the pairing token with one more byte", pairing + "A"},
  };
  // The digests are refused because a token is hashed before it is compared, so what the file
  // stores can't be used to sign in. The link secret is the newest and still listed, but in the
  // other list, which `holds` doesn't look at.
  for (const auto& r : refused) EXPECT_FALSE(d.holds(r.token)) << r.name;
}

TEST(DisplaySecrets, TextForms) {
  for (size_t n : {0u, 1u, 2u, 3u, 24u, 32u}) {
    std::string t = *random_b64(n);
    // The length of base64 without padding, rounded up: 1 byte gives 6 / 3 = 2 characters, 2 bytes
    // give 10 / 3 = 3, and 32 bytes give 130 / 3 = 43.
    EXPECT_EQ(t.size(), (4 * n + 2) / 3) << n;
    // The alphabet is the url form, with - and _ in place of + and /, and there is no = in it.
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
  EXPECT_EQ(sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  int64_t t = now_ms();
  // The bound tells milliseconds from seconds: a clock counting seconds would give a number about
  // a thousand times smaller.
  EXPECT_GT(t, int64_t{1'700'000'000'000});
}

TEST(DisplayPairing, CodesUseTheAlphabetOnly) {
  // Every byte value: 256 mod 31 leaves each character reachable and none outside.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string code = Pairing::code_of(all);
  EXPECT_EQ(std::set<char>(code.begin(), code.end()).size(), 31u);
  EXPECT_EQ(code.find_first_of("ILO01"), std::string::npos);
  // Bytes 0, 30, 31 and 255 become indices 0, 30, 0 and 7, as 31 wraps round and 255 - 8 * 31 = 7.
  // The length of 4 is needed because the text starts with a zero byte, which would otherwise end
  // it at once.
  EXPECT_EQ(Pairing::code_of(std::string("\x00\x1e\x1f\xff", 4)), "A9AH");
  // Taken before the loop so that it is a lower bound for every code made in it. The upper bound
  // reads the clock again after each code, which leaves room for the time `make` takes.
  auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    auto p = Pairing::make();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->code.size(), 8u);
    EXPECT_EQ(p->code.find_first_not_of(PAIRING_ALPHABET), std::string::npos);
    EXPECT_EQ(p->tries, 0u);
    EXPECT_EQ(p->public_tries, 0u);
    EXPECT_GE(p->expires, before + std::chrono::seconds(600));
    EXPECT_LE(p->expires, std::chrono::steady_clock::now() + std::chrono::seconds(600));
  }
}

}  // namespace
}  // namespace kvt::displays
