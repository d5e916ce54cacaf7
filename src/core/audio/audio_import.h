#pragma once
// Turns an audio or video file made elsewhere into one of our recordings: 16 kHz mono 16-bit WAV.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace qvlf {

// The file cannot be imported. what() is the sentence shown to the user, one of:
//   "This file cannot be found: {path}"
//   "This is not a file that can be imported: {file name}"          (a folder, a device)
//   "This file has no audio that can be read: {file name}"          (not media, no audio stream, no decoder for
//                                                                    it, or an audio stream with no samples)
//   "The audio in this file is damaged and cannot be decoded past {m:ss}: {file name}"
//   "The audio in this file is in a form that cannot be converted: {file name}"
//   "The imported recording cannot be written: {reason}"           (the destination's folder or disk)
//   "This recording is too long to import: {file name}"            (beyond what a WAV file can hold)
struct ImportError : std::runtime_error { using std::runtime_error::runtime_error; };
// The import was cancelled through its flag.
struct ImportCancelled : std::runtime_error { ImportCancelled() : std::runtime_error("Import cancelled.") {} };

struct ImportedAudio {
  double duration = 0;                  // seconds of audio written
  std::optional<double> created_at;     // the container's creation time (seconds since the epoch), when it states one
};

// Decodes the first audio stream (that a decoder here reads) of `source` with FFmpeg and writes it to `destination` as 16 kHz mono 16-bit
// WAV. `progress` gets the fraction done (0..1) now and then; `cancel`, when set, stops the work between blocks
// with ImportCancelled. On any failure or cancel nothing is left at `destination`.
// created_at comes from the container's "creation_time" tag, read strictly as ISO 8601 in UTC
// ("2024-03-05T14:05:09.000000Z", the fraction optional); a malformed value or a zero date counts as absent.
ImportedAudio import_audio(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const std::function<void(double)>& progress = {}, const std::atomic<bool>* cancel = nullptr);

// The creation_time reading above; exposed for tests.
std::optional<double> _parse_creation_time(const std::string& text);

}  // namespace qvlf
