/*
 * One parser serves both a byte buffer and a file, each supplying its own read_at. It checks the
 * RIFF header, then walks the chunks from offset 12, collecting the format and the call-sides mark
 * until the data chunk ends the search. Samples are never read; only their position and count are
 * worked out. Bad content raises FormatError, while failed system calls raise system_error.
 */
#include "base/wav_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/errors.h"
#include "base/file_descriptor.h"

namespace qvlf {
namespace {

// A tag other than PCM or float is not refused but reported as WavEncoding::other.
constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// WAV numbers are little-endian; building them from single bytes works on any host and at any
// alignment. 80 BB 00 00 reads as 48000.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) { return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16); }

// `read_at(offset, into)` fills `into` from `offset` of a file of `file_size` bytes, false when the file ends
// first.
template <class ReadAt>
WavInfo parse(const ReadAt& read_at, std::uint64_t file_size, const std::string& name) {
  // Only builds the error; the throw stays at the place of failure.
  const auto fail = [&](const std::string& why) {
    return FormatError("Cannot read the recording " + name + ": " + why + ".");
  };
  std::uint8_t riff[12];
  if (!read_at(0, riff) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    throw fail("it is not a WAV file");
  WavInfo info;
  bool have_format = false;
  for (std::uint64_t offset = 12;;) {
    std::uint8_t chunk[8];
    // Running out of chunks is how a missing part is noticed, and have_format tells which one it
    // was.
    if (!read_at(offset, chunk)) throw fail(have_format ? "it has no sample data" : "it has no format header");
    const std::uint32_t size = u32(chunk + 4);
    const std::uint64_t body = offset + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // Holds the 16 plain bytes plus the 10 that reach the tag inside the extensible form.
      std::uint8_t format[26];
      if (size < 16 || !read_at(body, std::span(format, 16))) throw fail("its format header is truncated");
      info.format_tag = u16(format);
      info.channels = u16(format + 2);
      info.frame_rate = u32(format + 4);
      info.block_align = u16(format + 12);
      info.bits_per_sample = u16(format + 14);
      if (info.format_tag == FORMAT_EXTENSIBLE) {
        // The first two bytes of the sub-format GUID carry the plain format tag.
        if (size < 26 || !read_at(body + 16, std::span(format + 16, 10)))
          throw fail("its extensible format header is truncated");
        info.format_tag = u16(format + 24);
      }
      // Zero channels or zero bits would make frame_bytes zero, and the frame counts divide by it.
      if (info.channels == 0) throw fail("it has no channels");
      if (info.bits_per_sample == 0) throw fail("its samples have no size");
      info.encoding = info.format_tag == FORMAT_PCM     ? WavEncoding::pcm
                      : info.format_tag == FORMAT_FLOAT ? WavEncoding::ieee_float
                                                        : WavEncoding::other;
      // Rounds up to whole bytes, so 12-bit samples take 2 bytes and 24-bit ones take 3.
      info.sample_width = (info.bits_per_sample + 7) / 8;
      have_format = true;
    } else if (std::memcmp(chunk, CALL_SIDES_CHUNK.data(), 4) == 0) {
      std::uint8_t roles[2];
      // A short or different chunk just leaves the mark false and is no error. It counts only
      // before the data chunk, where parsing stops.
      info.call_sides = size >= sizeof roles && read_at(body, roles) && roles[0] == CALL_SIDES_ROLES[0] &&
                        roles[1] == CALL_SIDES_ROLES[1];
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) throw fail("its sample data comes before its format header");
      // Settled only here because the mark may come before the format chunk, when the channel
      // count is still unknown.
      info.call_sides = info.call_sides && info.channels == 2;
      // Taken from channels and sample width, not from block_align. For 16-bit stereo it is 4, so
      // a stated size of 1000 gives 250 frames; with only 600 bytes present, 150 are held.
      const auto frame_bytes = static_cast<std::uint64_t>(info.channels) * info.sample_width;
      info.data_offset = body;
      info.frame_count = static_cast<std::int64_t>(size / frame_bytes);
      // A recording cut short (or still growing) may count more than is there.
      const std::uint64_t present = file_size > body ? file_size - body : 0;
      info.frames_held = static_cast<std::int64_t>(std::min<std::uint64_t>(size, present) / frame_bytes);
      return info;
    }
    // A chunk of 5 bytes moves the offset by 14: header, body and one pad byte. The 64-bit offset
    // cannot wrap on a large 32-bit size.
    offset = body + size + (size & 1u);  // chunks are padded to an even length
  }
}

}  // namespace

WavInfo read_wav_header(std::span<const std::uint8_t> bytes, const std::string& name) {
  const auto read_at = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
    // Subtracting after the first test avoids an overflow that offset plus length could have.
    if (offset > bytes.size() || bytes.size() - offset < into.size()) return false;
    std::memcpy(into.data(), bytes.data() + offset, into.size());
    return true;
  };
  return parse(read_at, bytes.size(), name);
}

WavInfo read_wav_header(const std::filesystem::path& path) {
  // Reads errno when called, so it must directly follow the call that failed.
  const auto io_error = [&](const char* what) {
    return std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
  };
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw io_error("Could not open");
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw io_error("Could not read");
  const auto read_at = [&](std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    while (done < into.size()) {
      // pread may return less than asked, so the loop continues from what is done. Zero means the
      // file ended, which parse reports as a format problem.
      const ssize_t n = ::pread(file.get(), into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw io_error("Could not read");
      if (n == 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  // The size was taken once before parsing, so frames_held reflects that moment even if the file
  // is still growing.
  return parse(read_at, static_cast<std::uint64_t>(status.st_size), path.filename().string());
}

}  // namespace qvlf
