#include "core/audio/wav.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "asr/audio.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

using testing::TempDir;

// Frames of two channels, the microphone's sample then the computer's sound's, as 16-bit little-endian PCM.
std::vector<std::byte> call_frames(std::int16_t you, std::int16_t others, std::size_t count) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i < count; ++i)
    for (const std::int16_t v : {you, others}) {
      out.push_back(static_cast<std::byte>(static_cast<std::uint16_t>(v) & 0xff));
      out.push_back(static_cast<std::byte>(static_cast<std::uint16_t>(v) >> 8));
    }
  return out;
}

// A call's recording says which channel is which side at every moment while it grows, and each side reads back
// alone; a plain 2-channel file of ours does not claim to be sides, and a mono one keeps its 44-byte header.
TEST(WavWriter, ACallsTwoSidesAreMarkedAtEveryMoment) {
  TempDir dir;
  WavWriter call(dir / "call.wav", 2, 2, 16000, WavWriter::Create::replace, /*call_sides=*/true);
  for (int block = 1; block <= 3; ++block) {
    call.write_frames(call_frames(1000, -2000, 160));
    const WavInfo info = read_wav_header(dir / "call.wav");
    EXPECT_TRUE(info.call_sides);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.data_offset, WAV_CALL_HEADER_BYTES);
    EXPECT_EQ(info.frame_count, 160 * block);
    EXPECT_EQ(info.frames_held, 160 * block);
  }
  call.close();
  EXPECT_EQ(testing::read_file(dir / "call.wav").size(), WAV_CALL_HEADER_BYTES + 3 * 160 * 4);
  for (const auto& [channel, want] : {std::pair{0, 1000 / 32768.0f}, std::pair{1, -2000 / 32768.0f}}) {
    asr::WavFileReader side(dir / "call.wav", 1 << 16, channel);
    std::vector<float> samples, block;
    while (side.read(block)) samples.insert(samples.end(), block.begin(), block.end());
    ASSERT_EQ(samples.size(), 480u);
    EXPECT_FLOAT_EQ(samples.front(), want);
    EXPECT_FLOAT_EQ(samples.back(), want);
  }
  EXPECT_THROW(asr::WavFileReader(dir / "call.wav", 1 << 16, 2), asr::AudioError);

  WavWriter plain(dir / "plain.wav", 2, 2, 16000);
  plain.write_frames(call_frames(1, 2, 10));
  plain.close();
  EXPECT_FALSE(read_wav_header(dir / "plain.wav").call_sides);
  WavWriter mono(dir / "mono.wav", 1, 2, 16000);
  mono.write_frames(call_frames(1, 2, 5));
  mono.close();
  EXPECT_EQ(read_wav_header(dir / "mono.wav").data_offset, WAV_HEADER_BYTES);
}

}  // namespace
}  // namespace qvlf
