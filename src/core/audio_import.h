#pragma once
// Turns an audio or video file made elsewhere into one of our recordings: 16 kHz mono 16-bit WAV.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

namespace qvlf {

// The file cannot be imported. what() is the sentence shown to the user, e.g.
// "This file has no audio that can be read: {file name}".
struct ImportError : std::runtime_error { using std::runtime_error::runtime_error; };
// The import was cancelled through its flag.
struct ImportCancelled : std::runtime_error { ImportCancelled() : std::runtime_error("Import cancelled.") {} };

struct ImportedAudio {
  double duration = 0;                  // seconds of audio written
  std::optional<double> created_at;     // the container's creation time (seconds since the epoch), when it states one
};

// Decodes the first audio stream of `source` with FFmpeg and writes it to `destination` as 16 kHz mono 16-bit
// WAV. `progress` gets the fraction done (0..1) now and then; `cancel`, when set, stops the work between blocks
// with ImportCancelled. On any failure or cancel nothing is left at `destination`.
ImportedAudio import_audio(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const std::function<void(double)>& progress = {}, const std::atomic<bool>* cancel = nullptr);

}  // namespace qvlf
