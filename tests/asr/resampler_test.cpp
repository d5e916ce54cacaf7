/*
 * Feeds a MonoResampler generated audio, whole or in pieces, then drains it with finish and checks
 * length, level and independence from the piece size. A second case checks the error for an
 * impossible input rate.
 */
#include "asr/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "asr/audio.h"

namespace qvlf::asr {
namespace {

// Planar stereo floats at 48 kHz, as many decoders hand them out, into a recording's 16-bit mono.
TEST(MonoResampler, PlanarStereoInPiecesGivesTheWholeCallsSamples) {
  constexpr int FRAMES = 48'000;
  std::vector<float> left(FRAMES), right(FRAMES);
  for (int i = 0; i < FRAMES; ++i) {
    left[i] = 0.5f * std::sin(0.05f * i);
    right[i] = 0.25f * std::sin(0.05f * i);  // in phase: the mono mix is their mean, 0.375 at the peaks
  }
  AVChannelLayout stereo{};
  av_channel_layout_default(&stereo, 2);
  const auto run = [&](int piece) {
    MonoResampler<std::int16_t> resampler(stereo, AV_SAMPLE_FMT_FLTP, 48'000);
    std::vector<std::int16_t> out;
    for (int at = 0; at < FRAMES; at += piece) {
      // The offset is added while the pointers are still float pointers, so it counts frames;
      // after the cast it would count bytes.
      const std::uint8_t* planes[] = {reinterpret_cast<const std::uint8_t*>(left.data() + at),
                                      reinterpret_cast<const std::uint8_t*>(right.data() + at)};
      resampler.push(planes, std::min(piece, FRAMES - at), out);
    }
    resampler.finish(out);
    return out;
  };
  const std::vector<std::int16_t> whole = run(FRAMES);
  EXPECT_NEAR(static_cast<double>(whole.size()), 16'000, 2);
  // 1,021 does not divide 48,000: 47 full pieces leave a last one of 13 frames, so uneven
  // boundaries must not change a sample.
  EXPECT_EQ(run(1'021), whole);
  std::int16_t peak = 0;
  for (std::int16_t v : whole) peak = std::max(peak, v);
  EXPECT_NEAR(peak / 32768.0, 0.375, 0.01);
}

TEST(MonoResampler, ARefusedInputFailsWithFfmpegsReason) {
  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  try {
    MonoResampler<float> resampler(mono, AV_SAMPLE_FMT_FLT, 0);
    ADD_FAILURE() << "a rate of 0 was accepted";
  } catch (const AudioError& e) {
    // rfind from position 0 tests for a prefix, leaving FFmpeg's own wording free.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot resample the recording: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace qvlf::asr
