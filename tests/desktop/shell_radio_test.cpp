// A team-radio clip played inside Trelvane's own web view: an MP3 spoken and encoded at test
// time (espeak-ng piped to lame) goes in as base64, as `radio.clip` answers, becomes a blob URL
// as the radio card makes it, and plays to its end through WebKitGTK's media stack (GStreamer:
// its MP3 decoders come from gstreamer1.0-plugins-good and gstreamer1.0-libav).
#include <gtest/gtest.h>

#include "shell.h"

namespace trelvane::testing {
namespace {

std::string text(const kvt::json::Value& v) { return kvt::pyjson::dumps(v, kvt::pyjson::COMPACT_UTF8); }

TEST(ShellRadio, AnMp3ClipPlaysToItsEndInTheWebView) {
  kvt::testing::TempDir dir;
  const fs::path mp3 = dir.path() / "clip.mp3";
  // one group: the runner's stdin redirection would otherwise land on lame, not on the pipe
  kvt::testing::run("{ espeak-ng --stdout 'Box, box. Copy.' | lame --quiet - " + Shell::quote(mp3.string()) + "; }");
  ASSERT_TRUE(fs::exists(mp3) && fs::file_size(mp3) > 1000) << "espeak-ng or lame made no clip";
  std::string b64 = kvt::testing::run("base64 -w0 " + Shell::quote(mp3.string()));
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();

  Shell shell;
  ASSERT_TRUE(shell.ok());
  // A press plays a clip in the card, and the web view lets media play only on a press: a button
  // over the whole page, pressed with the X pointer. What it leaves in window.__clip: ended, with
  // the duration and where playback stopped; or the media error's code.
  auto set = shell.run(
      "const bytes = Uint8Array.from(atob(" + Shell::quote(b64) + "), (c) => c.charCodeAt(0));"
      "const a = new Audio(URL.createObjectURL(new Blob([bytes], { type: 'audio/mpeg' })));"
      "const done = (r) => { window.__clip = r; };"
      "a.onended = () => done({ ended: true, duration: a.duration, at: a.currentTime });"
      "a.onerror = () => done({ error: a.error ? a.error.code : -1 });"
      "const b = document.createElement('button');"
      "b.style.cssText = 'position:fixed;inset:0;z-index:2147483647;opacity:0.5';"
      "b.onclick = () => { b.remove(); a.play().catch((e) => done({ error: String(e) })); };"
      "document.body.append(b); return 'ok';");
  ASSERT_EQ(set, kvt::json::Value("ok")) << text(set);
  shell.sh("xdotool windowactivate --sync " + shell.window() + " mousemove --window " + shell.window() + " 400 400 click 1");
  kvt::json::Value v;
  ASSERT_TRUE(wait_until([&] { return (v = shell.run("return window.__clip || null")).is_obj(); }, 30s)) << text(v);
  ASSERT_TRUE(v.is_obj()) << text(v);
  ASSERT_EQ(v.find("error"), nullptr) << text(v);
  EXPECT_EQ(*v.find("ended"), kvt::json::Value(true)) << text(v);
  // the spoken clip lasts about a second and a half; it played all of it
  const double duration = v.find("duration")->number();
  EXPECT_GT(duration, 0.5) << text(v);
  EXPECT_LT(duration, 10.0) << text(v);
  EXPECT_NEAR(v.find("at")->number(), duration, 0.1) << text(v);
}

}  // namespace
}  // namespace trelvane::testing
