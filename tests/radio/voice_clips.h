// Spoken MP3 clips for the voice tests, made at test time: espeak-ng speaks, sox sets the rate
// and channels (or makes silence), lame encodes. Each clip is written once into the given folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/testing.h"

namespace kvt::testing::voice {

// The spoken sentence as a WAV at espeak-ng's own rate, once per folder.
inline std::filesystem::path speech(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  if (!std::filesystem::exists(wav)) {
    int rc = 0;
    run("espeak-ng -s 150 -w '" + wav.string() +
            "' 'Box, box. Box this lap for the hard tyres, we are going to plan B, copy?' 2>&1",
        {}, &rc);
    EXPECT_EQ(rc, 0);
  }
  return wav;
}

// `name`.mp3 from the speech (or `silence` seconds of silence) at `rate` Hz with `channels`
// channels; `lame` holds extra encoder options. Stereo clips carry the speech on the left and
// the speech at half volume on the right, so the channels differ.
inline std::string clip(const std::filesystem::path& dir, const std::string& name, int rate, int channels,
                        const std::string& lame = "", double silence = 0) {
  const auto wav = dir / (name + ".wav");
  const auto mp3 = dir / (name + ".mp3");
  if (!std::filesystem::exists(mp3)) {
    std::string sox = silence > 0 ? "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 '" +
                                        wav.string() + "' trim 0 " + std::to_string(silence)
                                  : "sox '" + speech(dir).string() + "' -r " + std::to_string(rate) + " -b 16 '" +
                                        wav.string() + "'" + (channels == 2 ? " remix 1v1 1v0.5" : " remix 1");
    int rc = 0;
    run(sox + " 2>&1", {}, &rc);
    EXPECT_EQ(rc, 0) << sox;
    run("lame --quiet " + lame + " '" + wav.string() + "' '" + mp3.string() + "' 2>&1", {}, &rc);
    EXPECT_EQ(rc, 0);
  }
  return read_file(mp3);
}

}  // namespace kvt::testing::voice
