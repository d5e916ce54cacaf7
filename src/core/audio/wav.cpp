/*
 * Builds a WAV header in memory when the writer is constructed, then appends samples with
 * positioned writes and rewrites the header's sizes after each block. The first append puts the
 * header on disk, and close() does so for a recording that got no samples. _data_bytes moves only
 * once samples are written and _counted_bytes only once the header is, and comparing the two tells
 * whether the sizes on disk are behind.
 */
#include "core/audio/wav.h"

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

// RIFF numbers are little-endian, so the bytes are placed by shifts and come out the same on any
// host. Bits above the low 16 are dropped.
void put_u16(std::byte* at, std::uint32_t value) {
  at[0] = std::byte(value & 0xff);
  at[1] = std::byte((value >> 8) & 0xff);
}
// 16000 is 0x3E80 and is stored as 80 3E 00 00.
void put_u32(std::byte* at, std::uint32_t value) {
  put_u16(at, value & 0xffff);
  put_u16(at + 2, value >> 16);
}

// RIFF sizes are 32-bit and the RIFF size adds 36 to the data size.
constexpr std::uint64_t MAX_DATA_BYTES = std::numeric_limits<std::uint32_t>::max() - 36u;

// Reads errno, so call it directly after the system call that failed.
std::system_error io_error(const char* what, const std::filesystem::path& path) {
  return std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

WavWriter::WavWriter(const std::filesystem::path& path, int channels, int sample_width, int frame_rate,
                     Create create, bool call_sides)
    : _header_bytes(call_sides ? WAV_CALL_HEADER_BYTES : WAV_HEADER_BYTES) {
  if (call_sides && channels != 2) throw std::invalid_argument("A call's sides are two channels.");
  const int how = create == Create::new_only ? O_EXCL : O_TRUNC;
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | how | O_CLOEXEC, 0666);
  if (_fd < 0) throw io_error("Could not open", path);
  // Bytes in one frame: two channels of 2-byte samples make 4, and at 16000 frames a second the
  // byte rate below is 64000.
  const auto block_align = static_cast<std::uint32_t>(channels * sample_width);
  std::memcpy(_header + 0, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so an empty file states 36, or 48 with the
  // sides' chunk.
  put_u32(_header + 4, static_cast<std::uint32_t>(_header_bytes - 8));
  std::memcpy(_header + 8, "WAVEfmt ", 8);
  put_u32(_header + 16, 16);
  put_u16(_header + 20, 1);  // PCM
  put_u16(_header + 22, static_cast<std::uint32_t>(channels));
  put_u32(_header + 24, static_cast<std::uint32_t>(frame_rate));
  put_u32(_header + 28, static_cast<std::uint32_t>(frame_rate) * block_align);
  put_u16(_header + 32, block_align);
  put_u16(_header + 34, static_cast<std::uint32_t>(sample_width * 8));
  std::size_t at = 36;
  if (call_sides) {
    // Which channel is which side, before the samples, so any reader of the file can tell them apart.
    std::memcpy(_header + at, CALL_SIDES_CHUNK.data(), 4);
    // The payload is two role bytes and two zeros. With the 8 bytes of tag and size that makes 12,
    // the difference between the two header lengths.
    put_u32(_header + at + 4, 4);
    _header[at + 8] = std::byte{CALL_SIDES_ROLES[0]};
    _header[at + 9] = std::byte{CALL_SIDES_ROLES[1]};
    _header[at + 10] = _header[at + 11] = std::byte{0};
    at += 12;
  }
  std::memcpy(_header + at, "data", 4);
  // This field is the header's last four bytes (offset 40 or 52), which is where update_header()
  // patches it.
  put_u32(_header + at + 4, 0);
}

WavWriter::~WavWriter() {
  if (_fd >= 0) ::close(_fd);
}

void WavWriter::_write_all(const std::byte* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    // pwrite may take only part of the block, so the loop goes on from where it stopped. The
    // explicit offset means that rewriting the header never moves the place of the next append.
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
  // The sides' chunk also counts towards the RIFF size, so it lowers the limit by 12 bytes. The
  // check comes before any write, so a refused block leaves the file as it was.
  if (_data_bytes + bytes.size() > MAX_DATA_BYTES - (_header_bytes - WAV_HEADER_BYTES))
    throw std::length_error("The recording has reached the largest size a WAV file can hold.");
  // An empty header first: a crash between here and the size update leaves a valid, shorter file.
  if (!_header_written) {
    _write_all(_header, _header_bytes, 0);
    _header_written = true;
  }
  _write_all(bytes.data(), bytes.size(), _header_bytes + _data_bytes);
  _data_bytes += bytes.size();
  update_header();
}

void WavWriter::update_header() {
  // Patching starts at offset 4, so before the full header is out it would leave a file without
  // its RIFF tag.
  if (!_header_written || _counted_bytes == _data_bytes) return;
  const auto data_size = static_cast<std::uint32_t>(_data_bytes);
  put_u32(_header + 4, static_cast<std::uint32_t>(_header_bytes - 8) + data_size);
  put_u32(_header + _header_bytes - 4, data_size);
  // From offset 4 to the header's end in one write: both size fields (the bytes between them never change).
  _write_all(_header + 4, _header_bytes - 4, 4);
  // Set only after the write succeeds, so a failed update is tried again by the next call.
  _counted_bytes = _data_bytes;
}

void WavWriter::close() {
  if (_fd < 0) return;
  const int fd = _fd;
  try {
    if (!_header_written) {
      _write_all(_header, _header_bytes, 0);
      _header_written = true;
    }
    update_header();
  } catch (...) {
    _fd = -1;
    ::close(fd);
    throw;
  }
  // Cleared before closing, so the destructor cannot close the same number again after it has been
  // reused for another file.
  _fd = -1;
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Could not close the recording");
}

WavInfo read_pcm_wav_info(const std::filesystem::path& path) {
  WavInfo info = read_wav_header(path);
  if (info.encoding != WavEncoding::pcm)
    throw FormatError("Cannot read the recording " + path.filename().string() + ": its samples are not PCM.");
  return info;
}

}  // namespace qvlf
