#include "asr/features.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <thread>

#include "support/npy.h"
#include "support/temp_dir.h"

namespace qvlf::asr {
namespace {

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The members of a zip archive (stored or deflated), read through its central directory.
std::map<std::string, std::string> unzip(const std::string& zip) {
  std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) throw std::runtime_error("not a zip archive");
  const std::size_t entries = le16(zip, eocd + 10);
  std::size_t at = le32(zip, eocd + 16);
  std::map<std::string, std::string> members;
  for (std::size_t e = 0; e < entries; ++e) {
    if (le32(zip, at) != 0x02014b50) throw std::runtime_error("bad central directory");
    const int method = le16(zip, at + 10);
    const std::size_t packed = le32(zip, at + 20), size = le32(zip, at + 24);
    const std::size_t name_len = le16(zip, at + 28), extra_len = le16(zip, at + 30), comment_len = le16(zip, at + 32);
    const std::size_t local = le32(zip, at + 42);
    const std::string name = zip.substr(at + 46, name_len);
    at += 46 + name_len + extra_len + comment_len;
    const std::size_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
    std::string out(size, '\0');
    if (method == 0) {
      out = zip.substr(data, size);
    } else if (method == 8) {
      z_stream z{};
      inflateInit2(&z, -MAX_WBITS);  // raw deflate, as zip stores it
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
      z.avail_in = static_cast<uInt>(packed);
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(size);
      const int rc = inflate(&z, Z_FINISH);
      inflateEnd(&z);
      if (rc != Z_STREAM_END) throw std::runtime_error("inflate failed for " + name);
    } else {
      throw std::runtime_error("unsupported zip method");
    }
    members[name] = out;
  }
  return members;
}

TEST(MelFilters, MatchTheReferenceFilterbanks) {
  const auto members = unzip(testing::read_file(testing::shared_dir() / "whisper-assets" / "mel_filters.npz"));
  for (int n_mels : {80, 128}) {
    SCOPED_TRACE(n_mels);
    const testing::NpyArray want = testing::parse_npy(members.at("mel_" + std::to_string(n_mels) + ".npy"));
    ASSERT_EQ(want.shape, (std::vector<std::size_t>{static_cast<std::size_t>(n_mels), N_FREQ_BINS}));
    const std::vector<float> got = mel_filters(n_mels);
    ASSERT_EQ(got.size(), want.values.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], want.values[i], 1e-7 + 1e-6 * std::abs(want.values[i])) << "at " << i;
  }
}

// A slow, obviously correct log-mel in double precision: explicit reflect padding and a naive DFT.
std::vector<double> reference_log_mel(const std::vector<float>& pcm, int n_mels) {
  std::vector<double> x(pcm.begin(), pcm.end());
  x.resize(x.size() + 160, 0.0);
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(x.size());
  std::vector<double> padded;
  for (std::ptrdiff_t i = 200; i >= 1; --i) padded.push_back(x[i]);
  padded.insert(padded.end(), x.begin(), x.end());
  for (std::ptrdiff_t i = n - 2; i >= n - 201; --i) padded.push_back(x[i]);
  const int frames = static_cast<int>(1 + pcm.size() / 160);
  const std::vector<float> filters = mel_filters(n_mels);
  std::vector<double> out(static_cast<std::size_t>(n_mels) * frames);
  double top = -1e300;
  for (int t = 0; t < frames; ++t) {
    std::vector<double> power(201);
    for (int k = 0; k < 201; ++k) {
      std::complex<double> sum = 0;
      for (int j = 0; j < 400; ++j) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / 400);
        sum += padded[t * 160 + j] * w * std::polar(1.0, -2 * std::numbers::pi * k * j / 400);
      }
      power[k] = std::norm(sum);
    }
    for (int m = 0; m < n_mels; ++m) {
      double s = 0;
      for (int k = 0; k < 201; ++k) s += filters[m * 201 + k] * power[k];
      out[m * frames + t] = std::log10(std::max(s, 1e-10));
      top = std::max(top, out[m * frames + t]);
    }
  }
  for (double& v : out) v = (std::max(v, top - 8.0) + 4.0) / 4.0;
  return out;
}

TEST(LogMel, AgreesWithASlowReference) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  // 1050 samples: not a multiple of the hop, and short enough that the right pad reflects into the zeros.
  std::vector<float> pcm(1050);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * i) + noise(rng);
  const LogMel mel = log_mel_spectrogram(pcm, 80);
  ASSERT_EQ(mel.n_mels, 80);
  ASSERT_EQ(mel.frames, 1 + 1050 / 160);
  EXPECT_EQ(mel.content_frames(), 1050 / 160);
  const std::vector<double> want = reference_log_mel(pcm, 80);
  for (int m = 0; m < 80; ++m)
    for (int t = 0; t < mel.frames; ++t) ASSERT_NEAR(mel.at(m, t), want[m * mel.frames + t], 1e-4) << m << "," << t;
}

TEST(LogMel, PureToneLightsItsOwnBin) {
  const std::vector<float> filters = mel_filters(80);
  for (double hz : {440.0, 1000.0, 3000.0}) {
    SCOPED_TRACE(hz);
    std::vector<float> pcm(16000);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / 16000));
    const LogMel mel = log_mel_spectrogram(pcm, 80);
    // The bin whose triangle weighs the tone's FFT bin most.
    const int fft_bin = static_cast<int>(std::lround(hz / 40.0));
    int want = 0;
    for (int m = 1; m < 80; ++m)
      if (filters[m * 201 + fft_bin] > filters[want * 201 + fft_bin]) want = m;
    const int frame = mel.frames / 2;
    int got = 0;
    for (int m = 1; m < 80; ++m)
      if (mel.at(m, frame) > mel.at(got, frame)) got = m;
    EXPECT_EQ(got, want);
    // Everything sits within 8 (log10 units, scaled by 1/4) of the maximum.
    float lo = 1e9f, hi = -1e9f;
    for (float v : mel.values) lo = std::min(lo, v), hi = std::max(hi, v);
    EXPECT_GE(lo, hi - 2.0f - 1e-6f);
  }
}

TEST(LogMel, SilenceAndTinyInputsAreFinite) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{40}, std::size_t{159}, std::size_t{160}}) {
    SCOPED_TRACE(size);
    const LogMel mel = log_mel_spectrogram(std::vector<float>(size, 0.0f), 80);
    EXPECT_EQ(mel.frames, static_cast<int>(1 + size / 160));
    for (float v : mel.values) EXPECT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);
  }
}

TEST(MelWindow, TakesFramesAndPadsWithZero) {
  std::vector<float> pcm(16000 * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * std::sin(0.01f * i);
  const LogMel mel = log_mel_spectrogram(pcm, 80);
  const std::vector<float> window = mel_window(mel, 10, 50);
  ASSERT_EQ(window.size(), 80u * WINDOW_FRAMES);
  for (int m : {0, 41, 79}) {
    EXPECT_EQ(window[m * WINDOW_FRAMES + 0], mel.at(m, 10));
    EXPECT_EQ(window[m * WINDOW_FRAMES + 49], mel.at(m, 59));
    EXPECT_EQ(window[m * WINDOW_FRAMES + 50], 0.0f);
    EXPECT_EQ(window[m * WINDOW_FRAMES + 2999], 0.0f);
  }
  // A request past the end is clipped, never read out of bounds.
  const std::vector<float> tail = mel_window(mel, mel.frames - 2, 3000);
  EXPECT_EQ(tail[1], mel.at(0, mel.frames - 1));
  EXPECT_EQ(tail[2], 0.0f);
}

// A signal's windows through clamped_window, made in order like the transcription loop asks for them.
std::vector<float> clamped(std::span<const float> pcm, int start, int count, RunningLoudest& level) {
  const LogMelFrames frames_of(80);
  const auto total = static_cast<std::int64_t>(pcm.size());
  const int frames = frame_count(total);
  count = std::min(count, frames - 1 - start);  // the content frames, as the loop asks
  return clamped_window(80, start, count, frames, level, [&](int first, int n, float* out, std::size_t stride) {
    frames_of.compute(pcm, 0, total, first, n, out, stride);
  });
}

// Quiet tone for `quiet_s`, then a loud one for `loud_s`.
std::vector<float> quiet_then_loud(double quiet_s, double loud_s) {
  std::vector<float> pcm(static_cast<std::size_t>((quiet_s + loud_s) * 16000));
  const auto edge = static_cast<std::size_t>(quiet_s * 16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = (i < edge ? 0.001f : 0.5f) * std::sin(0.02f * i);
  return pcm;
}

TEST(ClampedWindow, ASignalOfOneWindowIsClampedAsTheWholeMatrix) {
  // Quiet first, loudest at the end: the one window takes the whole signal's level, final frame included.
  for (double seconds : {0.5, 12.0, 29.99, 30.0}) {
    SCOPED_TRACE(seconds);
    const std::vector<float> pcm = quiet_then_loud(seconds * 0.8, seconds * 0.2);
    const LogMel mel = log_mel_spectrogram(pcm, 80);
    RunningLoudest level;
    EXPECT_EQ(clamped(pcm, 0, mel.content_frames(), level), mel_window(mel, 0, mel.content_frames()));
  }
}

TEST(ClampedWindow, AWindowDependsOnNothingAfterIt) {
  // 40 s, the loud part from 35 s: the first window is the same as that of the signal cut at its end, and it is
  // clamped at its own level, not the later loud part's (which the whole matrix's clamp would take).
  const std::vector<float> pcm = quiet_then_loud(35, 5);
  const std::vector<float> cut(pcm.begin(), pcm.begin() + (WINDOW_FRAMES + 1) * HOP_LENGTH);
  RunningLoudest level, cut_level;
  const std::vector<float> first = clamped(pcm, 0, WINDOW_FRAMES, level);
  EXPECT_EQ(first, clamped(cut, 0, WINDOW_FRAMES, cut_level));
  EXPECT_NE(first, mel_window(log_mel_spectrogram(pcm, 80), 0, WINDOW_FRAMES));
  // The next window reaches the end: it takes the whole signal's level, as the matrix does.
  const LogMel mel = log_mel_spectrogram(pcm, 80);
  const int start = 2000;
  EXPECT_EQ(clamped(pcm, start, WINDOW_FRAMES, level), mel_window(mel, start, mel.content_frames() - start));
  // Made out of order (a caller skipping ahead), the level still covers every frame up to the window's end.
  RunningLoudest skipped;
  EXPECT_EQ(clamped(pcm, start, WINDOW_FRAMES, skipped), mel_window(mel, start, mel.content_frames() - start));
}

TEST(LogMel, SameResultFromSeveralThreads) {
  std::vector<float> pcm(16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.03f * i);
  const LogMel want = log_mel_spectrogram(pcm, 80);
  std::vector<LogMel> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = log_mel_spectrogram(pcm, 80); });
  }
  for (const auto& g : got) EXPECT_EQ(g.values, want.values);
}

}  // namespace
}  // namespace qvlf::asr
