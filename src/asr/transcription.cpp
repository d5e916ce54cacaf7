/*
 * Turns a recording into timed text segments, one encoder window at a time, and pulls windows only
 * when the caller asks for the next segment. Samples flow from a reader through the speech cutter
 * and a sliding buffer into mel windows, then through encoder and decoder, and come out as queued
 * segments with times mapped back to the uncut recording. The three constructors differ in where
 * samples come from but share one window loop, whose state (seek position, token history, queue)
 * lives in Impl. Language detection has to come before the prompt and token rules are built, and
 * both before the first window is decoded.
 */
#include "asr/transcription.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>

#include "asr/audio.h"
#include "base/unicode.h"

namespace qvlf::asr {
namespace {

// nearbyint follows the current rounding mode, by default ties to even: 1.239 becomes 1.24, while
// 0.125 gives 12.5, then 12, then 0.12.
double round_to_hundredths(double seconds) { return std::nearbyint(seconds * 100.0) / 100.0; }

// A window that fell back to sampling made several sequences' logits and copies at every step. glibc keeps what
// they freed, so a long recording's resident memory would follow the worst window met so far instead of the
// current one.
void release_freed_memory() {
#ifdef __GLIBC__
  // A pad of 0 asks glibc to keep no spare space at the top of the heap. With other C libraries
  // the function does nothing.
  malloc_trim(0);
#endif
}

// std::unique drops only neighbouring duplicates, so the sort has to come first.
std::vector<int> sorted_unique(std::vector<int> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The speech of a recording read block by block: the samples inside the spans (clamped to the recording, as the
// in-memory path cuts them), in order; everything when there are no spans.
class SpeechCutter {
 public:
  // `spans` (null: the whole recording) must outlive the cutter.
  SpeechCutter(std::unique_ptr<SampleReader> reader, const std::vector<SpeechSpan>* spans, std::int64_t length)
      : _reader(std::move(reader)), _spans(spans), _length(length) {}

  // Appends the next speech samples; false once the recording has ended.
  bool read(std::vector<float>& out) {
    // The position arithmetic below treats _block as holding just the new samples, so the reader
    // has to replace its contents rather than append to them.
    if (!_reader->read(_block)) return false;
    const std::int64_t begin = _position;
    const std::int64_t end = begin + static_cast<std::int64_t>(_block.size());
    _position = end;
    if (!_spans) {
      out.insert(out.end(), _block.begin(), _block.end());
      return true;
    }
    // Copies the overlap of the block with each span it reaches. For block [1000, 2000) and spans
    // [500, 1200) and [1800, 2500), it appends block indexes 0 to 200, moves on, appends 800 to
    // 1000, then stops with _next still on the second span, which resumes at 2000. A block of pure
    // silence appends nothing, yet read still returns true.
    while (_next < _spans->size()) {
      const SpeechSpan& span = (*_spans)[_next];
      const std::int64_t from = std::clamp<std::int64_t>(span.start, 0, _length);
      // Using `from` as the lower bound makes a reversed span, or one starting past the end of the
      // recording, empty instead of negative.
      const std::int64_t to = std::clamp<std::int64_t>(span.end, from, _length);
      const std::int64_t a = std::max(from, begin), b = std::min(to, end);
      if (a < b) out.insert(out.end(), _block.begin() + (a - begin), _block.begin() + (b - begin));
      if (to > end) break;  // the span goes on in the next block
      ++_next;
    }
    return true;
  }

 private:
  std::unique_ptr<SampleReader> _reader;
  const std::vector<SpeechSpan>* _spans;  // owned by the transcription
  std::int64_t _length;
  std::vector<float> _block;
  std::int64_t _position = 0;  // recording samples read
  // Moves only forward, so the spans have to be in ascending order: one that lies before an
  // already read block would contribute nothing.
  std::size_t _next = 0;       // first span not yet wholly read
};

// Clamps the spans exactly as SpeechCutter does, because the total has to match what the cutter
// delivers; if it were larger, SpeechWindowBuffer::hold would throw near the end. With length 1000
// and spans [100, 400) and [900, 1200), the total is 300 + 100 = 400.
std::int64_t speech_length(const StreamedRecording& recording) {
  if (!recording.speech) return recording.length;
  std::int64_t total = 0;
  for (const SpeechSpan& span : *recording.speech) {
    const std::int64_t from = std::clamp<std::int64_t>(span.start, 0, recording.length);
    total += std::clamp<std::int64_t>(span.end, from, recording.length) - from;
  }
  return total;
}

// The speech's samples [offset, offset + size) held while the frames that need them are made.
class SpeechWindowBuffer {
 public:
  SpeechWindowBuffer(SpeechCutter cutter, std::int64_t total) : _cutter(std::move(cutter)), _total(total) {}

  // Holds at least [range.begin, range.end) afterwards, nothing before range.begin; ranges only move forward.
  std::span<const float> hold(SampleRange range) {
    // Dropped samples are gone for good, as the cutter cannot rewind. _offset grows by exactly the
    // number erased, so it stays the speech position of _samples[0].
    if (range.begin > _offset) {
      const std::int64_t drop = std::min<std::int64_t>(range.begin - _offset, static_cast<std::int64_t>(_samples.size()));
      _samples.erase(_samples.begin(), _samples.begin() + drop);
      _offset += drop;
    }
    // One read may add too little, or nothing when its block is all silence, so reading goes on
    // until the range is covered or the source ends.
    while (_offset + static_cast<std::int64_t>(_samples.size()) < range.end && _cutter.read(_samples)) {
    }
    if (_offset + static_cast<std::int64_t>(_samples.size()) < range.end)
      throw AudioError("The recording ended before the speech it was measured to hold.");
    // The returned view points into _samples and lasts only until the next hold, which may erase
    // or reallocate.
    return _samples;
  }
  std::int64_t offset() const { return _offset; }
  std::int64_t total() const { return _total; }

 private:
  SpeechCutter _cutter;
  std::int64_t _total;
  std::vector<float> _samples;
  std::int64_t _offset = 0;
};

}  // namespace

// The encoder's input windows of a streamed recording, made when asked from the samples around them.
class StreamedFeatures : public WindowFeatures {
 public:
  StreamedFeatures(SpeechWindowBuffer buffer, int n_mels) : _buffer(std::move(buffer)), _frames_of(n_mels) {}

  int frames() const { return frame_count(_buffer.total()); }
  // Leaves the final frame out of what is transcribed; the max keeps a recording without frames at
  // 0 instead of -1.
  std::optional<int> content_frames() const override { return std::max(0, frames() - 1); }
  // The samples can be read on demand, so there is never anything to wait for.
  bool ready(int) const override { return true; }

  std::vector<float> window(int start, int count) override {
    // A start past the end becomes frames(), which leaves a count of 0; a start near the end
    // shortens the count to the frames that remain.
    start = std::clamp(start, 0, frames());
    count = std::clamp(count, 0, std::min(WINDOW_FRAMES, frames() - start));
    // Later windows may start anywhere from this one's start, so nothing before its reach is let go.
    const std::int64_t keep = frames_reach(start, count, _buffer.total()).begin;
    return clamped_window(_frames_of.n_mels(), start, count, frames(), _level,
                          [&](int first, int n, float* out, std::size_t stride) {
                            const SampleRange need = frames_reach(first, n, _buffer.total());
                            // A request for later frames of this window may need samples only from
                            // beyond `keep`. Holding from need.begin alone would then discard
                            // samples that the next window can still ask for.
                            const std::span<const float> samples = _buffer.hold({std::min(keep, need.begin), need.end});
                            _frames_of.compute(samples, _buffer.offset(), _buffer.total(), first, n, out, stride);
                          });
  }

 private:
  SpeechWindowBuffer _buffer;
  LogMelFrames _frames_of;
  // Kept as a member so that its state carries over from one window to the next; windows therefore
  // depend on the order in which they are made.
  RunningLoudest _level;
};

WhisperModel::WhisperModel(std::shared_ptr<const ModelFile> file, Tokenizer tokenizer,
                           std::unique_ptr<WhisperNetwork> network)
    : _file(std::move(file)), _tokenizer(std::move(tokenizer)), _network(std::move(network)) {}

// The network comes before the tokenizer because its vocabulary size fixes the id of the last
// timestamp token. The file handle is shared with the network first and moved into the model last.
std::shared_ptr<const WhisperModel> WhisperModel::load(const std::filesystem::path& model_dir, const ModelOptions& options) {
  LoadOptions load_options;
  load_options.compute_type = options.compute_type;
  std::shared_ptr<const ModelFile> file = ModelFile::load(model_dir, load_options);
  auto network = std::make_unique<WhisperNetwork>(file, options.threads);
  Tokenizer tokenizer = Tokenizer::load(model_dir, static_cast<std::size_t>(network->vocab_size()));
  return std::make_shared<const WhisperModel>(std::move(file), std::move(tokenizer), std::move(network));
}

// Records for each span where it ends in the cut speech and how much silence was removed before
// it. In samples, spans [100, 300) and [500, 900) give chunk ends 200 and 600 with offsets of 100
// and 300, so speech position 250 maps to 550. The spans have to be in order, since the silence is
// summed from the gaps between them.
SpeechTimeMap::SpeechTimeMap(const std::vector<SpeechSpan>& spans) {
  std::int64_t previous_end = 0;
  std::int64_t silent = 0;
  for (const SpeechSpan& span : spans) {
    silent += span.start - previous_end;
    previous_end = span.end;
    _chunk_ends.push_back(span.end - silent);
    _offsets_s.push_back(static_cast<double>(silent) / SAMPLE_RATE_HZ);
  }
}

// Adds back the silence removed before the chunk that holds this time. A time exactly on a
// boundary is ambiguous: with chunk ends 200 and 600, position 200 as a segment's end belongs to
// the first chunk, but as a start to the second. Without `is_end`, a segment ending at a pause
// would seem to last through it.
double SpeechTimeMap::original_time(double seconds, bool is_end) const {
  if (_chunk_ends.empty()) return round_to_hundredths(seconds);
  const std::int64_t sample = static_cast<std::int64_t>(seconds * SAMPLE_RATE_HZ);
  std::size_t chunk = 0;
  const auto exact = std::find(_chunk_ends.begin(), _chunk_ends.end(), sample);
  if (is_end && exact != _chunk_ends.end()) {
    chunk = static_cast<std::size_t>(exact - _chunk_ends.begin());
  } else {
    chunk = static_cast<std::size_t>(std::upper_bound(_chunk_ends.begin(), _chunk_ends.end(), sample) - _chunk_ends.begin());
    // A time at or past the last chunk's end finds no larger entry, so it uses the last chunk's
    // offset.
    chunk = std::min(chunk, _chunk_ends.size() - 1);
  }
  return round_to_hundredths(_offsets_s[chunk] + seconds);
}

struct Transcription::Impl {
  // Fixed after construction
  std::shared_ptr<const WhisperModel> model;
  TranscribeOptions options;
  mutable TranscriptionInfo info;          // a growing recording's lengths are filled in when asked for
  bool growing = false;                    // `streamed` is a recording still being made
  std::vector<float> speech;                 // a recording held in memory: its speech, read by `streamed`
  bool in_memory = false;
  mutable std::optional<LogMel> whole;       // its whole matrix, made when asked for
  std::unique_ptr<WindowFeatures> streamed;  // the windows, made as they are needed
  // SpeechCutter keeps a pointer to this vector, so it must not be replaced while `streamed` is in
  // use. Impl sits on the heap, which keeps the address stable.
  std::vector<SpeechSpan> spans;             // of a streamed recording
  std::optional<SpeechTimeMap> time_map;
  bool prepared = false;                     // language known, prompt and rules set
  std::vector<int> sot_sequence;
  TokenRules rules;
  std::function<void(const FirstWindowTrace&)> first_window_observer;

  // Progress of the window loop
  int seek = 0;
  int windows = 0;
  int next_id = 1;
  std::vector<int> all_tokens;
  // Index into all_tokens from which text may serve as context; older tokens stay stored but are
  // no longer offered to the prompt.
  std::size_t prompt_reset_since = 0;
  // One window can yield several segments or none; they wait here until next() hands them out one
  // by one.
  std::deque<TranscribedSegment> pending;
  std::optional<EncoderOutput> first_encoder;  // the language-detection window, when it equals the first one

  const Tokenizer& tokenizer() const { return model->tokenizer(); }
  const SpecialTokens& special() const { return model->tokenizer().special(); }
  std::optional<int> content_frames() const { return streamed->content_frames(); }
  std::vector<float> window(int start, int count) { return streamed->window(start, count); }

  void prepare();
  void detect_language();
  void decode_window();
  int threads() const { return options.threads ? options.threads->threads() : 0; }
  Attempt attempt(const EncoderOutput& encoder, const std::vector<int>& prompt, int sot_index, double temperature,
                  bool trace);
};

// An explicit language wins, then an English-only vocabulary settles it as "en"; in both cases the
// probabilities stay unset. Otherwise the first window is encoded and a single decoder step after
// the start token scores the language tokens.
void Transcription::Impl::detect_language() {
  const Tokenizer& tok = tokenizer();
  if (options.language) {
    info.language = *options.language;
    return;
  }
  if (!tok.is_multilingual()) {
    info.language = "en";
    return;
  }
  // The model's own list of language ids is preferred; the tokenizer's full list stands in when it
  // is empty.
  std::vector<int> lang_ids = model->file().config().lang_ids;
  if (lang_ids.empty())
    for (const std::string& code : tok.language_codes()) lang_ids.push_back(tok.language_token(code));
  // Detection reads the whole matrix, final frame included, unlike the transcription windows.
  const std::vector<float> first_window = window(0, WINDOW_FRAMES);
  EncoderOutput encoder = model->network().encode(first_window.data(), WINDOW_FRAMES, threads());
  NetworkSession session(model->network(), encoder, 1, options.threads.get());
  const Logits logits = session.step({{special().sot}}, {});
  const auto probs = language_probabilities(logits.row(0), lang_ids);
  for (const auto& [id, p] : probs) info.all_language_probs.emplace_back(tok.language_code(id).value_or("?"), p);
  // Takes the first entry as the answer, so this relies on language_probabilities putting the most
  // likely language first.
  info.language = info.all_language_probs.front().first;
  info.language_probability = info.all_language_probs.front().second;
  // A growing recording decodes only whole windows, so its first one is this one.
  if (content_frames().value_or(WINDOW_FRAMES) >= WINDOW_FRAMES) first_encoder = std::move(encoder);
}

// Decodes one window at one temperature and gathers the measures by which the fallback judges it.
// Each attempt opens a fresh session on the same encoder output, so no decoder state carries over
// from a rejected one.
Attempt Transcription::Impl::attempt(const EncoderOutput& encoder, const std::vector<int>& prompt, int sot_index,
                                     double temperature, bool trace) {
  // Every session reserves the widest search of the transcription, so its first window sizes the decoder's
  // caches and no later window, however it falls back, needs more memory.
  NetworkSession session(model->network(), encoder, std::max(options.beam_size, options.best_of),
                         options.threads.get());
  DecodeOptions decode_options;
  decode_options.beam_size = options.beam_size;
  decode_options.patience = options.patience;
  decode_options.length_penalty = options.length_penalty;
  decode_options.temperature = temperature;
  decode_options.best_of = options.best_of;
  // Mixes window and temperature into the seed, so a rerun with the same options repeats its seeds
  // while windows and retries differ. With seed 0, seek 3000 and temperature 0.5 it is 3000 * 7919
  // + 500 = 23757500.
  decode_options.seed = options.seed + static_cast<std::uint64_t>(seek) * 7919 + static_cast<std::uint64_t>(temperature * 1000);
  decode_options.max_new_tokens = max_new_tokens_after(prompt.size());
  decode_options.keep_first_logits = trace;
  Attempt result;
  result.result = decode(session, prompt, sot_index, special().no_speech, rules, decode_options);
  result.temperature = temperature;
  // Tokenizer::decode leaves out timestamp and special tokens, so the ratio measures the spoken
  // text alone.
  result.compression_ratio = compression_ratio(unicode::strip(tokenizer().decode(result.result.tokens)));
  if (trace && first_window_observer) first_window_observer({encoder, result.result.first_logits, result.result.tokens});
  return result;
}

// Decodes the window at `seek`, queues its segments and moves `seek` on. The encoder runs at most
// once here, however many temperatures are tried.
void Transcription::Impl::decode_window() {
  // `seek` advances before the segments are built, so the window's own start is saved for them.
  const int window_seek = seek;
  const double time_offset = seek * FRAME_SECONDS;
  // The last window covers just the content left: if a window were 3000 frames, 7000 content
  // frames with seek at 6000 would give 1000. When the content length is unknown, the fallback
  // value cancels out to a full window.
  const int segment_size = std::min(WINDOW_FRAMES, content_frames().value_or(seek + WINDOW_FRAMES) - seek);

  EncoderOutput encoder;
  if (seek == 0 && first_encoder) {
    encoder = std::move(*first_encoder);
    // Moving from an optional leaves it engaged, so the reset is what marks the output as used.
    first_encoder.reset();
  } else {
    const std::vector<float> features = window(seek, segment_size);
    // The encoder is given a full window's length even when segment_size is smaller, so window()
    // has to return a buffer of that full size.
    encoder = model->network().encode(features.data(), WINDOW_FRAMES, threads());
  }
  // A view into all_tokens, which the loop below may reallocate; it must not be used after the
  // prompt is built.
  const std::span<const int> previous = std::span<const int>(all_tokens).subspan(prompt_reset_since);
  const auto [prompt, sot_index] =
      build_prompt(previous, sot_sequence, special().sot_prev, special().no_timestamps, options.without_timestamps);
  const bool trace_first = windows == 0;
  ++windows;
  const Attempt chosen = decode_with_fallback(
      [&](double temperature) { return attempt(encoder, prompt, sot_index, temperature, trace_first && temperature == 0.0); },
      options.temperatures, options.thresholds);
  if (chosen.temperature > 0.0) release_freed_memory();

  // A silent window is skipped whole and returns early, so it queues nothing and leaves the
  // context, an initial prompt included, as it was.
  if (is_silent_window(chosen, options.thresholds)) {
    seek += segment_size;
    return;
  }
  const WindowSplit split = split_segments(chosen.result.tokens, special().timestamp_begin, time_offset, segment_size);
  // This has to be above zero, or next() would decode the same window again.
  seek += split.seek_advance;
  if (growing) time_map = streamed->time_map();  // as far as the speech is settled now
  for (const WindowSegment& part : split.segments) {
    std::string text = tokenizer().decode(part.tokens);
    // Parts without length or visible text are dropped before they touch the history or use up an
    // id, so segment ids stay consecutive.
    if (part.start == part.end || unicode::strip(text).empty()) continue;
    all_tokens.insert(all_tokens.end(), part.tokens.begin(), part.tokens.end());
    TranscribedSegment segment;
    segment.id = next_id++;
    segment.seek = window_seek;
    segment.start = part.start;
    segment.end = part.end;
    if (time_map) {
      segment.start = time_map->original_time(part.start);
      // The end flag keeps a segment that stops exactly at a cut in the speech before the pause.
      segment.end = time_map->original_time(part.end, true);
    }
    segment.text = std::move(text);
    segment.tokens = part.tokens;
    // These scores belong to the window's whole decoding, so its segments all carry the same
    // values.
    segment.avg_logprob = chosen.result.avg_logprob;
    segment.compression_ratio = chosen.compression_ratio;
    segment.no_speech_prob = chosen.result.no_speech_prob;
    segment.temperature = chosen.temperature;
    pending.push_back(std::move(segment));
  }
  // Stops text from a high-temperature result, or all earlier text when conditioning is off, from
  // steering the next window. An initial prompt sits at the front of all_tokens, so it drops out
  // of the context here too.
  if (!options.condition_on_previous_text || chosen.temperature > options.prompt_reset_on_temperature)
    prompt_reset_since = all_tokens.size();
}

Transcription::Transcription(std::shared_ptr<const WhisperModel> model, std::vector<float> pcm, TranscribeOptions options)
    : _impl(std::make_unique<Impl>()) {
  Impl& s = *_impl;
  s.model = std::move(model);
  s.options = std::move(options);
  // Measured before the voice filter cuts `pcm`; duration_after_vad_s is taken afterwards and
  // equals it when no filter is set.
  s.info.duration_s = static_cast<double>(pcm.size()) / SAMPLE_RATE_HZ;
  if (s.options.vad) {
    std::vector<SpeechSpan> spans = s.options.vad(pcm);
    std::vector<float> speech;
    for (const SpeechSpan& span : spans) {
      const auto from = std::clamp<std::int64_t>(span.start, 0, static_cast<std::int64_t>(pcm.size()));
      const auto to = std::clamp<std::int64_t>(span.end, from, static_cast<std::int64_t>(pcm.size()));
      speech.insert(speech.end(), pcm.begin() + from, pcm.begin() + to);
    }
    s.time_map.emplace(spans);
    pcm = std::move(speech);
  }
  s.info.duration_after_vad_s = static_cast<double>(pcm.size()) / SAMPLE_RATE_HZ;
  // Has to be filled before the reader below is built on it.
  s.speech = std::move(pcm);
  s.in_memory = true;
  const auto total = static_cast<std::int64_t>(s.speech.size());
  // The silence is already cut out of the speech, so the cutter gets no spans and passes
  // everything through.
  s.streamed = std::make_unique<StreamedFeatures>(
      SpeechWindowBuffer(SpeechCutter(std::make_unique<MemorySampleReader>(s.speech), nullptr, total), total),
      s.model->network().n_mels());
  s.prepare();
}

Transcription::Transcription(std::shared_ptr<const WhisperModel> model, StreamedRecording recording,
                             TranscribeOptions options)
    : _impl(std::make_unique<Impl>()) {
  Impl& s = *_impl;
  s.model = std::move(model);
  s.options = std::move(options);
  s.options.vad = {};
  s.info.duration_s = static_cast<double>(recording.length) / SAMPLE_RATE_HZ;
  if (recording.speech) s.time_map.emplace(*recording.speech);
  const std::int64_t total = speech_length(recording);
  s.info.duration_after_vad_s = static_cast<double>(total) / SAMPLE_RATE_HZ;
  // `recording` dies with this constructor, so the spans are copied into Impl for the cutter to
  // point at.
  s.spans = recording.speech.value_or(std::vector<SpeechSpan>{});
  // A null pointer means the whole recording, while an empty span list means no speech at all, so
  // the two cases must stay distinct.
  s.streamed = std::make_unique<StreamedFeatures>(
      SpeechWindowBuffer(SpeechCutter(recording.open(), recording.speech ? &s.spans : nullptr, recording.length), total),
      s.model->network().n_mels());
  s.prepare();
}

// Leaves prepare() to next(), because detecting the language needs a first window that may not
// have been recorded yet.
Transcription::Transcription(std::shared_ptr<const WhisperModel> model, std::unique_ptr<WindowFeatures> growing,
                             TranscribeOptions options)
    : _impl(std::make_unique<Impl>()) {
  Impl& s = *_impl;
  s.model = std::move(model);
  s.options = std::move(options);
  s.options.vad = {};
  s.streamed = std::move(growing);
  s.growing = true;
}

void Transcription::Impl::prepare() {
  Impl& s = *this;
  s.prepared = true;
  const Tokenizer& tok = s.tokenizer();
  const SpecialTokens& sp = tok.special();
  s.detect_language();
  // A multilingual model gets start, language and task, such as
  // <|startoftranscript|><|en|><|transcribe|>; an English-only one gets the start token alone.
  s.sot_sequence = {sp.sot};
  if (tok.is_multilingual()) {
    s.sot_sequence.push_back(tok.language_token(s.info.language));
    s.sot_sequence.push_back(s.options.translate ? sp.translate : sp.transcribe);
  }
  if (s.options.initial_prompt) {
    // The leading space makes the first word encode as it would in the middle of a text. The
    // tokens then count as earlier transcript, which is how they reach the first window's prompt.
    const std::string text = " " + unicode::strip(*s.options.initial_prompt);
    s.all_tokens = tok.encode(text);
  }

  const ModelConfig& config = s.model->file().config();
  std::vector<int> suppress = config.suppress_ids;
  // Keeps control tokens out of the transcript. An id of -1 means the vocabulary lacks that token,
  // and those already listed in the config are merged by sorted_unique.
  for (int id : {sp.transcribe, sp.translate, sp.sot, sp.sot_prev, sp.sot_lm, sp.no_speech})
    if (id >= 0) suppress.push_back(id);
  s.rules.eot = sp.eot;
  s.rules.no_timestamps = sp.no_timestamps;
  s.rules.timestamp_begin = sp.timestamp_begin;
  s.rules.suppress = sorted_unique(std::move(suppress));
  if (s.options.suppress_blank) s.rules.suppress_begin = config.suppress_ids_begin;
  s.rules.timestamps = !s.options.without_timestamps;
  // Converts seconds to a count of timestamp steps: at 0.02 s per step, 1.0 s becomes 50. Rounding
  // avoids losing a step when the division lands just below a whole number.
  s.rules.max_initial_timestamp_index = static_cast<int>(std::lround(s.options.max_initial_timestamp_s / TIME_PRECISION_S));
}

// Defined here, where Impl is a complete type, as destroying the unique_ptr requires.
Transcription::~Transcription() = default;

// For a growing recording the lengths are refreshed on each call, so the returned reference can
// show new values later; without lengths yet, the earlier values stay.
const TranscriptionInfo& Transcription::info() const {
  const Impl& s = *_impl;
  if (s.growing)
    if (const std::optional<WindowFeatures::Lengths> lengths = s.streamed->lengths()) {
      s.info.duration_s = lengths->recording_s;
      s.info.duration_after_vad_s = lengths->speech_s;
    }
  return s.info;
}
const LogMel& Transcription::features() const {
  const Impl& s = *_impl;
  // Computed on the first call and cached. A recording not held in memory gets an empty matrix.
  if (!s.whole) s.whole = s.in_memory ? log_mel_spectrogram(s.speech, s.model->network().n_mels()) : LogMel{};
  return *s.whole;
}
// Has to be set before the first call to next(), since only the first window decoded is traced.
void Transcription::on_first_window(std::function<void(const FirstWindowTrace&)> observer) {
  _impl->first_window_observer = std::move(observer);
}

std::optional<TranscribedSegment> Transcription::next() {
  Impl& s = *_impl;
  // Loops because a window may be silent or yield only dropped parts. With a known content length,
  // an empty result means the end; for a growing recording it can also mean that the next window
  // is not ready, and a later call picks up at the same seek.
  while (s.pending.empty()) {
    const std::optional<int> content = s.content_frames();
    if (content ? s.seek >= *content : !s.streamed->ready(s.seek)) return std::nullopt;
    if (!s.prepared) s.prepare();
    s.decode_window();
  }
  TranscribedSegment segment = std::move(s.pending.front());
  s.pending.pop_front();
  return segment;
}

}  // namespace qvlf::asr
