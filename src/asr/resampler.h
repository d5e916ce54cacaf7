#pragma once
// FFmpeg's resampler (libswresample, with its default filter) turning audio of one sample format, channel layout
// and rate into mono samples at 16 kHz: float for the speech model, 16-bit for a recording.
#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

struct SwrContext;

namespace qvlf::asr {

// Fed piece by piece, it gives the same samples however the input is cut. `Sample` is float or std::int16_t.
// Thread: confined to its caller.
template <class Sample>
class MonoResampler {
 public:
  // Input in `format` with `layout` at `rate_hz`. Throws AudioError "Cannot resample the recording: {reason}."
  // when FFmpeg refuses the conversion.
  MonoResampler(const AVChannelLayout& layout, AVSampleFormat format, int rate_hz);

  // Appends the output that `frames` input frames complete. `planes` holds one pointer a plane, as FFmpeg's
  // frames do: a single one for an interleaved format. Throws AudioError "Cannot resample the recording.".
  void push(const std::uint8_t* const* planes, int frames, std::vector<Sample>& out);
  // Appends what the filter still holds; the input has ended. Throws as push does.
  void finish(std::vector<Sample>& out);

 private:
  // One call: appends what the room FFmpeg asks for takes, and says how many samples came out.
  int _convert(const std::uint8_t* const* planes, int frames, std::vector<Sample>& out);

  struct Free {
    void operator()(SwrContext* context) const noexcept;
  };
  std::unique_ptr<SwrContext, Free> _swr;
};

extern template class MonoResampler<float>;
extern template class MonoResampler<std::int16_t>;

}  // namespace qvlf::asr
