/*
 * Checks WAV decoding, block-wise reading and resampling to 16 kHz mono against images built in
 * memory, so no sample files are needed. make_wav() turns frames of values into the bytes of a WAV
 * file; decode() passes them straight to decode_wav(), while the file tests write them to a
 * temporary folder first. The reader and resampler tests take the one-shot result as the truth and
 * demand exactly equal samples from piecewise work. The tests that follow a growing file rewrite
 * it under an open reader, changing the data size in the header separately from the bytes present.
 */
#include "asr/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qvlf::asr {
namespace {

// WAV numbers are little-endian, so the low byte goes first: 0xFFFE is written as FE FF.
void put16(std::string& s, std::uint16_t v) { s += static_cast<char>(v & 0xff); s += static_cast<char>(v >> 8); }
void put32(std::string& s, std::uint32_t v) { for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff); }

// The cases fill this positionally, as in {1, 1, 16000, 16, false, true} for an extra chunk, so
// the order of the fields must stay; a new field belongs at the end.
struct WavSpec {
  std::uint16_t format = 1;  // 1 PCM, 3 float
  int channels = 1;
  int rate = 16000;
  int bits = 16;
  bool extensible = false;
  bool extra_chunk = false;        // a LIST chunk of odd length before the data
  std::uint32_t claimed_data = 0;  // 0: the true size
};

// A WAV image whose frames hold `frames[i]` (one value per channel, in [-1, 1)).
std::string make_wav(const WavSpec& shape, const std::vector<std::vector<double>>& frames) {
  // The samples are encoded first because the data chunk's size is written ahead of them.
  std::string data;
  for (const auto& frame : frames)
    for (double v : frame) {
      if (shape.format == 3 && shape.bits == 32) {
        float f = static_cast<float>(v);
        std::uint32_t raw;
        std::memcpy(&raw, &f, 4);
        put32(data, raw);
      } else if (shape.format == 3) {
        std::uint64_t raw;
        std::memcpy(&raw, &v, 8);
        put32(data, static_cast<std::uint32_t>(raw));
        put32(data, static_cast<std::uint32_t>(raw >> 32));
      } else if (shape.bits == 8) {
        // 8-bit WAV samples are unsigned with silence at 128: 0.5 becomes 64 + 128 = 192 and -1.0
        // becomes 0.
        data += static_cast<char>(static_cast<int>(std::lround(v * 128)) + 128);
      } else {
        // Full scale is 2^(bits - 1), so 0.5 in 16 bits is 16384. A value of 1.0 would give 32768,
        // whose low two bytes read back as -1.0; that is why inputs stay below 1.
        const std::int64_t q = std::llround(v * std::pow(2.0, shape.bits - 1));
        for (int b = 0; b < shape.bits / 8; ++b) data += static_cast<char>((q >> (8 * b)) & 0xff);
      }
    }
  std::string fmt;
  put16(fmt, shape.extensible ? 0xFFFE : shape.format);
  put16(fmt, static_cast<std::uint16_t>(shape.channels));
  put32(fmt, shape.rate);
  put32(fmt, shape.rate * shape.channels * shape.bits / 8);
  put16(fmt, static_cast<std::uint16_t>(shape.channels * shape.bits / 8));
  put16(fmt, static_cast<std::uint16_t>(shape.bits));
  if (shape.extensible) {
    // The extension's size: 2 bytes of valid bits, 4 of channel mask, 2 of the real format and the
    // 14 that follow make 22. The format field above holds only the extensible marker, so a reader
    // has to find PCM or float in here.
    put16(fmt, 22);
    put16(fmt, static_cast<std::uint16_t>(shape.bits));
    put32(fmt, 0);
    put16(fmt, shape.format);
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  body += "fmt ";
  put32(body, static_cast<std::uint32_t>(fmt.size()));
  body += fmt;
  if (shape.extra_chunk) {
    body += "LIST";
    // The size says 3 although 4 bytes follow, since chunks are padded to an even length and the
    // pad is not counted. A reader that forgets the pad looks for the next chunk one byte early
    // and misses the data.
    put32(body, 3);
    body += std::string("abc\0", 4);  // odd size plus its pad byte
  }
  body += "data";
  // Only the data chunk's size is falsified; the RIFF size below counts the bytes really there.
  // Zero means the true size, so a false claim of zero cannot be made here.
  put32(body, shape.claimed_data ? shape.claimed_data : static_cast<std::uint32_t>(data.size()));
  body += data;
  std::string wav = "RIFF";
  put32(wav, static_cast<std::uint32_t>(body.size()));
  return wav + body;
}

std::vector<float> decode(const std::string& image) {
  return decode_wav({reinterpret_cast<const std::uint8_t*>(image.data()), image.size()}, "test.wav");
}

// Each sample format, plain or extensible, has to give the same values back, and a chunk ahead of
// the data must not disturb them.
TEST(DecodeWav, EachSampleFormatReadsBackItsValues) {
  struct Case { const char* name; WavSpec shape; double tolerance; };
  const Case cases[] = {
      {"16-bit mono", {1, 1, 16000, 16}, 0},
      {"8-bit unsigned", {1, 1, 16000, 8}, 0},
      {"24-bit", {1, 1, 16000, 24}, 0},
      {"32-bit int", {1, 1, 16000, 32}, 0},
      {"32-bit float", {3, 1, 16000, 32}, 0},
      {"64-bit float", {3, 1, 16000, 64}, 0},
      {"extensible 16-bit", {1, 1, 16000, 16, true}, 0},
      {"extensible float", {3, 1, 16000, 32, true}, 0},
      {"chunk before the data", {1, 1, 16000, 16, false, true}, 0},
  };
  // Multiples of 1/8 in [-1, 1) are exact in each format listed, even 8-bit (0.125 is 16 steps of
  // 1/128), so no rounding hides a wrong scale or sign.
  const std::vector<double> values = {0.0, 0.5, -0.5, 0.25, -1.0, 0.125};
  std::vector<std::vector<double>> frames;
  for (double v : values) frames.push_back({v});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> got = decode(make_wav(c.shape, frames));
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(got[i], static_cast<float>(values[i]));
  }
}

TEST(DecodeWav, ChannelsAreAveragedToMono) {
  const std::vector<std::vector<double>> frames = {{0.5, -0.5}, {0.5, 0.25}, {-1.0, 0.0}};
  const std::vector<float> stereo = decode(make_wav({1, 2, 16000, 16}, frames));
  EXPECT_EQ(stereo, (std::vector<float>{0.0f, 0.375f, -0.5f}));
  const std::vector<float> three = decode(make_wav({3, 3, 16000, 32}, {{0.3, 0.3, 0.6}}));
  ASSERT_EQ(three.size(), 1u);
  EXPECT_NEAR(three[0], 0.4f, 1e-6);
}

TEST(DecodeWav, OtherRatesAreResampledTo16k) {
  for (int rate : {8000, 44100, 48000}) {
    SCOPED_TRACE(rate);
    std::vector<std::vector<double>> frames;
    // As many frames as the rate make one second of sound, so about 16000 samples are due whatever
    // the source rate.
    for (int i = 0; i < rate; ++i) frames.push_back({0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / rate)});
    const std::vector<float> got = decode(make_wav({1, 1, rate, 16}, frames));
    EXPECT_NEAR(static_cast<double>(got.size()), 16000.0, 40.0);
    // Away from the edges the 440 Hz tone survives with its amplitude.
    double energy = 0;
    for (std::size_t i = 2000; i < 14000; ++i) energy += got[i] * got[i];
    // A sine of amplitude 0.5 has a root mean square of 0.5 / sqrt(2), about 0.354; a resampler
    // that loses or adds gain moves it.
    EXPECT_NEAR(std::sqrt(energy / 12000), 0.5 / std::sqrt(2.0), 0.01);
    int crossings = 0;
    for (std::size_t i = 2001; i < 14000; ++i) crossings += (got[i - 1] < 0) != (got[i] < 0);
    // The 12000 samples span 0.75 s, which is 330 cycles of 440 Hz with two sign changes each:
    // 660. This catches a wrong pitch, which the energy alone would not show.
    EXPECT_NEAR(crossings, 2 * 440 * 12000 / 16000, 2);
  }
}

TEST(DecodeWav, AGrowingRecordingReadsWhatIsThere) {
  // The header claims more data than the file holds (a recording cut short).
  const std::vector<float> got = decode(make_wav({1, 1, 16000, 16, false, false, 1000}, {{0.5}, {0.25}}));
  // The header's 1000 bytes would be 500 samples, but the 4 bytes present hold two, and just those
  // come back, without an error or padding.
  EXPECT_EQ(got, (std::vector<float>{0.5f, 0.25f}));
}

TEST(DecodeWav, WhatIsNotUsableAudioFailsClearly) {
  struct Case { const char* name; std::string image; const char* says; };
  // With no frames the data chunk is nothing but its name and size, 8 bytes at the very end of the
  // image, so cutting 8 removes it whole and leaves the format chunk intact.
  std::string no_data = make_wav({1, 1, 16000, 16}, {});
  no_data.resize(no_data.size() - 8);  // drop the data chunk header
  const Case cases[] = {
      {"text file", "hello, this is not audio at all", "not a WAV file"},
      {"empty", "", "not a WAV file"},
      {"no data chunk", no_data, "no sample data"},
      {"12-bit", make_wav({1, 1, 16000, 12}, {}), "12-bit"},
      {"a-law", make_wav({6, 1, 16000, 8}, {}), "not supported"},
      {"no channels", make_wav({1, 0, 16000, 16}, {}), "no channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode(c.image);
      // A non-fatal failure, so the remaining cases still run when one image decodes unexpectedly.
      ADD_FAILURE() << "decoded";
    } catch (const AudioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      // The message must also name its source; decode() above passes "test.wav" for that.
      EXPECT_NE(std::string(e.what()).find("test.wav"), std::string::npos) << e.what();
    }
  }
}

TEST(ReadAudio, ReadsAFileAndRejectsAMissingOne) {
  testing::TempDir dir;
  testing::write_file(dir / "a.wav", make_wav({1, 1, 16000, 16}, {{0.5}, {-0.5}}));
  EXPECT_EQ(read_audio(dir / "a.wav"), (std::vector<float>{0.5f, -0.5f}));
  EXPECT_THROW(read_audio(dir / "missing.wav"), AudioError);
}

// Stops at the first read() that returns false and ignores what that call left in `block`, so the
// last samples have to arrive with a true result.
std::vector<float> read_all(SampleReader& reader) {
  std::vector<float> all, block;
  while (reader.read(block)) all.insert(all.end(), block.begin(), block.end());
  return all;
}

// Each channel gets its own frequency (the second twice the first), so reading one channel in
// place of the mix, or slipping by a channel, changes the samples.
std::vector<std::vector<double>> tone(std::size_t frames, int channels) {
  std::vector<std::vector<double>> out(frames, std::vector<double>(static_cast<std::size_t>(channels)));
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) out[i][static_cast<std::size_t>(c)] = 0.4 * std::sin(0.013 * i * (c + 1));
  return out;
}

TEST(WavFileReader, BlocksAddUpToTheWholeFileRead) {
  // Resampled rates across block edges, extra chunks, a header claiming more than the file holds.
  struct Case { const char* name; WavSpec shape; std::size_t frames; };
  const Case cases[] = {
      {"16 kHz mono", {1, 1, 16000, 16}, 50'000},
      {"44.1 kHz stereo", {1, 2, 44100, 16}, 100'000},
      {"8 kHz float", {3, 1, 8000, 32}, 30'001},
      {"48 kHz 24-bit with a list chunk", {1, 1, 48000, 24, false, true}, 70'000},
      {"cut short", {1, 1, 22050, 16, false, false, 1'000'000}, 40'000},
      {"empty", {1, 1, 44100, 16}, 0},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "a.wav", make_wav(c.shape, tone(c.frames, c.shape.channels)));
    const std::vector<float> whole = read_audio(dir / "a.wav");
    // A large block, one that divides none of the non-empty frame counts, and the smallest
    // possible. Equality is exact, so a resampled value may not depend on where a block ended.
    for (const std::size_t block : {std::size_t{1} << 16, std::size_t{997}, std::size_t{1}}) {
      // Blocks of one are slow, so they run only up to 40,000 frames: the 8 kHz, cut-short and
      // empty cases.
      if (block == 1 && c.frames > 40'000) continue;
      WavFileReader reader(dir / "a.wav", block);
      EXPECT_EQ(read_all(reader), whole) << block;
    }
  }
  EXPECT_THROW(WavFileReader(dir / "missing.wav"), AudioError);
}

TEST(WavFileReader, FollowsAFileAsItsHeaderCountsMoreFrames) {
  // A recording being written: only frames the header counts are read, and nothing twice.
  testing::TempDir dir;
  const auto frames = tone(30'000, 1);
  const std::string full = make_wav({1, 1, 16000, 16}, frames);
  // The offset of the first sample: 44 here, with a 16-byte format chunk. The data size is the
  // four bytes just before it, 40 to 43, which write_counting() overwrites.
  const std::size_t header = full.size() - frames.size() * 2;
  // `counted` is what the header admits to and `present` what the file holds, so the two can
  // disagree as they do while a recording is being written.
  auto write_counting = [&](std::size_t counted, std::size_t present) {
    std::string image = full.substr(0, header + present * 2);
    const std::uint32_t bytes = static_cast<std::uint32_t>(counted * 2);
    for (int i = 0; i < 4; ++i) image[header - 4 + i] = static_cast<char>((bytes >> (8 * i)) & 0xff);
    testing::write_file(dir / "r.wav", image);
  };
  write_counting(0, 0);
  WavFileReader reader(dir / "r.wav");
  std::vector<float> got, block;
  reader.read_available(block);
  EXPECT_TRUE(block.empty());
  write_counting(10'000, 12'345);  // a partly written block after the counted frames is left alone
  reader.read_available(block);
  EXPECT_EQ(block.size(), 10'000u);
  got.insert(got.end(), block.begin(), block.end());
  // The same reader goes on from frame 10,000; one call has to bring the other 20,000, including
  // the 2,345 that lay uncounted before.
  write_counting(30'000, 30'000);
  reader.read_available(block);
  got.insert(got.end(), block.begin(), block.end());
  reader.finish(block);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(got, read_audio(dir / "r.wav"));

  // A follower that comes late gets what it missed a block at a time.
  WavFileReader late(dir / "r.wav", 4096);
  got.clear();
  // An empty block means caught up. With at most 4096 samples each, 30,000 take at least eight
  // filled blocks before the empty one that ends the loop.
  do {
    late.read_available(block);
    EXPECT_LE(block.size(), 4096u);
    got.insert(got.end(), block.begin(), block.end());
  } while (!block.empty());
  late.finish(block);
  EXPECT_EQ(got, read_audio(dir / "r.wav"));
}

TEST(WavFileReader, FollowsATwoChannelRecordingMixedToMonoFrameByWholeFrame) {
  // A call recorded with its sides apart is followed as it grows: each frame's two channels averaged, and the
  // header's count (whole frames) read, whatever part of a frame lies past it.
  testing::TempDir dir;
  const auto frames = tone(20'000, 2);
  const std::string full = make_wav({1, 2, 16000, 16}, frames);
  const std::size_t header = full.size() - frames.size() * 4;
  auto write_counting = [&](std::size_t counted, std::size_t present_bytes) {
    std::string image = full.substr(0, header + present_bytes);
    const std::uint32_t bytes = static_cast<std::uint32_t>(counted * 4);
    for (int i = 0; i < 4; ++i) image[header - 4 + i] = static_cast<char>((bytes >> (8 * i)) & 0xff);
    testing::write_file(dir / "call.wav", image);
  };
  write_counting(0, 0);
  WavFileReader reader(dir / "call.wav");
  std::vector<float> got, block;
  for (const std::size_t counted : {1u, 4'999u, 5'000u, 12'345u, 20'000u}) {
    // Two bytes past the count are one channel of the next frame: for a count of 1 the file holds
    // 6 sample bytes and 4 may be used. The minimum keeps the last round within the image, where
    // nothing lies beyond.
    write_counting(counted, std::min<std::size_t>(counted * 4 + 2, frames.size() * 4));  // half a frame beyond
    reader.read_available(block);
    got.insert(got.end(), block.begin(), block.end());
    // Checked after each step, since a half frame taken too early would shift the channels of what
    // follows.
    EXPECT_EQ(got.size(), counted);
  }
  reader.finish(block);
  EXPECT_TRUE(block.empty());
  const std::vector<float> whole = read_audio(dir / "call.wav");
  EXPECT_EQ(got, whole);
  // A sample of the frames is compared with the source tone; the bound is one 16-bit step, which
  // covers the rounding done when the image was made.
  for (std::size_t i = 0; i < whole.size(); i += 1009)
    EXPECT_NEAR(whole[i], (frames[i][0] + frames[i][1]) / 2, 1.0 / 32768) << i;
}

// Pushes of 4099 samples cut the input into 31 pieces, the last of 487. push() and finish() add to
// the same vector, and the joined result must equal the single call's bit for bit.
TEST(Resampler, PiecesGiveTheWholeCallsSamples) {
  std::vector<float> mono(123'457);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.3f * std::sin(0.002f * i) + 0.1f * std::sin(0.31f * i);
  for (const int rate : {8000, 22050, 44100, 48000}) {
    SCOPED_TRACE(rate);
    const std::vector<float> whole = resample_to_16k(mono, rate);
    Resampler resampler(rate);
    std::vector<float> got;
    for (std::size_t at = 0; at < mono.size(); at += 4099)
      resampler.push(std::span<const float>(mono).subspan(at, std::min<std::size_t>(4099, mono.size() - at)), got);
    resampler.finish(got);
    EXPECT_EQ(got, whole);
  }
}

}  // namespace
}  // namespace qvlf::asr
