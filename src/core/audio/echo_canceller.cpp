#include "core/audio/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <string>

namespace qvlf {

namespace {

// The reference is held back this much less than the delay found, so an estimate a little long never puts the
// reference after its echo; the library's filter covers the rest.
constexpr int MARGIN_MS = 30;

}  // namespace

EchoCanceller::EchoCanceller(int sample_rate)
    : _block_frames(sample_rate * BLOCK_MS / 1000),
      _finder(sample_rate),
      _far_ring(static_cast<std::size_t>(EchoDelayFinder::MAX_DELAY_SECONDS * sample_rate) +
                    static_cast<std::size_t>(_block_frames),
                0.0f),
      _aligned(static_cast<std::size_t>(_block_frames)),
      _scratch(static_cast<std::size_t>(_block_frames)) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000)
    throw EchoCancellerError("echo cancellation does not run at " + std::to_string(sample_rate) + " Hz");
  // The delay is found from the signals (delay-agnostic) and the longer filter reaches echoes the sound server
  // and the room delay by hundreds of milliseconds; neither side's clock reports a usable delay here.
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  _processing.reset(webrtc::AudioProcessing::Create(config));
  if (!_processing) throw EchoCancellerError("the audio processing library did not start");
  const webrtc::StreamConfig mono(sample_rate, 1);
  const webrtc::ProcessingConfig streams{{mono, mono, mono, mono}};
  if (const int e = _processing->Initialize(streams); e != webrtc::AudioProcessing::kNoError)
    throw EchoCancellerError("the audio processing library failed to start (" + std::to_string(e) + ")");
  webrtc::EchoCancellation* echo = _processing->echo_cancellation();
  // Low suppression: the stronger levels take more of the near voice whenever both sides talk (about 3 dB of it
  // at low, 4.5 at moderate, on speech), and cancel no more echo once the delay is right.
  if (echo->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
      echo->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) !=
          webrtc::AudioProcessing::kNoError ||
      echo->Enable(true) != webrtc::AudioProcessing::kNoError)
    throw EchoCancellerError("the audio processing library refused echo cancellation");
  // The rest stays off: the recording keeps the near voice as it was spoken.
  _processing->high_pass_filter()->Enable(false);
  _processing->noise_suppression()->Enable(false);
  _processing->gain_control()->Enable(false);
  _processing->voice_detection()->Enable(false);
  _processing->level_estimator()->Enable(false);
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::process(std::span<float> near, std::span<const float> far) noexcept {
  const auto block = static_cast<std::size_t>(_block_frames);
  if (near.size() != block || far.size() != block) return false;
  _finder.push(near, far);
  const std::size_t size = _far_ring.size();
  for (float sample : far) {
    _far_ring[_far_end] = sample;
    _far_end = _far_end + 1 == size ? 0 : _far_end + 1;
  }
  const std::size_t margin = block * MARGIN_MS / BLOCK_MS;
  const std::size_t found = _finder.delay_frames().value_or(0);
  const std::size_t hold = std::min(found > margin ? found - margin : 0, size - block);
  // The block of the reference that ends `hold` frames before the newest.
  const std::size_t start = (_far_end + size - hold - block) % size;
  for (std::size_t i = 0; i < block; ++i) _aligned[i] = _far_ring[(start + i) % size];

  const webrtc::StreamConfig mono(_block_frames * 1000 / BLOCK_MS, 1);
  const float* far_channels[] = {_aligned.data()};
  // The reverse stream is only analysed; the call still wants somewhere to put it.
  float* far_out_channels[] = {_scratch.data()};
  if (_processing->ProcessReverseStream(far_channels, mono, mono, far_out_channels) !=
      webrtc::AudioProcessing::kNoError)
    return false;
  // With the delay-agnostic search on, the delay given here only has to be set, once a block.
  _processing->set_stream_delay_ms(0);
  const float* near_channels[] = {near.data()};
  float* cleaned_channels[] = {_scratch.data()};
  if (_processing->ProcessStream(near_channels, mono, mono, cleaned_channels) != webrtc::AudioProcessing::kNoError)
    return false;
  std::copy(_scratch.begin(), _scratch.end(), near.begin());
  return true;
}

}  // namespace qvlf
