/*
 * Builds small WAV files byte by byte and checks what read_wav_header makes of them. The helpers
 * nest: u16 and u32 write the numbers, fmt and extensible write a format body, chunk adds an id
 * and a size, and riff wraps the chunks into a file image. The stated size can differ from the
 * real one, which is how interrupted recordings are imitated. Each image is read from memory and
 * again from a file, and both ways must meet the same expectations.
 */
#include "base/wav_header.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

// WAV numbers are little-endian, so the low byte goes first: 16000 is 0x3E80 and becomes 80 3E.
std::string u16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
std::string u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)) + u16(static_cast<std::uint16_t>(v >> 16)); }

// RIFF chunks start at even offsets, so an odd body gets a zero byte that the stated size leaves
// out: "odd" states 3 and takes 8 + 3 + 1 = 12 bytes.
std::string chunk(const std::string& id, const std::string& body, std::uint32_t stated_size) {
  return id + u32(stated_size) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}
std::string chunk(const std::string& id, const std::string& body) {
  return chunk(id, body, static_cast<std::uint32_t>(body.size()));
}
// The size leaves out the first eight bytes, which are the id and the size itself; the 4 is for
// WAVE.
std::string riff(const std::string& chunks) { return "RIFF" + u32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

std::string fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  // Bits round up to whole bytes: two 24-bit channels give 2 * 3 = 6 bytes a frame. Zero channels
  // or zero bits give 0, as in two of the failing cases.
  const auto align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  return u16(tag) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits);
}
// WAVE_FORMAT_EXTENSIBLE around `tag`: the tag leads the sub-format GUID.
std::string extensible(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  // 22 counts the bytes after it: 2 for the valid bits, 4 for the channel mask, 2 for the tag and
  // 14 for the rest of the GUID. The string needs its length given, since it starts with a zero
  // byte.
  return fmt(0xFFFE, channels, rate, bits) + u16(22) + u16(bits) + u32(0) + u16(tag) +
         std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
}

// The same header read from memory and from a file.
std::vector<WavInfo> read_both_ways(const std::string& image) {
  testing::TempDir dir;
  testing::write_file(dir / "a.wav", image);
  return {read_wav_header({reinterpret_cast<const std::uint8_t*>(image.data()), image.size()}, "a.wav"),
          read_wav_header(dir / "a.wav")};
}

TEST(ReadWavHeader, GivesTheFormatAndTheFramesCountedAndHeld) {
  const std::string four_mono_frames(8, '\1');
  struct Case {
    const char* name;
    std::string image;
    WavEncoding encoding;
    int channels, bits, width;
    std::uint64_t data_offset;
    std::int64_t counted, held;
  };
  // The data offset is 12 + 24 + 8 = 44 in a plain file, and 12 + 12 + 24 + 12 + 8 = 68 with the
  // LIST and fact chunks. Only whole frames count: at 6 bytes each, a stated 100 bytes make 16 and
  // the 13 present hold 2. Frames held stay within the stated size, so a stated 0 gives 0 held
  // even with 8 bytes following.
  const Case cases[] = {
      {"finished", riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", four_mono_frames)), WavEncoding::pcm, 1,
       16, 2, 44, 4, 4},
      // A crash after a block reached the disk but before its count did, and the other way round.
      {"counts more than it holds", riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", four_mono_frames, 1000)),
       WavEncoding::pcm, 1, 16, 2, 44, 500, 4},
      {"counts fewer than it holds", riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + "data" + u32(0) + four_mono_frames),
       WavEncoding::pcm, 1, 16, 2, 44, 0, 0},
      {"a partial frame is no frame", riff(chunk("fmt ", fmt(1, 2, 48000, 24)) + "data" + u32(100) + std::string(13, '\0')),
       WavEncoding::pcm, 2, 24, 3, 44, 16, 2},
      {"other chunks are skipped, odd ones padded",
       riff(chunk("LIST", "odd") + chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("fact", "1234") +
            chunk("data", four_mono_frames)),
       WavEncoding::pcm, 1, 16, 2, 68, 4, 4},
      {"extensible float", riff(chunk("fmt ", extensible(3, 1, 16000, 32)) + chunk("data", four_mono_frames)),
       WavEncoding::ieee_float, 1, 32, 4, 68, 2, 2},
      {"a-law", riff(chunk("fmt ", fmt(6, 1, 8000, 8)) + chunk("data", four_mono_frames)), WavEncoding::other, 1, 8, 1,
       44, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const WavInfo& info : read_both_ways(c.image)) {
      EXPECT_EQ(info.encoding, c.encoding);
      EXPECT_EQ(info.channels, c.channels);
      EXPECT_EQ(info.bits_per_sample, c.bits);
      EXPECT_EQ(info.sample_width, c.width);
      EXPECT_EQ(info.data_offset, c.data_offset);
      EXPECT_EQ(info.frame_count, c.counted);
      EXPECT_EQ(info.frames_held, c.held);
    }
  }
  // Index 6 is the a-law case, so a case put in before it would shift this.
  const WavInfo alaw = read_both_ways(cases[6].image).front();
  EXPECT_EQ(alaw.format_tag, 6);
  EXPECT_EQ(alaw.frame_rate, 8000u);
  EXPECT_EQ(alaw.block_align, 1);
}

TEST(ReadWavHeader, WhatIsNotAWavFileWithAFormatFailsNamingTheFile) {
  const std::string data = chunk("data", std::string(8, '\1'));
  struct Case { const char* name; std::string image; const char* says; };
  // In "format cut off" the first 30 bytes are the 12 of the file header, the 8 of the chunk
  // header and only 10 of the 16 format bytes.
  const Case cases[] = {
      {"empty", "", "it is not a WAV file"},
      {"not RIFF", "ID3 this is an mp3, honestly", "it is not a WAV file"},
      {"no chunks", riff(""), "it has no format header"},
      {"no data chunk", riff(chunk("fmt ", fmt(1, 1, 16000, 16))), "it has no sample data"},
      {"data before format", riff(data + chunk("fmt ", fmt(1, 1, 16000, 16))), "its sample data comes before"},
      {"short format", riff(chunk("fmt ", fmt(1, 1, 16000, 16).substr(0, 14)) + data), "format header is truncated"},
      {"format cut off", riff(chunk("fmt ", fmt(1, 1, 16000, 16))).substr(0, 30), "format header is truncated"},
      {"short extensible format", riff(chunk("fmt ", extensible(1, 1, 16000, 16).substr(0, 20)) + data),
       "extensible format header is truncated"},
      {"no channels", riff(chunk("fmt ", fmt(1, 0, 16000, 16)) + data), "it has no channels"},
      {"no sample size", riff(chunk("fmt ", fmt(1, 1, 16000, 0)) + data), "its samples have no size"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "x.wav", c.image);
    for (const bool from_file : {false, true}) {
      try {
        if (from_file) read_wav_header(dir / "x.wav");
        else read_wav_header({reinterpret_cast<const std::uint8_t*>(c.image.data()), c.image.size()}, "x.wav");
        ADD_FAILURE() << "read";
      } catch (const FormatError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot read the recording x.wav: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
  }
  // A path that cannot be read as a file is a system error, apart from the FormatError for bad
  // contents.
  EXPECT_THROW(read_wav_header(dir / "missing.wav"), std::system_error);
  EXPECT_THROW(read_wav_header(dir.path()), std::system_error);
}

// Only our own chunk, before the samples of a 2-channel file, makes its channels the two sides of a call.
TEST(ReadWavHeader, ACallsSidesAreMarkedByTheirOwnChunk) {
  const std::string frames(8, '\1');
  // The length is given because the body ends in zero bytes, which a plain C string would drop.
  const std::string marked = chunk("qlsd", std::string("\x01\x02\x00\x00", 4));
  struct Case {
    const char* name;
    std::string image;
    bool sides;
  };
  const Case cases[] = {
      {"marked", riff(chunk("fmt ", fmt(1, 2, 16000, 16)) + marked + chunk("data", frames)), true},
      {"two channels of any other origin", riff(chunk("fmt ", fmt(1, 2, 16000, 16)) + chunk("data", frames)), false},
      {"marked but mono", riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + marked + chunk("data", frames)), false},
      {"roles swapped", riff(chunk("fmt ", fmt(1, 2, 16000, 16)) + chunk("qlsd", std::string("\x02\x01\x00\x00", 4)) +
                             chunk("data", frames)),
       false},
      {"body cut short", riff(chunk("fmt ", fmt(1, 2, 16000, 16)) + chunk("qlsd", std::string("\x01", 1)) +
                              chunk("data", frames)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const WavInfo& info : read_both_ways(c.image)) EXPECT_EQ(info.call_sides, c.sides);
  }
}

}  // namespace
}  // namespace qvlf
