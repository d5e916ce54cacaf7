/*
 * Wraps one libswresample context that the constructor sets up and every later call reuses, so
 * filter state carries over from one push to the next. Both push and finish go through _convert,
 * which appends to the caller's vector; finish ends the input, so it comes after the last push.
 */
#include "asr/resampler.h"

#include <algorithm>
#include <string>
#include <type_traits>

extern "C" {
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "asr/audio.h"

namespace qvlf::asr {

template <class Sample>
void MonoResampler<Sample>::Free::operator()(SwrContext* context) const noexcept {
  swr_free(&context);
}

template <class Sample>
MonoResampler<Sample>::MonoResampler(const AVChannelLayout& layout, AVSampleFormat format, int rate_hz) {
  static_assert(std::is_same_v<Sample, float> || std::is_same_v<Sample, std::int16_t>);
  constexpr AVSampleFormat OUT_FORMAT = std::is_same_v<Sample, float> ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  // FFmpeg copies the input layout; its signature predates const.
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &mono, OUT_FORMAT, SAMPLE_RATE_HZ, const_cast<AVChannelLayout*>(&layout), format,
                               rate_hz, 0, nullptr);
  // Owned before rc is looked at, so the throw below still frees a context whose setup failed.
  _swr.reset(raw);
  if (rc >= 0) rc = swr_init(_swr.get());
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    throw AudioError(std::string("Cannot resample the recording: ") + text + ".");
  }
}

template <class Sample>
int MonoResampler<Sample>::_convert(const std::uint8_t* const* planes, int frames, std::vector<Sample>& out) {
  // An upper bound that counts samples still buffered inside the context; an error code is
  // negative and becomes no room.
  const int room = std::max(swr_get_out_samples(_swr.get(), frames), 0);
  const std::size_t written = out.size();
  out.resize(written + static_cast<std::size_t>(room));
  auto* into = reinterpret_cast<std::uint8_t*>(out.data() + written);
  // FFmpeg only reads the input; its signature predates const.
  const int got = swr_convert(_swr.get(), &into, room, const_cast<const std::uint8_t**>(planes), frames);
  if (got < 0) {
    // Drops the room added above, so after a failure the caller's vector holds just what it held
    // before.
    out.resize(written);
    throw AudioError("Cannot resample the recording.");
  }
  out.resize(written + static_cast<std::size_t>(got));
  return got;
}

template <class Sample>
void MonoResampler<Sample>::push(const std::uint8_t* const* planes, int frames, std::vector<Sample>& out) {
  _convert(planes, frames, out);
}

template <class Sample>
void MonoResampler<Sample>::finish(std::vector<Sample>& out) {
  // Null input with zero frames tells FFmpeg to flush; one call may not empty it, so this repeats
  // until nothing comes out.
  while (_convert(nullptr, 0, out) > 0) {
  }
}

template class MonoResampler<float>;
template class MonoResampler<std::int16_t>;

}  // namespace qvlf::asr
