#pragma once
// The Whisper encoder/decoder over the weights of one ModelFile. Layer arithmetic follows the CTranslate2 Whisper
// forward pass: pre-norm blocks, fused QKV, exact GELU, tied output projection, layer-norm eps 1e-5.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace qvlf::asr {

class ModelFile;

// One 30-second window after the encoder, plus the cross-attention keys/values every decoder session of this
// window reads. Computing them here lets temperature fallback and language detection decode the same window
// again without recomputing anything. Thread: immutable; share freely.
class EncoderOutput {
 public:
  EncoderOutput();
  ~EncoderOutput();
  EncoderOutput(EncoderOutput&&) noexcept;
  EncoderOutput& operator=(EncoderOutput&&) noexcept;
  EncoderOutput(const EncoderOutput&);             // shares the immutable buffers
  EncoderOutput& operator=(const EncoderOutput&);

  int positions() const;                           // 1500 for a full 30-s window (n_frames / 2)
  int width() const;                               // d
  std::span<const float> states() const;           // [positions x d] row-major, after the final layer norm

  struct Data;                                     // defined in the network's .cpp
  explicit EncoderOutput(std::shared_ptr<const Data> data);
  const Data& data() const;

 private:
  std::shared_ptr<const Data> _data;
};

// Logits of some decoder positions: `rows` rows of `vocab` floats, row-major.
struct Logits {
  int rows = 0;
  int vocab = 0;
  std::vector<float> values;
  std::span<const float> row(int r) const { return {values.data() + std::size_t(r) * vocab, std::size_t(vocab)}; }
};

// Per-session decoder state: self-attention key/value caches per beam (in working memory lent by the network until
// the state is destroyed) and the window's shared cross-attention keys/values. Thread: confined to the
// transcription worker that made it.
class DecoderState {
 public:
  DecoderState();
  ~DecoderState();
  DecoderState(DecoderState&&) noexcept;
  DecoderState& operator=(DecoderState&&) noexcept;

  int beams() const;
  int length() const;                              // tokens fed so far to every beam (the next absolute position)

  struct Impl;
  explicit DecoderState(std::unique_ptr<Impl> impl);
  Impl& impl();
  const Impl& impl() const;

 private:
  std::unique_ptr<Impl> _impl;
};

// Thread: immutable after construction; share freely. encode/step may run from several threads at once, each
// with its own DecoderState. The network owns threads() - 1 worker threads, joined when it is destroyed, that sleep
// while no call needs them; a call shares its work with them when no other call holds them, else runs alone.
class WhisperNetwork {
 public:
  // `threads` = 0 uses every core. Throws FormatError when a tensor the network needs is missing or misshapen.
  explicit WhisperNetwork(std::shared_ptr<const ModelFile> model, int threads = 0);
  ~WhisperNetwork();
  WhisperNetwork(const WhisperNetwork&) = delete;
  WhisperNetwork& operator=(const WhisperNetwork&) = delete;

  int n_mels() const;          // M: rows of the log-mel input
  int width() const;           // d
  int heads() const;           // h
  int encoder_layers() const;  // E
  int decoder_layers() const;  // D
  int vocab_size() const;      // V
  int audio_positions() const; // 1500: most encoder positions (n_frames <= 2 * this)
  int text_positions() const;  // 448: the decoder fails past this many tokens
  int threads() const;
  // Every call that computes takes `threads`: how many of the network's threads it may use (1: the calling thread
  // alone, the workers asleep; 0: all). It is the call's own, so callers sharing a network keep their own limits.

  // Runs body(i) for each i in [0, count) on up to `threads` threads, for work beside the network's own that
  // splits into independent items (one per beam); returns once every item has run.
  void for_each(int count, const std::function<void(int)>& body, int threads = 0) const;

  // One window of log-mel features, [n_mels x n_frames] row-major (faster-whisper always sends 3000 frames).
  // n_frames must be even and at most 2 * audio_positions().
  EncoderOutput encode(const float* mel, int n_frames, int threads = 0) const;

  // A fresh session on one window with `beams` identical empty beams. Its key/value caches hold every beam up to
  // the last text position, for the `widest` beams (at least `beams`) that reorder may ask for without moving
  // them; they live in working memory the network keeps and lends to one encoder call or session at a time, so
  // a session reserving the widest search a transcription runs costs no memory its first window did not. (An
  // encode while a session lives borrows working memory of its own.)
  DecoderState start(const EncoderOutput& audio, int beams = 1, int widest = 1) const;

  // Feeds tokens[b] to beam b at positions length() .. length() + n - 1; every beam gets the same count n >= 1
  // (the whole prompt on the first call, one token afterwards). Returns, for each beam, the logits after each
  // position listed in `at` (offsets into this call's tokens, 0 .. n-1; empty = only the last one): row
  // b * max(1, at.size()) + i. The no-speech probability reads the offset of <|startoftranscript|> in the
  // prompt; language detection feeds <|startoftranscript|> alone. Throws InvalidArgumentError on a token outside
  // [0, V), ragged beams, or a position past text_positions().
  Logits step(DecoderState& state, const std::vector<std::vector<int>>& tokens, std::span<const int> at = {},
              int threads = 0) const;

  // Beam search: beam i of the new state continues old beam beam_sources[i]. The beam count becomes
  // beam_sources.size(), so feeding the prompt to one beam then reorder(state, {0,0,0,0,0}) starts a beam of 5.
  // Beams fanned out from a single one keep the positions they had then in common (the prompt) once, not once per
  // beam; a reorder copies only the positions after those, and the results are the same to the bit.
  void reorder(DecoderState& state, const std::vector<int>& beam_sources) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace qvlf::asr
