// Voice prints and who speaks, without the network: span keys and the voice-print file, the
// speaker tags and their file, and the guesses of transcript pieces from tags and from a driver's
// model fitted on prints written into the clips' files.
#include "radio/voices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numerics/py.h"
#include "radio/radio.h"
#include "testing/testing.h"

namespace kvt::radio {
namespace {

const std::string MEXICO = "2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying";
const std::string A = "TeamRadio/ALEALB01_23_20251025_150000.mp3";
const std::string B = "TeamRadio/ALEALB01_23_20251025_151000.mp3";
const std::string C = "TeamRadio/ALEALB01_23_20251025_152000.mp3";
const std::string OTHER = "TeamRadio/MAXVER01_1_20251025_150000.mp3";

std::string shown(const Prints& p) {
  std::string out;
  for (const auto& [k, v] : p) {
    out += (out.empty() ? "" : " ") + span_name(k) + ":[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + py::repr_f64(v[i]);
    out += "]";
  }
  return out;
}

std::string shown(const std::vector<Guess>& gs) {
  std::string out;
  for (const Guess& g : gs) {
    out += out.empty() ? "" : " ";
    if (!g) out += "none";
    else if (g->origin == Said::Origin::Tag) out += std::string("tag:") + (g->driver ? "driver" : "engineer");
    else out += std::string("voice:") + (g->driver ? "driver:" : "engineer:") + py::repr_f64(g->p);
  }
  return out;
}

std::string shown(const std::vector<ClipKey>& missing) {
  std::string out;
  for (const auto& m : missing) out += (out.empty() ? "" : " ") + driver_of(m.second) + m.second.substr(m.second.size() - 10, 6);
  return out;
}

void write_prints(const testing::TempDir& root, const std::string& clip, const std::string& text) {
  auto file = prints_file(root.path(), MEXICO, clip);
  ASSERT_TRUE(file);
  std::filesystem::create_directories(file->parent_path());
  testing::write_file(*file, text);
}

// Asks as the transcriber does: a fit the voices hand back is made and kept, then asked again.
std::vector<Guess> ask(Voices& v, const std::string& clip, const std::vector<Piece>& pieces, std::vector<ClipKey>& missing) {
  for (;;) {
    missing.clear();
    std::optional<Training> fit;
    auto guesses = v.who(MEXICO, clip, pieces, missing, fit);
    if (!fit) return guesses;
    v.learned(*fit, voice::Model::fit(fit->prints, fit->labels, MIN_TAGS));
  }
}

TEST(SpanKeys, RoundHalvesAwayAndSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double from, to;
    SpanKey key;
    std::string name;
  } cases[] = {
      // 2.005 · 100 is 200.5 in doubles: halves away give 201 where ties to even give 200.
      {1.234, 2.005, {123, 201}, "123-201"},
      {1.2349, 2.0051, {123, 201}, "123-201"},
      {-0.005, 0.125, {-1, 13}, "-1-13"},
      {nan, 1e300, {0, INT64_MAX}, "0-9223372036854775807"},
      {-1e300, -0.0, {INT64_MIN, 0}, "-9223372036854775808-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(span_key(c.from, c.to), c.key) << c.from << " " << c.to;
    EXPECT_EQ(span_name(span_key(c.from, c.to)), c.name);
    // A negative start is written, but its name does not read back (as "-5-10" does not).
    EXPECT_EQ(span_of(c.name), c.key.first < 0 ? std::nullopt : std::optional<SpanKey>(c.key)) << c.name;
  }
  struct Name {
    std::string name;
    std::optional<SpanKey> key;
  } names[] = {
      {"125-348", SpanKey{125, 348}}, {"+5-+10", SpanKey{5, 10}}, {"5--10", SpanKey{5, -10}},
      {"-5-10", std::nullopt},        {"abc-10", std::nullopt},   {"5-", std::nullopt},
      {"5", std::nullopt},            {"", std::nullopt},         {"5-1x", std::nullopt},
      {" 5-10", std::nullopt},        {"1_0-20", std::nullopt},   {"9223372036854775808-1", std::nullopt},
  };
  for (const auto& n : names) EXPECT_EQ(span_of(n.name), n.key) << n.name;
}

TEST(PrintFile, CompactSortedRoundedAndReadBack) {
  // Rounded to five decimals with halves away from zero (ties to even would give 2e-05 and
  // 0.12344), then the shortest text that reads back.
  Prints p;
  p[{123, 201}] = {1.0};
  p[{5, 10}] = {stored(2.5e-05), stored(0.123445), stored(-2.5e-05), stored(0.1 + 0.2), stored(-0.0)};
  p[{0, 7}] = {};
  const std::string text = prints_text(p);
  EXPECT_EQ(text, R"({"net":"wespeaker-voxceleb-resnet34-LM","spans":{"0-7":[],"5-10":[3e-05,0.12345,-3e-05,0.3,-0.0],"123-201":[1.0]}})");
  EXPECT_EQ(prints_of(json::parse(text).value()), p);

  testing::TempDir root;
  auto file = prints_file(root.path(), MEXICO, "TeamRadio/X_1.mp3");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->filename(), "X_1.voice.json");
  EXPECT_EQ(prints_file(root.path(), MEXICO, "TeamRadio/a b.mp3").error().message(), "not a team radio clip: TeamRadio/a b.mp3");
}

// Whatever a file holds, reading it gives the entries that are sound and nothing made up.
TEST(PrintFile, BadFilesReadAsWhatIsSound) {
  const std::string net = R"("net":"wespeaker-voxceleb-resnet34-LM")";
  struct Case {
    std::string what, text, want;
  } cases[] = {
      {"bad names and values", "{" + net + R"(,"spans":{"-5-10":[1],"abc-10":[1],"5-":[1],"1-2":3,"3-4":{"a":1},"6-7":[0.5]}})",
       "6-7:[0.5]"},
      {"non-numbers in a list", "{" + net + R"(,"spans":{"1-2":[1,"x",null,[2],true,-2.5e-3]}})", "1-2:[1.0,-0.0025]"},
      {"another network, then all of it ignored", R"({"net":"ecapa","spans":{"1-2":[1]}})", ""},
      {"no network", R"({"spans":{"1-2":[1]}})", ""},
      {"network not first still counts", R"({"spans":{"1-2":[1]},)" + net + "}", "1-2:[1.0]"},
      {"spans not an object", "{" + net + R"(,"spans":[[1]]})", ""},
      {"not an object", "[1,2]", ""},
      {"not JSON", "{" + net + R"(,"spans":{"1-2":[1,)", ""},
      {"nested too deep", "{" + net + R"(,"spans":{"1-2":)" + std::string(200, '[') + std::string(200, ']') + "}}", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    write_prints(root, A, c.text);
    Voices v(root.path());
    EXPECT_EQ(shown(v.prints(MEXICO, A)), c.want) << c.what;
  }
  // No file, or a clip that has no file at all.
  testing::TempDir root;
  Voices v(root.path());
  EXPECT_TRUE(v.prints(MEXICO, A).empty());
  EXPECT_TRUE(v.prints("2025/../x", A).empty());
}

TEST(Guesses, Thresholds) {
  struct Case {
    double p;
    std::string want;
  } cases[] = {
      {0.8, "voice:driver:0.8"},
      {0.7999999999999999, "none"},
      {0.5, "none"},
      {0.2, "none"},
      {0.19999999999999996, "voice:engineer:0.8"},
      {0.1, "voice:engineer:0.9"},
      {std::numeric_limits<double>::quiet_NaN(), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(std::vector<Guess>{voice_guess(c.p)}), c.want) << c.p;
}

// Prints for tag spans 0–1, 1–2 and 2–3 s of A (the driver's voice, near the first axis) and of B
// (the engineer's, near the second), and for pieces of the untagged clip C.
struct Tagged {
  testing::TempDir root;
  Voices v{root.path()};
  Tagged() {
    write_prints(root, A, R"({"net":"wespeaker-voxceleb-resnet34-LM","spans":{"0-100":[0.9,0.1,0.2,0.1],"100-200":[0.8,0.2,0.1,0.2],"200-300":[0.85,0.1,0.15,0.3]}})");
    write_prints(root, B, R"({"net":"wespeaker-voxceleb-resnet34-LM","spans":{"0-100":[0.1,0.9,0.2,0.2],"100-200":[0.2,0.8,0.1,0.1],"200-300":[0.1,0.85,0.25,0.2]}})");
    write_prints(root, C, R"({"net":"wespeaker-voxceleb-resnet34-LM","spans":{"0-100":[0.88,0.12,0.2,0.2],"100-200":[0.12,0.88,0.2,0.2],"200-300":[0.5,0.5,0.2,0.2],"300-400":[0.9,0.1],"400-500":[]}})");
  }
  void tag_all(int engineers = 3) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(v.tag(MEXICO, A, i, i + 1, true));
    for (int i = 0; i < engineers; ++i) ASSERT_TRUE(v.tag(MEXICO, B, i, i + 1, false));
  }
};

const std::vector<Piece> C_PIECES{{"box", 0, 1}, {"copy", 1, 2}, {"hmm", 2, 3}, {"short", 3, 4}, {"empty", 4, 5}};

TEST(Guesses, FromTagsByMidpointWithoutAModel) {
  Tagged t;
  ASSERT_TRUE(t.v.tag(MEXICO, C, 1.0, 2.0, true));
  ASSERT_TRUE(t.v.tag(MEXICO, C, 2.5, 3.0, false));
  std::vector<ClipKey> missing;
  // 0.9–1.1 has its midpoint 1.0 on the tag's edge; 2.2–2.6 (midpoint 2.4) is in neither.
  EXPECT_EQ(shown(ask(t.v, C, {{"a", 0.9, 1.1}, {"b", 1.9, 2.1}, {"c", 2.2, 2.6}, {"d", 2.6, 2.9}}, missing)),
            "tag:driver tag:driver none tag:engineer");
  // Two tags of one side: no model, and no prints asked for.
  EXPECT_EQ(t.v.model_entry("ALEALB01"), std::optional<std::shared_ptr<const voice::Model>>(nullptr));
  EXPECT_TRUE(missing.empty());
  // Every piece tagged: no model is consulted and nothing is asked.
  Tagged u;
  ASSERT_TRUE(u.v.tag(MEXICO, C, 0, 10, false));
  EXPECT_EQ(shown(ask(u.v, C, {{"a", 0, 1}, {"b", 5, 6}}, missing)), "tag:engineer tag:engineer");
  EXPECT_EQ(u.v.model_entry("ALEALB01"), std::nullopt);
  EXPECT_TRUE(missing.empty());
}

TEST(Guesses, FromTheDriversModel) {
  Tagged t;
  t.tag_all();
  std::vector<ClipKey> missing;
  // Each sound print scored; an even mix guessed by no one; a print of the wrong length and an
  // empty one give no guess either.
  auto guesses = ask(t.v, C, C_PIECES, missing);
  ASSERT_EQ(guesses.size(), 5u);
  EXPECT_TRUE(guesses[0] && guesses[0]->origin == Said::Origin::Voice && guesses[0]->driver && guesses[0]->p >= 0.8);
  EXPECT_TRUE(guesses[1] && guesses[1]->origin == Said::Origin::Voice && !guesses[1]->driver && guesses[1]->p >= 0.8);
  EXPECT_EQ(shown({guesses[2], guesses[3], guesses[4]}), "none none none");
  EXPECT_TRUE(missing.empty());
  auto model = t.v.model_entry("ALEALB01");
  ASSERT_TRUE(model && *model);
  // A piece without a print asks for the clip's prints, once.
  auto more = C_PIECES;
  more.push_back({"new", 6, 7});
  more.push_back({"newer", 7, 8});
  ask(t.v, C, more, missing);
  EXPECT_EQ(shown(missing), "ALEALB01152000");
  // Another driver's clips have their own (absent) model.
  EXPECT_EQ(shown(ask(t.v, OTHER, {{"a", 0, 1}}, missing)), "none");
  EXPECT_EQ(t.v.model_entry("MAXVER01"), std::optional<std::shared_ptr<const voice::Model>>(nullptr));
}

// A tagged span whose stored print has another length (a hand-edited file) is not training
// data, even when it comes first: the length most prints share is the network's.
TEST(Guesses, APrintOfAnotherLengthIsLeftOut) {
  Tagged t;
  write_prints(t.root, A, R"({"net":"wespeaker-voxceleb-resnet34-LM","spans":{"0-100":[0.9,0.1,0.2,0.1],"100-200":[0.8,0.2,0.1,0.2],"200-300":[0.85,0.1,0.15,0.3],"500-600":[0.9,0.1,0.2]}})");
  ASSERT_TRUE(t.v.tag(MEXICO, A, 5, 6, true));
  t.tag_all();
  std::vector<ClipKey> missing;
  const auto guesses = ask(t.v, C, C_PIECES, missing);
  auto model = t.v.model_entry("ALEALB01");
  ASSERT_TRUE(model && *model);
  EXPECT_EQ((*model)->size(), 4u);
  ASSERT_TRUE(guesses[0] && guesses[1]);
  EXPECT_TRUE(guesses[0]->driver);
  EXPECT_FALSE(guesses[1]->driver);
}

TEST(Guesses, ModelsAreDroppedByTagsAndByPrints) {
  Tagged t;
  t.tag_all(2);
  std::vector<ClipKey> missing;
  // Three driver tags and two engineer tags: no model, nothing asked.
  EXPECT_EQ(shown(ask(t.v, C, C_PIECES, missing)), "none none none none none");
  EXPECT_TRUE(missing.empty());
  const auto none = std::optional<std::shared_ptr<const voice::Model>>(nullptr);
  EXPECT_EQ(t.v.model_entry("ALEALB01"), none);
  // A prints job of the driver drops a none entry...
  t.v.printed({MEXICO, C}, t.v.prints(MEXICO, C));
  EXPECT_EQ(t.v.model_entry("ALEALB01"), std::nullopt);
  ask(t.v, C, C_PIECES, missing);
  EXPECT_EQ(t.v.model_entry("ALEALB01"), none);
  // ...and a tag drops it too. With the third engineer tag on a clip without prints, the
  // request asks for them and records nothing until they exist.
  const std::string D = "TeamRadio/ALEALB01_23_20251025_153000.mp3";
  ASSERT_TRUE(t.v.tag(MEXICO, D, 0, 1, false));
  EXPECT_EQ(t.v.model_entry("ALEALB01"), std::nullopt);
  EXPECT_EQ(shown(ask(t.v, C, C_PIECES, missing)), "none none none none none");
  EXPECT_EQ(shown(missing), "ALEALB01153000");
  EXPECT_EQ(t.v.model_entry("ALEALB01"), std::nullopt);
  // Its prints arrive (one of them empty: left out of the training) and the model is fitted;
  // a later prints job keeps a fitted model.
  t.v.printed({MEXICO, D}, Prints{{{0, 100}, {}}});
  ask(t.v, C, C_PIECES, missing);
  EXPECT_TRUE(missing.empty());
  auto fitted = t.v.model_entry("ALEALB01");
  ASSERT_TRUE(fitted);
  EXPECT_EQ(*fitted, nullptr) << "two engineer prints are not enough";
  ASSERT_TRUE(t.v.tag(MEXICO, D, 1, 2, false));
  t.v.printed({MEXICO, D}, Prints{{{0, 100}, {}}, {{100, 200}, {0.15, 0.9, 0.2, 0.15}}});
  ask(t.v, C, C_PIECES, missing);
  fitted = t.v.model_entry("ALEALB01");
  ASSERT_TRUE(fitted && *fitted);
  t.v.printed({MEXICO, C}, t.v.prints(MEXICO, C));
  EXPECT_EQ(t.v.model_entry("ALEALB01"), fitted);
  // A fit of tags that changed while it ran is not kept.
  std::optional<Training> fit;
  ASSERT_TRUE(t.v.tag(MEXICO, A, 0, 1, true));
  t.v.who(MEXICO, C, C_PIECES, missing, fit);
  ASSERT_TRUE(fit);
  ASSERT_TRUE(t.v.tag(MEXICO, A, 0, 1, true));
  t.v.learned(*fit, voice::Model::fit(fit->prints, fit->labels, MIN_TAGS));
  EXPECT_EQ(t.v.model_entry("ALEALB01"), std::nullopt);
}

}  // namespace
}  // namespace kvt::radio
