// The stream line format, byte-order marks, and ".z" payloads (base64 of raw DEFLATE).
#include "feed/decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "numerics/base64.h"
#include "numerics/pyjson.h"

namespace kvt::decode {
namespace {

// The first CarData.z line of the 2025 Mexico City Qualifying, as archived.
constexpr std::string_view CAR_DATA_LINE =
    "00:01:04.218\"7ZSxDsIgEIbf5ea24Q4QZG18A100Do1poolhqN0I716Ks8u/uMDwQy58CXfH/YlOcV1e84fCLdFlf"
    "VAgUWJ7Vr3Ys6hgXBA3eFeWtVfqaJyWcjsR7zI+pxjndw0oCqojqaqrmqr2e963nGsQ4izIHUCOFQoKCqKlYThHD4KC5"
    "igaBR0IarSPGv7haI4Gng14ONCnerQ4HutjQX/7kx+YndNH3fyp+VPzp+ZP//Cne94A\"";

TEST(Decode, RealCarDataLine) {
  auto lines = parse_jsonstream(std::string(CAR_DATA_LINE) + "\r\n", "CarData.z");
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 1u);
  const Line& l = (*lines)[0];
  EXPECT_EQ(l.time, "00:01:04.218");
  // Expected values read with CPython's base64, zlib and json.
  const json::Value* entries = l.value.find("Entries");
  ASSERT_TRUE(entries && entries->is_arr());
  ASSERT_EQ(entries->as_arr().size(), 2u);
  EXPECT_EQ(*entries->as_arr()[0].find("Utc"), json::Value("2025-10-25T20:47:27.8777755Z"));
  const json::Value* car = entries->as_arr()[0].find("Cars")->find("1");
  ASSERT_TRUE(car);
  EXPECT_EQ(*car->find("Channels")->find("45"), json::Value(0));
}

TEST(Decode, LineShapes) {
  std::string text =
      "\xEF\xBB\xBF\xEF\xBB\xBF"       // two byte-order marks
      "00:00:01.234{\"a\":1}\r\n"
      "   \r\n"                         // blank
      "1.02:03:04.567{\"b\":2}\r"       // a day count, CR alone
      "\n"                              // the empty line after it
      "00:00:02.000{\"c\":3}\xE2\x80\xA8"  // LINE SEPARATOR
      "00:00:03.000[1]\x0B"
      "00:00:04.000 {\"d\":4} ";        // last line, no terminator, white space around JSON
  auto lines = parse_jsonstream(text, "Topic");
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 5u);
  EXPECT_EQ((*lines)[0].time, "00:00:01.234");
  EXPECT_EQ((*lines)[1].time, "1.02:03:04.567");
  EXPECT_EQ(*(*lines)[1].value.find("b"), json::Value(2));
  EXPECT_EQ((*lines)[2].time, "00:00:02.000");
  EXPECT_EQ((*lines)[3].value, json::Value(json::Array{1}));
  EXPECT_EQ((*lines)[4].time, "00:00:04.000");
  EXPECT_EQ(*(*lines)[4].value.find("d"), json::Value(4));
}

TEST(Decode, StreamFailuresNameTopicAndTime) {
  auto short_line = parse_jsonstream("00:00:01.23\n", "TimingData");
  ASSERT_FALSE(short_line);
  EXPECT_TRUE(short_line.error().message().starts_with("TimingData at 00:00:01.23: ")) << short_line.error().message();

  auto bad_json = parse_jsonstream("00:00:01.000{\"a\":1}\n00:00:02.000{oops}\n", "T");
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().message().starts_with("T at 00:00:02.000: ")) << bad_json.error().message();
}

TEST(Decode, ZPayloads) {
  struct Row {
    std::string_view name, topic, payload;
    std::string_view error;  // empty: decodes to {"a":[1,2]}
  } rows[] = {
      {"plain", "X.z", "q1ZKVLKKNtQxiq0FAA==", ""},
      {"trimmed", "X.z", " \t q1ZKVLKKNtQxiq0FAA==\n", ""},
      {"bytes after the stream end are ignored", "X.z", "q1ZKVLKKNtQxiq0FAHRyYWlsaW5n", ""},
      {"missing padding", "X.z", "q1ZKVLKKNtQxiq0FAA", "base64: base64 text of 18 characters is not padded to a multiple of 4"},
      {"truncated deflate", "X.z", "q1ZKVLKKNtQxig==", "deflate: stream ends before its last block"},
      {"not deflate", "X.z", "Zm9vYmFy", "deflate: invalid block type"},
      {"invalid UTF-8 inside", "X.z", "q1ZKVLJS+q9UCwA=", "deflate: invalid UTF-8 at byte 6"},
  };
  json::Value expected(json::Object{{"a", json::Value(json::Array{1, 2})}});
  for (const auto& r : rows) {
    auto v = decoded(r.topic, json::Value(r.payload));
    if (r.error.empty()) {
      ASSERT_TRUE(v) << r.name << ": " << v.error().message();
      EXPECT_EQ(*v, expected) << r.name;
    } else {
      ASSERT_FALSE(v) << r.name;
      EXPECT_EQ(v.error().message(), r.error) << r.name;
    }
  }
  // Values that are not ".z" strings pass through untouched.
  json::Value obj(json::Object{{"k", 1}});
  EXPECT_EQ(*decoded("X.z", obj), obj);
  EXPECT_EQ(*decoded("X", json::Value("q1ZKVLKKNtQxiq0FAA==")), json::Value("q1ZKVLKKNtQxiq0FAA=="));
  EXPECT_EQ(*decoded(".z", json::Value("q1ZKVLKKNtQxiq0FAA==")), expected);
  EXPECT_EQ(*decoded("z", json::Value("abc")), json::Value("abc"));
}

TEST(Decode, InflateRefusesHugePayloads) {
  // 300 MiB of zeros compress to a few hundred KiB; the cap must stop the expansion.
  std::string zeros_block;
  {
    std::string input(1 << 20, '\0');
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(1 << 20, '\0');
    size_t used = 0;
    for (int k = 0; k < 300; ++k) {
      z.next_in = reinterpret_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(input.size());
      while (z.avail_in > 0) {
        if (used == out.size()) out.resize(out.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(out.size() - used);
        deflate(&z, Z_NO_FLUSH);
        used = out.size() - z.avail_out;
      }
    }
    int rc;
    do {
      if (used == out.size()) out.resize(out.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(out.size() - used);
      rc = deflate(&z, Z_FINISH);
      used = out.size() - z.avail_out;
    } while (rc != Z_STREAM_END);
    deflateEnd(&z);
    out.resize(used);
    zeros_block = std::move(out);
  }
  auto r = inflate_raw(zeros_block);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "payload larger than 256 MiB");
}

// Raw DEFLATE of `bytes` at level 6.
std::string deflated(const std::string& bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// One thread's payloads one after another, of every size around the inflater's kept buffer:
// each gives exactly its own bytes, whatever came before it, and a damaged one in between
// changes nothing after it.
TEST(Decode, InflateOneAfterAnother) {
  auto text = [](size_t n, char c) {
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 7) s[i] = static_cast<char>('a' + i % 23);
    return s;
  };
  const std::vector<std::string> inputs = {text(3 << 20, 'x'), text(10, 'y'), "", text(1 << 20, 'z'),
                                           text((1 << 20) + 1, 'w'), text(5000, 'v'), text(4096, 'u')};
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& in : inputs) {
      auto out = inflate_raw(deflated(in));
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, in) << in.size() << " bytes";
      std::string cut = deflated(text(in.size() + 100, 'q'));
      EXPECT_EQ(inflate_raw(cut.substr(0, cut.size() / 2)).error().message(), "stream ends before its last block");
    }
}

// Texts taken as they are must be exactly what reading and writing them again gives; the
// others only cost the long way, so the refusals that matter are those the writer would change.
TEST(Decode, CompactTextsPassAsTheyAre) {
  struct Row {
    std::string_view json;
    bool as_is;
  } rows[] = {
      {R"({"a":1,"b":[true,false,null],"c":{}})", true},
      {R"([])", true},
      {R"("x")", true},
      {R"({"Utc":"2025-10-25T20:47:27.8777755Z","Cars":{"1":{"Channels":{"0":11098,"2":-3}}}})", true},
      {R"([0.5,12.25,-3.0,100.0,0.0001,0.0,123456789012345,999999999999999999])", true},
      {R"(["q\"\\\n\r\t\b\f","\u00e9\u007f\u0000\u001f\ud83d\ude00\uffff"])", true},
      {R"({"a": 1})", false},                // white space
      {R"( {"a":1})", false},
      {R"({"a":1,"a":2})", false},           // a repeated key keeps its first place and last value
      {R"({"a":{"b":1},"a":1})", false},
      {R"([1.50])", false},                  // trailing zero
      {R"([1e5])", false},                   // exponent
      {R"([1E5])", false},
      {R"([0.00001])", false},               // written 1e-05
      {R"([-0])", false},                    // written 0
      {R"([-0.0])", false},
      {R"([0.1000000000000001])", false},    // 16 significant digits
      {R"([1234567890123456789])", false},   // 19 digits
      {R"([01])", false},
      {R"([1.])", false},
      {R"(["\/"])", false},                  // written "/"
      {R"(["\u0041"])", false},              // written "A"
      {R"(["\u000a"])", false},              // written "\n"
      {R"(["\u00E9"])", false},              // upper-case hex
      {R"(["\ud800"])", false},              // lone surrogate
      {R"(["\udc00\ud800"])", false},
      {"[\"\xC3\xA9\"]", false},             // non-ASCII as it is
      {"[\"\x7F\"]", false},
      {R"([NaN])", false},
      {R"([1,])", false},
      {R"({"a":1)", false},
      {R"(["a)", false},
      {R"(tru)", false},
      {"", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_compact_ascii(r.json), r.as_is) << r.json;
    if (!r.as_is) continue;
    auto value = json::parse(r.json);
    ASSERT_TRUE(value) << r.json;
    EXPECT_EQ(pyjson::dumps(*value, pyjson::COMPACT_ASCII), r.json);
  }
  std::string deep(64, '['), too_deep(65, '[');
  EXPECT_TRUE(is_compact_ascii(deep + std::string(64, ']')));
  EXPECT_FALSE(is_compact_ascii(too_deep + std::string(65, ']')));
}

// Strings are crossed sixteen bytes at a time and their last few bytes one by one: a byte the
// writer would spell otherwise, at every place around a block's edge, shifted through every
// alignment and near the text's end, is found whichever way it is reached. Reading the text and
// writing it again is the judge (none of these texts is refused for any other reason).
TEST(Decode, CompactTextsAcrossSixteenByteBlocks) {
  const std::string_view marks[] = {
      "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", " ", "~",  // as the writer writes them
      "\xC3\xA9", "\x7F", "\x1F", "\t", "\\/", "\\u0041", "\"",          // not so, or not JSON at all
  };
  const size_t lengths[] = {0, 1, 13, 14, 15, 16, 17, 18, 31, 32, 33, 34};
  size_t as_is = 0, refused = 0;
  for (size_t pad = 0; pad < 18; ++pad)
    for (size_t len : lengths)
      for (std::string_view mark : marks)
        for (size_t at : {size_t{0}, size_t{14}, size_t{15}, size_t{16}, size_t{17}, len}) {
          if (at > len) continue;
          std::string inner(len, 'a');
          inner.insert(at, mark);
          const std::string text = R"({")" + std::string(pad, 'k') + R"(":0,"s":")" + inner + R"("})";
          auto value = json::parse(text);
          const bool again = value && pyjson::dumps(*value, pyjson::COMPACT_ASCII) == text;
          EXPECT_EQ(is_compact_ascii(text), again) << text;
          (again ? as_is : refused) += 1;
        }
  EXPECT_GT(as_is, 0u);
  EXPECT_GT(refused, 0u);
}

// Lines are split sixteen bytes at a time too: every terminator, landing on each side of a
// block's edge, ends its line, and bytes that only look like one (a tab, a no-break space
// C2 A0, a quote mark E2 80 99, other non-ASCII) stay inside theirs.
TEST(Decode, LinesSplitAcrossSixteenByteBlocks) {
  const std::string_view ends[] = {"\n", "\r\n", "\r", "\x0B", "\x0C", "\x1C", "\x1D", "\x1E",
                                   "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
  const std::string_view insides[] = {"", "\t", "\xC2\xA0", "\xE2\x80\x99", "\xC3\xA9"};
  for (std::string_view end : ends)
    for (std::string_view inside : insides)
      for (size_t len = 0; len < 20; ++len) {
        // 12 bytes of time, then {"a":"…"}: the terminator lands about 20 + len bytes into its
        // line. A tab goes between the tokens (JSON allows none inside a string).
        const bool tab = inside == "\t";
        const std::string payload = std::string(R"({"a":)") + (tab ? "\t" : "") + "\"" + std::string(len, 'x') +
                                    std::string(tab ? "" : inside) + R"("})";
        std::string text;
        std::vector<std::pair<std::string, std::string>> want;
        for (int k = 0; k < 3; ++k) {
          const std::string time = "00:00:0" + std::to_string(k) + ".000";
          text += time + payload + std::string(end);
          auto v = json::parse(payload);
          ASSERT_TRUE(v) << payload;
          want.emplace_back(time, pyjson::dumps(*v, pyjson::COMPACT_ASCII));
        }
        std::vector<std::pair<std::string, std::string>> got;
        auto ok = each_line(text, "T", [&](std::string_view time, json::Value v) -> Result<void> {
          got.emplace_back(time, pyjson::dumps(v, pyjson::COMPACT_ASCII));
          return {};
        });
        ASSERT_TRUE(ok) << ok.error().message() << " in " << text;
        EXPECT_EQ(got, want) << text;
      }
}

// each_text gives what each_line and the compact writer give, failures included, whether or
// not a message is already compact (".z" payloads included).
TEST(Decode, EachTextIsEachLineWritten) {
  auto both = [](std::string_view text, std::string_view topic) {
    std::vector<std::pair<std::string, std::string>> lines, texts;
    auto a = each_line(text, topic, [&](std::string_view time, json::Value v) -> Result<void> {
      lines.emplace_back(time, pyjson::dumps(v, pyjson::COMPACT_ASCII));
      return {};
    });
    auto b = each_text(text, topic, [&](std::string_view time, std::string m) -> Result<void> {
      texts.emplace_back(time, std::move(m));
      return {};
    });
    EXPECT_EQ(a.has_value(), b.has_value()) << text;
    if (!a && !b) {
      EXPECT_EQ(a.error().message(), b.error().message());
    }
    EXPECT_EQ(lines, texts) << text;
    return texts.size();
  };
  std::string plain =
      "00:00:01.000{\"a\":1}\r\n00:00:02.000 {\"b\": 2.50, \"c\":\"\xC3\xA9\"}\n00:00:03.000[1e2,\"\\/\"]\n";
  EXPECT_EQ(both(plain, "T"), 3u);
  EXPECT_EQ(both(std::string(CAR_DATA_LINE) + "\n" + std::string(CAR_DATA_LINE), "CarData.z"), 2u);
  // The archive writes car data in the stored form already: it takes the short way.
  auto payload = base64::decode(CAR_DATA_LINE.substr(13, CAR_DATA_LINE.size() - 14));
  ASSERT_TRUE(payload);
  EXPECT_TRUE(is_compact_ascii(*inflate_raw(*payload)));
  // {"a":[1,2]} compressed, as a literal, with white space around, and not a text at all.
  EXPECT_EQ(both("00:00:01.000\"q1ZKVLKKNtQxiq0FAA==\"\n00:00:02.000 \"q1ZKVLKKNtQxiq0FAA==\"\n"
                 "00:00:03.000\" q1ZKVLKKNtQxiq0FAA==\\n\"\n00:00:04.000{\"k\":1}\n",
                 "X.z"),
            4u);
  both("00:00:01.000{\"a\":1}\n00:00:02.000{oops}\n", "T");
  both("00:00:01.000\"q1ZKVLKKNtQxig==\"\n", "X.z");
  both("00:00:01.000\"q1ZKVLJS+q9UCwA=\"\n", "X.z");
  both("00:00:01.000\"Zm9vYmFy\"\n", "X.z");
  both("00:00:01.23\n", "T");
}

// With a skip, a bad line costs itself alone: the lines around it still come, and the skip has
// its time and reason (the byte within the line for bad UTF-8).
TEST(Decode, EachTextSkipsOneBadLine) {
  struct Case {
    const char* name;
    std::string topic, bad_line;
    std::string time, reason;  // of the skip; the reason's start
  } cases[] = {
      {"bad UTF-8 in a driver's name", "DriverList", "00:00:02.000{\"1\":{\"LastName\":\"P\xC3(rez\"}}", "00:00:02.000",
       "invalid UTF-8 at byte 31"},
      {"bad UTF-8 in its time", "T", "00:00:0\xFF.000{\"a\":2}", "00:00:0", "invalid UTF-8 at byte 7"},
      {"not JSON", "T", "00:00:02.000{oops}", "00:00:02.000", ""},
      {"a damaged .z payload", "CarData.z", "00:00:02.000\"Zm9vYmFy\"", "00:00:02.000", ""},
      {"no message after the time", "T", "00:00:02.0", "00:00:02.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string good = c.topic.ends_with(".z") ? "\"q1ZKVLKKNtQxiq0FAA==\"" : "{\"a\":1}";
    const std::string text = "00:00:01.000" + good + "\r\n" + c.bad_line + "\r\n00:00:03.000" + good + "\r\n";
    std::vector<std::string> kept;
    std::vector<std::pair<std::string, std::string>> skipped;
    auto r = each_text(
        text, c.topic,
        [&](std::string_view time, std::string) -> Result<void> {
          kept.emplace_back(time);
          return {};
        },
        [&](std::string_view time, const std::string& reason) { skipped.emplace_back(time, reason); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(kept, (std::vector<std::string>{"00:00:01.000", "00:00:03.000"}));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].first, c.time);
    EXPECT_TRUE(skipped[0].second.starts_with(c.reason)) << skipped[0].second;
    // The reason is the message's own, without the topic and time before it.
    EXPECT_FALSE(skipped[0].second.starts_with(c.topic + " at ")) << skipped[0].second;
    EXPECT_FALSE(skipped[0].second.empty());
  }
  // A failure of the caller's own still ends the walk.
  auto stop = each_text(
      "00:00:01.000{\"a\":1}\n00:00:02.000{\"a\":2}\n", "T", [](std::string_view, std::string) -> Result<void> {
        return fail("full");
      },
      [](std::string_view, const std::string&) {});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "full");
}

TEST(Decode, Utf8Sig) {
  EXPECT_EQ(*utf8_sig("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(*utf8_sig("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");  // only one is dropped
  EXPECT_EQ(*utf8_sig("\xEF\xBB\xBF"), "");
  EXPECT_EQ(utf8_sig("\xEF\xBB").error().message(), "invalid UTF-8 at byte 0");  // too short to be a mark
  auto bad = utf8_sig("ab\xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid UTF-8 at byte 2");
}

}  // namespace
}  // namespace kvt::decode
