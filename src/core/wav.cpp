/*
 * Writes PCM audio as a WAV file that grows block by block, and finds the format and sample
 * position of an existing WAV file. The writer builds a 44-byte header in memory, puts it at the
 * start of the file on first use, appends samples after it and then rewrites the size fields.
 * Writes go to explicit offsets worked out from the count of data bytes, so the descriptor's own
 * position plays no part. The reader shares only the byte-order helpers and walks the chunks until
 * it reaches the samples.
 */
#include "core/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/errors.h"
#include "base/file_descriptor.h"

namespace qvlf {
namespace {

// Little-endian whatever the host's byte order: 44100 is 0xAC44 and is stored as 44 AC.
void put_u16(std::byte* at, std::uint32_t value) {
  at[0] = std::byte(value & 0xff);
  at[1] = std::byte((value >> 8) & 0xff);
}
void put_u32(std::byte* at, std::uint32_t value) {
  put_u16(at, value & 0xffff);
  put_u16(at + 2, value >> 16);
}
std::uint32_t get_u16(const unsigned char* at) { return at[0] | (at[1] << 8); }
std::uint32_t get_u32(const unsigned char* at) { return get_u16(at) | (get_u16(at + 2) << 16); }

// RIFF sizes are 32-bit and the RIFF size adds 36 to the data size.
constexpr std::uint64_t MAX_DATA_BYTES = std::numeric_limits<std::uint32_t>::max() - 36u;

// Call this directly after the failing system call, because it takes the reason from errno.
std::system_error io_error(const char* what, const std::filesystem::path& path) {
  return std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

WavWriter::WavWriter(const std::filesystem::path& path, int channels, int sample_width, int frame_rate,
                     Create create) {
  // With O_EXCL the open fails if the file already exists; with O_TRUNC an existing file is
  // emptied.
  const int how = create == Create::new_only ? O_EXCL : O_TRUNC;
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | how | O_CLOEXEC, 0666);
  if (_fd < 0) throw io_error("Could not open", path);
  const auto block_align = static_cast<std::uint32_t>(channels * sample_width);
  std::memcpy(_header + 0, "RIFF", 4);
  // The RIFF size leaves out its own 8-byte chunk header, so a 44-byte file without samples counts
  // 36.
  put_u32(_header + 4, 36);
  std::memcpy(_header + 8, "WAVEfmt ", 8);
  put_u32(_header + 16, 16);
  put_u16(_header + 20, 1);  // PCM
  put_u16(_header + 22, static_cast<std::uint32_t>(channels));
  put_u32(_header + 24, static_cast<std::uint32_t>(frame_rate));
  // Bytes per second: 48000 Hz with two 2-byte channels gives 48000 * 4 = 192000.
  put_u32(_header + 28, static_cast<std::uint32_t>(frame_rate) * block_align);
  put_u16(_header + 32, block_align);
  put_u16(_header + 34, static_cast<std::uint32_t>(sample_width * 8));
  std::memcpy(_header + 36, "data", 4);
  put_u32(_header + 40, 0);
}

WavWriter::~WavWriter() {
  if (_fd >= 0) ::close(_fd);
}

// pwrite may take only part of the buffer, so pointer, remaining size and offset advance together
// until nothing is left. A call interrupted by a signal is repeated unchanged.
void WavWriter::_write_all(const std::byte* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(_fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Could not write the recording");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

void WavWriter::write_frames(std::span<const std::byte> bytes) {
  if (_fd < 0) throw std::system_error(EBADF, std::generic_category(), "Could not write the recording");
  // Checked before anything is written, so a block that is too large leaves the file and the
  // counters as they were.
  if (_data_bytes + bytes.size() > MAX_DATA_BYTES)
    throw std::length_error("The recording has reached the largest size a WAV file can hold.");
  // An empty header first: a crash between here and the size update leaves a valid, shorter file.
  if (!_header_written) {
    _write_all(_header, WAV_HEADER_BYTES, 0);
    _header_written = true;
  }
  // Samples go in before the sizes that count them. If this write throws, _data_bytes has not
  // moved, and the next block starts at the same offset.
  _write_all(bytes.data(), bytes.size(), WAV_HEADER_BYTES + _data_bytes);
  _data_bytes += bytes.size();
  update_header();
}

void WavWriter::update_header() {
  // Nothing to do before the first header write or when the sizes on disk are already current, as
  // when close() follows a successful write_frames().
  if (!_header_written || _counted_bytes == _data_bytes) return;
  const auto data_size = static_cast<std::uint32_t>(_data_bytes);
  put_u32(_header + 4, 36 + data_size);
  put_u32(_header + 40, data_size);
  // Offsets 4 to 44 in one write: both size fields (the bytes between them never change).
  _write_all(_header + 4, WAV_HEADER_BYTES - 4, 4);
  _counted_bytes = _data_bytes;
}

void WavWriter::close() {
  if (_fd < 0) return;
  const int fd = _fd;
  try {
    // A recording that got no samples still ends up as a complete WAV file with a data size of 0.
    if (!_header_written) {
      _write_all(_header, WAV_HEADER_BYTES, 0);
      _header_written = true;
    }
    update_header();
  } catch (...) {
    // Cleared before rethrowing so that the destructor does not close the same descriptor a second
    // time.
    _fd = -1;
    ::close(fd);
    throw;
  }
  _fd = -1;
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Could not close the recording");
}

WavInfo read_wav_info(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw io_error("Could not open", path);
  // Fills the whole buffer or returns false when the file ends first; a read error throws instead.
  auto read_at = [&](unsigned char* into, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(file.get(), into + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw io_error("Could not read", path);
      if (n == 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto not_wav = [&](const char* why) { return FormatError(path.string() + " is not a WAV file: " + why); };

  unsigned char riff[12];
  if (!read_at(riff, sizeof riff, 0) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
    throw not_wav("no RIFF/WAVE header");
  WavInfo info;
  bool have_format = false;
  // The first chunk follows the 12-byte RIFF/WAVE header. The offset is 64-bit, so adding 32-bit
  // chunk sizes does not wrap.
  std::uint64_t offset = 12;
  for (;;) {
    unsigned char chunk[8];
    if (!read_at(chunk, sizeof chunk, offset)) throw not_wav("no data chunk");
    const std::uint32_t size = get_u32(chunk + 4);
    const std::uint64_t body = offset + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 16 || !read_at(fmt, sizeof fmt, body)) throw not_wav("short format chunk");
      std::uint32_t tag = get_u16(fmt);
      if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the real tag leads the sub-format GUID
        unsigned char ext[10];
        // The tag is at byte 24 of the chunk, which is byte 8 of this read from byte 16, so at
        // least 26 bytes are needed.
        if (size < 26 || !read_at(ext, sizeof ext, body + 16)) throw not_wav("short extensible format chunk");
        tag = get_u16(ext + 8);
      }
      if (tag != 1) throw not_wav("not PCM");
      info.channels = static_cast<int>(get_u16(fmt + 2));
      info.frame_rate = get_u32(fmt + 4);
      // Bits round up to whole bytes: 12 bits give 2 and 24 bits give 3.
      info.sample_width = static_cast<int>((get_u16(fmt + 14) + 7) / 8);
      if (info.channels == 0) throw not_wav("no channels");
      if (info.sample_width == 0) throw not_wav("no sample width");
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) throw not_wav("data before format");
      info.data_offset = body;
      // Uses the size the chunk declares, not the file's length, and drops a partial frame: 10
      // bytes at 4 per frame give 2. The zero checks above keep the divisor from being 0.
      info.frame_count = static_cast<std::int64_t>(size / static_cast<std::uint32_t>(info.channels * info.sample_width));
      return info;
    }
    offset = body + size + (size & 1u);  // chunks are padded to an even length
  }
}

}  // namespace qvlf
