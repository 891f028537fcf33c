/*
 * Checks the path from a clip to its transcript, first in parts and then whole. The small JSON
 * builders make a speech service's answer, which the first tests turn into pieces, a transcript
 * text, an upload body or a wait. The later tests run whole jobs against a fake archive and a fake
 * speech service: the key is read, the clip fetched, the upload sent and the transcript written
 * under the data root. The request log of the fake service is the proof of what was sent, so tests
 * that count requests rely on nothing else having used it.
 */
#include "radio/transcribe.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive/archive_server.h"
#include "numerics/pyjson.h"
#include "radio/radio.h"
#include "radio/stt_server.h"
#include "radio_fixture.h"

namespace kvt::radio {
namespace {

using fake::ALBON;
using fake::KEY;
using fake::MEXICO;
using fake::World;

// Pieces as "from-to text" joined by " | ".
std::string shown(const std::vector<Piece>& list) {
  // The joined text lets one string comparison cover times, text, order and number of pieces. No
  // pieces give an empty string, and whole seconds print bare, so 4.0 shows as "4".
  std::string out;
  for (const Piece& p : list) out += (out.empty() ? "" : " | ") + fmt::format("{}-{} {}", p.from, p.to, p.text);
  return out;
}

// The text goes in unescaped, so a quote or backslash in it would break the JSON. Further members
// go in extra, which has to bring its own leading comma.
std::string seg(std::string_view text, double start, double end, std::string_view extra = "") {
  return fmt::format(R"({{"start":{},"end":{},"text":"{}"{}}})", start, end, text, extra);
}
std::string word(std::string_view text, double start, double end) {
  return fmt::format(R"({{"word":"{}","start":{},"end":{}}})", text, start, end);
}
// Without words the "words" member is left out altogether instead of being an empty list, so such
// rows test the fall back to segment times.
std::string answer(double duration, const std::vector<std::string>& segments, const std::vector<std::string>& words = {}) {
  std::string s = fmt::format(R"({{"duration":{},"segments":[)", duration);
  for (size_t i = 0; i < segments.size(); ++i) s += (i ? "," : "") + segments[i];
  s += "]";
  if (!words.empty()) {
    s += R"(,"words":[)";
    for (size_t i = 0; i < words.size(); ++i) s += (i ? "," : "") + words[i];
    s += "]";
  }
  return s + "}";
}

// Each row gives one answer and the pieces expected from it. The rows sit in pairs on both sides
// of a limit, so a changed threshold or comparison shows up as one named row.
TEST(Transcribe, PiecesOfAnAnswer) {
  struct Row {
    std::string name, answer, want;
  };
  // Words join when the gap is small: 1.2 to 1.4 gives one piece, 1.2 to 1.5 gives two. A word
  // belongs to a segment by its midpoint, with a little slack: 2.0-2.08 has midpoint 2.04 and
  // still fits a segment ending at 2, while 2.0-2.12 has 2.06 and does not, so the segment's own
  // text and times are used. A no_speech_prob of 0.61 drops a segment by itself; at 0.5 it also
  // takes an avg_logprob below -1.
  const std::vector<Row> rows{
      {"a sound note with spaces", answer(4, {seg("  [Music]  ", 0, 4)}), ""},
      {"a note and speech", answer(4, {seg("[inaudible] copy that", 0.5, 2)}), "0.5-2 [inaudible] copy that"},
      {"four bracket bytes", answer(4, {seg("((x))", 0, 1)}), "0-1 ((x))"},
      {"no letter or digit", answer(4, {seg("...", 0, 1), seg("-- !", 1, 2)}), ""},
      {"a Unicode letter", answer(4, {seg("\xC2\xA1S\xC3\xAD!", 0, 1)}), "0-1 \xC2\xA1S\xC3\xAD!"},
      {"a short filler", answer(1.2, {seg("Thank you.", 0, 1.2)}), ""},
      {"a short filler in capitals", answer(1.4, {seg("THANK YOU FOR WATCHING!", 0, 1)}), ""},
      {"a longer clip keeps it", answer(3, {seg("Thank you.", 0, 1.2)}), "0-1.2 Thank you."},
      {"a short clip of words", answer(1.2, {seg("Box now", 0, 1.2)}), "0-1.2 Box now"},
      {"two fillers joined are none", answer(1.2, {seg("bye", 0, 0.5), seg("bye", 0.5, 1)}), "0-0.5 bye | 0.5-1 bye"},
      {"words 0.2 s apart join", answer(4, {seg("a b", 1, 2)}, {word("a", 1.0, 1.2), word("b", 1.4, 1.6)}), "1-1.6 a b"},
      {"words 0.3 s apart do not", answer(4, {seg("a b", 1, 2)}, {word("a", 1.0, 1.2), word("b", 1.5, 1.7)}), "1-1.2 a | 1.5-1.7 b"},
      {"a word overlapping the last", answer(4, {seg("a b", 1, 2)}, {word("a", 1.0, 1.5), word(" b ", 1.2, 1.3)}), "1-1.3 a b"},
      {"a midpoint 0.04 s past the end", answer(4, {seg("a", 1, 2)}, {word("a", 2.0, 2.08)}), "2-2.08 a"},
      {"a midpoint 0.06 s past the end", answer(4, {seg("a", 1, 2)}, {word("zz", 2.0, 2.12)}), "1-2 a"},
      {"words of dropped segments", answer(4, {seg("[Music]", 0, 1), seg("go", 2, 3)}, {word("m", 0.2, 0.4), word("go", 2.1, 2.4)}),
       "2.1-2.4 go"},
      // 2.675 is stored a hair below, but times 100 it rounds to 267.5: the product is what is rounded.
      {"no words: segments rounded", answer(9, {seg("one", 0.125, 2.675), seg("two", 3.004, 4.999)}), "0.13-2.68 one | 3-5 two"},
      {"silence", answer(4, {seg("box", 0, 1, R"(,"no_speech_prob":0.61)")}), ""},
      {"unsure and garbled", answer(4, {seg("box", 0, 1, R"(,"no_speech_prob":0.5,"avg_logprob":-1.01)")}), ""},
      {"unsure but clear", answer(4, {seg("box", 0, 1, R"(,"no_speech_prob":0.5,"avg_logprob":-1)")}), "0-1 box"},
      {"unsure without a log-probability", answer(4, {seg("box", 0, 1, R"(,"no_speech_prob":0.6)")}), "0-1 box"},
      {"sure and garbled", answer(4, {seg("box", 0, 1, R"(,"no_speech_prob":0.3,"avg_logprob":-5)")}), "0-1 box"},
      // Bad input: nothing crashes, what does not fit is left out.
      {"times that are not numbers", R"({"segments":[{"start":"1","end":null,"text":"box"}]})", "0-0 box"},
      {"a text that is not text", R"({"segments":[{"start":0,"end":1,"text":5},"x",3]})", ""},
      {"no segments", R"({"duration":2,"words":[{"word":"a","start":0,"end":1}]})", ""},
      {"segments not a list", R"({"segments":{"0":{"start":0,"end":1,"text":"box"}}})", ""},
      {"words of the wrong type", R"({"segments":[{"start":0,"end":1,"text":"box"}],"words":"box"})", "0-1 box"},
      {"words with bad members", R"({"segments":[{"start":0,"end":1,"text":"box"}],"words":[5,{"word":3,"start":0,"end":1},{"word":"  ","start":0,"end":1},{"word":"x","start":"0","end":1}]})",
       "0-1 box"},
      {"not an object", "[1,2]", ""},
      {"a duration that is a text", R"({"duration":"1","segments":[{"start":0,"end":1,"text":"bye"}]})", "0-1 bye"},
  };
  // The filler rows depend on the clip's duration and on the whole text: "Thank you." goes at 1.2
  // s but stays at 3 s, and two segments of "bye" stay because together they are no longer a
  // listed filler.
  for (const Row& r : rows) {
    auto a = json::parse(r.answer);
    // This has to stop the test, since the next line dereferences the parsed value. The malformed
    // rows are still valid JSON; what is wrong in them is the shape.
    ASSERT_TRUE(a) << r.name << ": " << a.error().message();
    EXPECT_EQ(shown(pieces(*a)), r.want) << r.name;
  }
}

TEST(Transcribe, PiecesReadBack) {
  // Of five entries two survive. A "from" that is a string, a missing "text" and a bare number are
  // each skipped without losing their neighbours, while an empty text is kept, hence the trailing
  // space in the expected string.
  auto t = json::parse(
      R"({"pieces":[{"from":1,"to":2.5,"text":"a"},{"from":"1","to":2,"text":"b"},{"from":1,"to":2},5,{"from":0.5,"to":1,"text":""}]})");
  EXPECT_EQ(shown(kept_pieces(*t)), "1-2.5 a | 0.5-1 ");
  // An object in place of the list, or a list in place of the whole document, reads as no pieces
  // and not as an error.
  EXPECT_TRUE(kept_pieces(*json::parse(R"({"pieces":{}})")).empty());
  EXPECT_TRUE(kept_pieces(*json::parse("[]")).empty());
}

TEST(Transcribe, GoldenRequestBodyAndTranscriptFile) {
  // The number is written in lower-case hex after "kvt". Zero and negative numbers both give
  // "kvt0".
  EXPECT_EQ(boundary(0x17f3a2b4c5d6e7f8), "kvt17f3a2b4c5d6e7f8");
  EXPECT_EQ(boundary(0), "kvt0");
  EXPECT_EQ(boundary(-5), "kvt0");
  // The length is passed because the data holds a zero byte; built from the bare literal, the
  // string would end after "ID3". This shows that binary audio passes through the body unchanged.
  const std::string body = multipart("kvtab12", "X_1.mp3", std::string("ID3\0\xff", 5));
  // The body is compared byte for byte, CRLFs included. The file part comes last, which the job
  // test below relies on when it reads parts.back(), and the closing boundary has two more dashes.
  EXPECT_EQ(body, std::string("--kvtab12\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3-turbo\r\n"
                              "--kvtab12\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n"
                              "--kvtab12\r\nContent-Disposition: form-data; name=\"temperature\"\r\n\r\n0\r\n"
                              "--kvtab12\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json\r\n"
                              "--kvtab12\r\nContent-Disposition: form-data; name=\"timestamp_granularities[]\"\r\n\r\nword\r\n"
                              "--kvtab12\r\nContent-Disposition: form-data; name=\"timestamp_granularities[]\"\r\n\r\nsegment\r\n"
                              "--kvtab12\r\nContent-Disposition: form-data; name=\"file\"; filename=\"X_1.mp3\"\r\n"
                              "Content-Type: audio/mpeg\r\n\r\n") +
                      std::string("ID3\0\xff", 5) + "\r\n--kvtab12--\r\n");
  // The gap from 0.5 to 0.6 joins the first two words into 0.2-0.9, and the gap from 0.9 to 1.4
  // starts a new piece. The accented letter is given as UTF-8 bytes to show that it is written out
  // as is, not as an escape.
  auto a = json::parse(answer(3.52, {seg("Box, box. Caf\xC3\xA9", 0.2, 1.8)},
                              {word("Box,", 0.2, 0.5), word("box.", 0.6, 0.9), word("Caf\xC3\xA9", 1.4, 1.8)}));
  // The expected text is cut around the accented letter because a raw string literal does not
  // interpret \x escapes. Member order counts here too.
  EXPECT_EQ(transcript_text(*a, "2026-01-02T03:04:05Z"),
            R"({"v":2,"model":"whisper-large-v3-turbo","at":"2026-01-02T03:04:05Z","duration":3.52,"text":"Box, box. Caf)"
            "\xC3\xA9"
            R"(","pieces":[{"from":0.2,"to":0.9,"text":"Box, box."},{"from":1.4,"to":1.8,"text":"Caf)"
            "\xC3\xA9"
            R"("}]})");
  // An empty answer still gives a complete transcript, with a null duration and an empty list, so
  // a clip without speech has a result that can be stored.
  EXPECT_EQ(transcript_text(*json::parse("{}"), "2026-01-02T03:04:05Z"),
            R"({"v":2,"model":"whisper-large-v3-turbo","at":"2026-01-02T03:04:05Z","duration":null,"text":"","pieces":[]})");
}

TEST(Transcribe, RetryAfter) {
  // Fractions round up, so 7.2 waits 8 s and no retry comes early. Negative values become 0 and
  // huge ones stop at 86400, a day. A missing header, or one that is not wholly a finite number,
  // such as "7s" or "nan", falls back to 10.
  const std::vector<std::pair<std::optional<std::string>, int64_t>> rows{
      {"7.2", 8}, {"-3", 0}, {"x", 10}, {std::nullopt, 10}, {"", 10}, {"0", 0}, {" 5 ", 5},
      {"120.0", 120}, {"nan", 10}, {"inf", 10}, {"1e9", 86400}, {"7s", 10}};
  for (const auto& [header, want] : rows) EXPECT_EQ(retry_wait_s(header), want) << header.value_or("(none)");
}

TEST(Transcribe, JobsAgainstTheService) {
  using Kind = Outcome::Kind;
  using testing::SttReply;
  struct Row {
    std::string name;
    std::optional<SttReply> reply;  // none: the service's own handling
    Outcome want;
  };
  // The brackets balance, so depth is the sole reason to refuse this. With 128 levels allowed, the
  // 129th bracket is the first too many, and counted from zero it stands at byte 128.
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  // A busy outcome carries a wait and tells the caller to come back, a failed one carries 0. The
  // header's name is spelled in two cases because HTTP header names ignore case.
  const std::vector<Row> rows{
      {"401", SttReply{401, R"({"error":"x"})"}, {Kind::Failed, 0, "Groq doesn't know the key"}},
      {"429 7.2", SttReply{429, "", {{"Retry-After", "7.2"}}}, {Kind::Busy, 8, "Groq's free tier is busy: trying again shortly"}},
      {"429 -3", SttReply{429, "", {{"retry-after", "-3"}}}, {Kind::Busy, 0, "Groq's free tier is busy: trying again shortly"}},
      {"429 x", SttReply{429, "", {{"retry-after", "x"}}}, {Kind::Busy, 10, "Groq's free tier is busy: trying again shortly"}},
      {"429 none", SttReply{429, ""}, {Kind::Busy, 10, "Groq's free tier is busy: trying again shortly"}},
      {"500", SttReply{500, "oops"}, {Kind::Failed, 0, "Groq answered 500"}},
      {"302", SttReply{302, "{}", {{"Location", "/elsewhere"}}}, {Kind::Failed, 0, "Groq answered 302"}},
      {"not JSON", SttReply{200, "<html>"}, {Kind::Failed, 0, "Groq's answer: invalid JSON at byte 0: expected a value"}},
      {"nested too deep", SttReply{200, nested}, {Kind::Failed, 0, "Groq's answer: invalid JSON at byte 128: nesting deeper than 128 levels"}},
      {"a stall", SttReply{200, "{}", {}, std::chrono::milliseconds(5000)}, {Kind::Failed, 0, "can't reach Groq"}},
  };
  World w;
  w.clip(ALBON, "ID3 albon", testing::verbose_json("Box this lap", 2.4));
  w.store_key();
  // The limit has to be well below the 5000 ms of the stalling row, or that row would get its "{}"
  // answer instead of running out of time.
  TranscribeOptions options{.timeout = std::chrono::milliseconds(1500)};
  for (const Row& r : rows) {
    // The handler holds the row by reference, so each pass installs a new one before its job
    // starts.
    w.stt->script([&](const kvt::testing::SttRequest&) { return r.reply; });
    Outcome got = transcribe(w.root.path(), MEXICO, ALBON, options);
    EXPECT_EQ(got.kind, r.want.kind) << r.name;
    EXPECT_EQ(got.wait_s, r.want.wait_s) << r.name;
    // This row checks just the prefix, leaving the parser free in its wording. The row nested too
    // deep is compared in full.
    if (r.name == "not JSON") EXPECT_TRUE(got.message.starts_with("Groq's answer: ")) << got.message;
    else EXPECT_EQ(got.message, r.want.message) << r.name;
    // A failed or busy job writes nothing.
    EXPECT_FALSE(std::filesystem::exists(w.transcript(ALBON))) << r.name;
  }
  // One request per row shows that a job does not retry by itself, even when told to wait, and
  // that the 302 is not followed back to this server.
  EXPECT_EQ(w.stt->requests().size(), rows.size());

  // The service's own handling: the upload is checked field by field, the answer written.
  w.stt->script(nullptr);
  // Clearing the log lets the counts below start from zero.
  w.stt->clear_requests();
  Outcome done = transcribe(w.root.path(), MEXICO, ALBON, options);
  ASSERT_EQ(done.kind, Kind::Done) << done.message;
  auto log = w.stt->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + KEY);
  EXPECT_EQ(log[0].parts.back().filename, "ALEALB01_23_20251025_155858.mp3");
  // These are the bytes stored for the clip in the fake archive, so the fetch and the upload are
  // checked together.
  EXPECT_EQ(log[0].parts.back().data, "ID3 albon");
  auto written = cached(w.root.path(), MEXICO, ALBON);
  ASSERT_TRUE(written);
  EXPECT_EQ(pyjson::dumps(*written->find("pieces"), pyjson::COMPACT_UTF8),
            R"([{"from":0.0,"to":2.24,"text":"Box this lap"}])");
  // Done means done: a second job asks nothing.
  EXPECT_EQ(transcribe(w.root.path(), MEXICO, ALBON, options), Outcome{});
  // The count is unchanged after the second job, so the stored transcript answered it.
  EXPECT_EQ(w.stt->requests().size(), 1u);

  // An old format counts as absent and is written anew.
  kvt::testing::write_file(w.transcript(ALBON), R"({"v":1,"text":"old"})");
  EXPECT_EQ(transcribe(w.root.path(), MEXICO, ALBON, options), Outcome{});
  // The file marked "v":1 led to a second request, although it was valid JSON and held a text.
  EXPECT_EQ(w.stt->requests().size(), 2u);
  EXPECT_TRUE(cached(w.root.path(), MEXICO, ALBON));
}

TEST(Transcribe, FailuresBeforeTheRequest) {
  using Kind = Outcome::Kind;
  World w;
  w.clip(ALBON, "ID3 albon", testing::verbose_json("Box", 1));
  const TranscribeOptions options{.timeout = std::chrono::milliseconds(1500)};
  // The clip exists and the service is up, so the missing key is the one thing that can stop this
  // job.
  EXPECT_EQ(transcribe(w.root.path(), MEXICO, ALBON, options), (Outcome{Kind::Failed, 0, "no key"}));
  // A key that is only white space is no key.
  w.store_key("  \n");
  EXPECT_EQ(transcribe(w.root.path(), MEXICO, ALBON, options), (Outcome{Kind::Failed, 0, "no key"}));
  w.store_key();
  // The clip is fetched from the archive before anything is uploaded, so the archive's 404 becomes
  // the job's message and the speech service is not asked.
  EXPECT_EQ(transcribe(w.root.path(), MEXICO, "TeamRadio/MISSING_1_20251025_155858.mp3", options),
            (Outcome{Kind::Failed, 0, "HTTP 404 for TeamRadio/MISSING_1_20251025_155858.mp3"}));
  EXPECT_EQ(transcribe(w.root.path(), MEXICO, "TeamRadio/x.MP3", options),
            (Outcome{Kind::Failed, 0, "not a team radio clip: TeamRadio/x.MP3"}));
  // The key is a bearer: never to plain http off loopback.
  ::setenv("KVT_STT_URL", "http://example.com", 1);
  // A refused setting is reported with its reason after "can't reach Groq". The next case is plain
  // http on loopback, which is allowed and gets as far as a failed connection, so its message is
  // bare.
  EXPECT_EQ(transcribe(w.root.path(), MEXICO, ALBON, options),
            (Outcome{Kind::Failed, 0, "can't reach Groq: KVT_STT_URL is an https origin (http only on loopback): http://example.com"}));
  ::setenv("KVT_STT_URL", "http://127.0.0.1:9", 1);
  EXPECT_EQ(transcribe(w.root.path(), MEXICO, ALBON, options), (Outcome{Kind::Failed, 0, "can't reach Groq"}));
  // This covers all the cases above at once: none of them got as far as the fake service.
  EXPECT_TRUE(w.stt->requests().empty());
}

TEST(Transcribe, OverTls) {
  World w(true);
  w.clip(ALBON, "ID3 albon", testing::verbose_json("Copy", 1.8));
  w.store_key();
  // The default options are used here, and a default Outcome equals that of a job that succeeded.
  // The count below shows that the request did reach the fake.
  EXPECT_EQ(transcribe(w.root.path(), MEXICO, ALBON), Outcome{});
  EXPECT_EQ(w.stt->requests().size(), 1u);
}

}  // namespace
}  // namespace kvt::radio
