#pragma once
// Canonical RIFF/WAVE PCM files: a writer whose file is a valid WAV at every moment while it grows, and the
// header reader's rule for them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/wav_header.h"

namespace qvlf {

inline constexpr std::size_t WAV_HEADER_BYTES = 44;
inline constexpr std::size_t WAV_CALL_HEADER_BYTES = 56;  // with the chunk that marks a call's two sides

// Writes straight to the file descriptor: nothing is buffered in the program, so every completed append is in
// the operating system's hands. The header (44 bytes, 56 with the sides' chunk) goes out with a data size of 0
// just before the first samples; after each append its two size fields are brought up to the data, which is
// always written first, so the header never counts bytes the file does not hold.
// Thread: one thread at a time (the recorder serialises with its lock).
class WavWriter {
 public:
  enum class Create { replace, new_only };
  // Creates `path`, truncating an existing file, or with Create::new_only failing with errc::file_exists when the
  // name is taken (checked and created in one step). Writes nothing yet. Throws std::system_error. With
  // `call_sides`, the header marks its two channels as the sides of a call (CALL_SIDES_CHUNK, before the samples).
  WavWriter(const std::filesystem::path& path, int channels, int sample_width, int frame_rate,
            Create create = Create::replace, bool call_sides = false);
  ~WavWriter();  // closes without finishing the header; call close() to finish
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends whole frames and updates the header. On failure nothing new is counted and the next append writes
  // over whatever part of the block reached the file. Throws std::system_error, or std::length_error when the
  // data would outgrow the 32-bit size fields (about 37 hours at 16 kHz mono).
  void write_frames(std::span<const std::byte> bytes);
  // Brings both size fields up to the data written; a no-op when they are current. Throws std::system_error.
  void update_header();
  // Writes the header if no frames ever came, makes the sizes final and closes the file. Throws
  // std::system_error; the descriptor is released either way.
  void close();

  std::uint64_t data_bytes() const { return _data_bytes; }

 private:
  void _write_all(const std::byte* data, std::size_t size, std::uint64_t offset);

  int _fd = -1;
  const std::size_t _header_bytes;  // WAV_HEADER_BYTES, or WAV_CALL_HEADER_BYTES with the sides' chunk
  std::byte _header[WAV_CALL_HEADER_BYTES];
  bool _header_written = false;
  std::uint64_t _data_bytes = 0;     // bytes of samples known to be in the file
  std::uint64_t _counted_bytes = 0;  // data size the header on disk states
};

// The header of a PCM WAV file, as our recordings are (see base/wav_header.h). Throws FormatError for any other
// file, std::system_error when it cannot be read.
WavInfo read_pcm_wav_info(const std::filesystem::path& path);

}  // namespace qvlf
