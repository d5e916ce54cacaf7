#include "asr/network/whisper_network.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "asr/model_file.h"
#include "asr/whisper_tensors.h"
#include "asr/network/ops.h"
#include "base/errors.h"

namespace qvlf::asr {

using ops::Activation;
using ops::Linear;

// ---------------------------------------------------------------------------------------------------------------
// Shared window data and session state

namespace {

// Leaves new elements uninitialised: every buffer below is written in full before it is read, and zeroing tens of
// megabytes per window first is a pass over memory for nothing.
template <class T>
struct NoInit : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = NoInit<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};
using Floats = std::vector<float, NoInit<float>>;

}  // namespace

struct EncoderOutput::Data {
  int positions = 0;
  int width = 0;
  int layers = 0;                            // decoder layers
  // Keys and values in IEEE half precision, for int8 models: its 11 significant bits are far finer than the int8
  // weights (8 bits per row) that computed them, and a decoder step streams half the bytes. Float32 models keep
  // float32, so their results stay those of the float reference.
  bool half = false;
  Floats states;                             // [positions x d]
  // Per decoder layer, the cross-attention keys and then values transposed, [d x positions] each, so a decoder
  // step streams along the positions with no horizontal sums. While the window is encoded, its float activations
  // use this block before the keys and values are written: a window needs no working memory beside its own result.
  // Raw storage (new std::byte[] leaves it unwritten) that holds floats, then floats or halves.
  std::unique_ptr<std::byte[]> block;
  std::size_t block_bytes = 0;
  std::size_t offset(int layer, int value) const { return std::size_t(2 * layer + value) * positions * width; }
  float* activations() { return reinterpret_cast<float*>(block.get()); }
  const float* keys(int layer) const { return reinterpret_cast<const float*>(block.get()) + offset(layer, 0); }
  const float* values(int layer) const { return reinterpret_cast<const float*>(block.get()) + offset(layer, 1); }
  float* keys(int layer) { return reinterpret_cast<float*>(block.get()) + offset(layer, 0); }
  float* values(int layer) { return reinterpret_cast<float*>(block.get()) + offset(layer, 1); }
  const std::uint16_t* half_keys(int layer) const {
    return reinterpret_cast<const std::uint16_t*>(block.get()) + offset(layer, 0);
  }
  const std::uint16_t* half_values(int layer) const {
    return reinterpret_cast<const std::uint16_t*>(block.get()) + offset(layer, 1);
  }
  std::uint16_t* half_keys(int layer) { return reinterpret_cast<std::uint16_t*>(block.get()) + offset(layer, 0); }
  std::uint16_t* half_values(int layer) { return reinterpret_cast<std::uint16_t*>(block.get()) + offset(layer, 1); }
};

EncoderOutput::EncoderOutput() = default;
EncoderOutput::~EncoderOutput() = default;
EncoderOutput::EncoderOutput(EncoderOutput&&) noexcept = default;
EncoderOutput& EncoderOutput::operator=(EncoderOutput&&) noexcept = default;
EncoderOutput::EncoderOutput(const EncoderOutput&) = default;
EncoderOutput& EncoderOutput::operator=(const EncoderOutput&) = default;
EncoderOutput::EncoderOutput(std::shared_ptr<const Data> data) : _data(std::move(data)) {}
int EncoderOutput::positions() const { return _data ? _data->positions : 0; }
int EncoderOutput::width() const { return _data ? _data->width : 0; }
std::span<const float> EncoderOutput::states() const {
  return _data ? std::span<const float>(_data->states) : std::span<const float>();
}
const EncoderOutput::Data& EncoderOutput::data() const {
  if (!_data) throw InvalidArgumentError("network: the encoder output is empty");
  return *_data;
}

namespace {

// Grows `buffer` to at least `size` elements without keeping what it held: the old block is freed before the new
// one is taken, so the two never coexist.
float* fresh(Floats& buffer, std::size_t size) {
  if (buffer.size() < size) {
    buffer = Floats();
    buffer.resize(size);
  }
  return buffer.data();
}

// The working memory of one encoder call or one decoder session, pooled per network and lent to one user at a
// time, because fresh multi-megabyte buffers cost a page fault per 4 KiB on every window and a long recording's
// worst window must not leave a larger heap behind.
struct Workspace {
  ops::Scratch scratch;  // an encoder call's row blocks, a session's step products
  // A decoder session's key/value caches and step activations while it lives, reserved for the widest search it
  // may run up to the last text position. Pages a session never reaches are never touched, so they cost address
  // space, not memory.
  Floats arena;
  Floats parked;  // reorder's copy of one beam's rows, to break a cycle of beams that take each other's place
};

struct WorkspacePool {
  std::mutex lock;
  std::vector<std::unique_ptr<Workspace>> idle;  // guarded by lock
};

// A workspace lent from the pool until the lease ends. Holds the pool, so a session may outlive its network.
class WorkspaceLease {
 public:
  explicit WorkspaceLease(std::shared_ptr<WorkspacePool> pool) : _pool(std::move(pool)) {
    {
      std::lock_guard guard(_pool->lock);
      if (!_pool->idle.empty()) {
        _work = std::move(_pool->idle.back());
        _pool->idle.pop_back();
      }
    }
    if (!_work) _work = std::make_unique<Workspace>();
  }
  ~WorkspaceLease() {
    if (!_work) return;
    std::lock_guard guard(_pool->lock);
    _pool->idle.push_back(std::move(_work));
  }
  WorkspaceLease(WorkspaceLease&&) noexcept = default;
  WorkspaceLease& operator=(WorkspaceLease&&) = delete;
  Workspace& operator*() const { return *_work; }
  Workspace* operator->() const { return _work.get(); }

 private:
  std::shared_ptr<WorkspacePool> _pool;
  std::unique_ptr<Workspace> _work;
};

}  // namespace

// A decoder session's part of the workspace's arena: one slot per beam, each holding that beam's keys and values
// for every layer up to the last text position ([slot][layer][key, value][text position][d]), so a beam's caches
// never move or grow while the session decodes. The first `shared` positions, which every beam has in common (the
// prompt fed to one beam before the search fans out), are kept in slot 0 alone and read from there by every beam;
// the other slots never touch those rows, so a beam costs memory only for the tokens it decodes itself. A step's
// activations follow the live beams' slots: the prompt's, on one beam, take the room the other beams will use, and
// one token on each of the widest beams needs little more than their slots.
struct DecoderState::Impl {
  explicit Impl(WorkspaceLease lease) : work(std::move(lease)) {}
  WorkspaceLease work;
  std::shared_ptr<const EncoderOutput::Data> audio;
  int beams = 0;
  int length = 0;
  int shared = 0;                // positions every beam reads from slot 0
  std::size_t layer_stride = 0;  // floats of one layer's keys (or values) in a slot: text positions x d
  std::size_t slot_stride = 0;   // floats of one slot: 2 x layers x layer_stride
  float* cache(std::size_t layer, int value, int slot) {
    return work->arena.data() + std::size_t(slot) * slot_stride + (2 * layer + std::size_t(value)) * layer_stride;
  }
  float* activations() { return work->arena.data() + std::size_t(beams) * slot_stride; }
};

DecoderState::DecoderState() = default;
DecoderState::~DecoderState() = default;
DecoderState::DecoderState(DecoderState&&) noexcept = default;
DecoderState& DecoderState::operator=(DecoderState&&) noexcept = default;
DecoderState::DecoderState(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
int DecoderState::beams() const { return _impl ? _impl->beams : 0; }
int DecoderState::length() const { return _impl ? _impl->length : 0; }
DecoderState::Impl& DecoderState::impl() {
  if (!_impl) throw InvalidArgumentError("network: the decoder state was not started");
  return *_impl;
}
const DecoderState::Impl& DecoderState::impl() const {
  if (!_impl) throw InvalidArgumentError("network: the decoder state was not started");
  return *_impl;
}

// ---------------------------------------------------------------------------------------------------------------
// Weights, named after their checkpoint tensors

namespace {

struct Norm {
  const float* gamma = nullptr;
  const float* beta = nullptr;
};

struct EncoderLayer {
  Norm attention_norm;   // self_attention/layer_norm
  Linear qkv;            // self_attention/linear_0: [3d x d]
  Linear attention_out;  // self_attention/linear_1
  Norm ffn_norm;         // ffn/layer_norm
  Linear ffn_in;         // ffn/linear_0: [4d x d], then GELU
  Linear ffn_out;        // ffn/linear_1
};

struct DecoderLayer {
  Norm self_norm;
  Linear self_qkv;       // self_attention/linear_0: [3d x d]
  Linear self_out;       // self_attention/linear_1
  Norm cross_norm;       // attention/layer_norm
  Linear cross_query;    // attention/linear_0
  Linear cross_kv;       // attention/linear_1: [2d x d] over the encoder output
  Linear cross_out;      // attention/linear_2
  Norm ffn_norm;
  Linear ffn_in;
  Linear ffn_out;
};

}  // namespace

struct WhisperNetwork::Impl {
  explicit Impl(int threads) : ctx(threads) {}

  std::shared_ptr<const ModelFile> model;
  ops::Context ctx;
  int d = 0, heads = 0, head_dim = 0, mels = 0, vocab = 0, audio_positions = 0, text_positions = 0;
  Activation decoder_activation = Activation::gelu;
  bool half_cross = false;  // cross-attention keys and values in half precision: models computed in int8

  Linear conv1;                    // encoder/conv1: [d x M*3]
  Linear conv2;                    // encoder/conv2: [d x d*3]
  const float* encoder_positions;  // encoder/position_encodings/encodings [1500 x d]
  std::vector<EncoderLayer> encoder;
  Norm encoder_norm;

  const Weight* embeddings = nullptr;  // decoder/embeddings/weight [V x d]
  std::vector<float> embedding_inv_scale;
  const float* decoder_positions;      // decoder/position_encodings/encodings [448 x d]
  std::vector<DecoderLayer> decoder;
  Norm decoder_norm;
  Linear projection;                   // decoder/projection/weight, tied to the embeddings

  // Workspaces, lent to one encoder call or decoder session at a time.
  std::shared_ptr<WorkspacePool> workspaces = std::make_shared<WorkspacePool>();

  // The buffers of the last window nobody holds any more, kept for the next one: fresh ones cost a page fault
  // per 4 KiB (about 40 MB per window for base). Shared with the deleter of every window handed out, since a
  // window may outlive the network.
  struct WindowPool {
    std::mutex lock;
    std::unique_ptr<EncoderOutput::Data> idle;  // guarded by lock
  };
  std::shared_ptr<WindowPool> windows = std::make_shared<WindowPool>();

  std::shared_ptr<EncoderOutput::Data> window_buffers() const {
    std::unique_ptr<EncoderOutput::Data> data;
    {
      std::lock_guard guard(windows->lock);
      data = std::move(windows->idle);
    }
    if (!data) data = std::make_unique<EncoderOutput::Data>();
    return std::shared_ptr<EncoderOutput::Data>(data.release(), [pool = windows](EncoderOutput::Data* done) {
      std::unique_ptr<EncoderOutput::Data> owned(done);
      std::lock_guard guard(pool->lock);
      if (!pool->idle) pool->idle = std::move(owned);
    });
  }

  const float* tensor(const std::string& name, std::size_t size) const {
    const Tensor& t = model->tensor(name);
    if (t.size() < size) throw FormatError("model.bin: " + name + " is too small for this network");
    return t.data.data();
  }
  Norm norm(const whisper_tensors::Norm& n) const {
    return {tensor(n.gamma(), std::size_t(d)), tensor(n.beta(), std::size_t(d))};
  }
  Linear linear(const whisper_tensors::Linear& l) const {
    const int out = int(l.out()), in = int(l.in());
    return ops::make_linear(model->weight(l.weight()), tensor(l.bias(), std::size_t(out)), std::size_t(out), out, in,
                            l.weight().c_str());
  }

  void embed(int token, int position, float* row) const;
  // Room in the arena for the slots of `beams` beams and, after them, a step's activations over `rows` token rows.
  void reserve(DecoderState::Impl& state, int beams, int rows) const;
};

void WhisperNetwork::Impl::embed(int token, int position, float* row) const {
  const float* pos = decoder_positions + std::size_t(position) * d;
  if (embeddings->quantized()) {
    const std::int8_t* q = embeddings->q.data() + std::size_t(token) * d;
    const float inv = embedding_inv_scale[std::size_t(token)];
    for (int j = 0; j < d; ++j) row[j] = float(q[j]) * inv + pos[j];
  } else {
    const float* f = embeddings->f.data() + std::size_t(token) * d;
    for (int j = 0; j < d; ++j) row[j] = f[j] + pos[j];
  }
}

WhisperNetwork::WhisperNetwork(std::shared_ptr<const ModelFile> model, int threads)
    : _impl(std::make_unique<Impl>(threads > 0 ? threads : std::max(1, int(std::thread::hardware_concurrency())))) {
  if (!model) throw InvalidArgumentError("network: no model");
  Impl& m = *_impl;
  m.model = std::move(model);
  const ModelDims& dims = m.model->dims();
  m.d = int(dims.d_model);
  m.heads = int(dims.heads);
  m.mels = int(dims.n_mels);
  m.vocab = int(dims.vocab_size);
  m.audio_positions = int(dims.audio_positions);
  m.text_positions = int(dims.text_positions);
  if (m.d <= 0 || m.heads <= 0 || m.d % m.heads != 0 || m.mels <= 0 || m.vocab <= 0 || m.audio_positions <= 0 ||
      m.text_positions <= 0)
    throw FormatError("model.bin: the network's dimensions are inconsistent");
  m.head_dim = m.d / m.heads;
  m.decoder_activation = dims.activation == 1 ? Activation::gelu_tanh : Activation::gelu;
  m.half_cross = m.model->compute_type() == ComputeType::int8;
  const int d = m.d;

  namespace names = whisper_tensors;
  m.conv1 = m.linear(names::conv1(dims));
  m.conv2 = m.linear(names::conv2(dims));
  m.encoder_positions = m.tensor(names::AUDIO_POSITIONS, std::size_t(m.audio_positions) * d);
  for (std::size_t i = 0; i < dims.encoder_layers; ++i) {
    const names::EncoderLayer l = names::encoder_layer(dims, i);
    m.encoder.push_back({m.norm(l.self_norm), m.linear(l.self_qkv), m.linear(l.self_out), m.norm(l.ffn_norm),
                         m.linear(l.ffn_in), m.linear(l.ffn_out)});
  }
  m.encoder_norm = m.norm(names::encoder_norm(dims));

  m.embeddings = &m.model->weight(names::EMBEDDINGS);
  if (m.embeddings->rows != std::size_t(m.vocab) || m.embeddings->cols != std::size_t(d))
    throw FormatError(std::string("model.bin: ") + names::EMBEDDINGS + " has the wrong shape for this network");
  if (m.embeddings->quantized())
    for (float s : m.embeddings->scale) m.embedding_inv_scale.push_back(1.0f / s);
  m.decoder_positions = m.tensor(names::TEXT_POSITIONS, std::size_t(m.text_positions) * d);
  for (std::size_t i = 0; i < dims.decoder_layers; ++i) {
    const names::DecoderLayer l = names::decoder_layer(dims, i);
    m.decoder.push_back({m.norm(l.self_norm), m.linear(l.self_qkv), m.linear(l.self_out), m.norm(l.cross_norm),
                         m.linear(l.cross_query), m.linear(l.cross_key_value), m.linear(l.cross_out),
                         m.norm(l.ffn_norm), m.linear(l.ffn_in), m.linear(l.ffn_out)});
  }
  m.decoder_norm = m.norm(names::decoder_norm(dims));
  m.projection = ops::make_linear(m.model->weight(names::PROJECTION), nullptr, 0, m.vocab, d, names::PROJECTION);
}

WhisperNetwork::~WhisperNetwork() = default;

int WhisperNetwork::n_mels() const { return _impl->mels; }
int WhisperNetwork::width() const { return _impl->d; }
int WhisperNetwork::heads() const { return _impl->heads; }
int WhisperNetwork::encoder_layers() const { return int(_impl->encoder.size()); }
int WhisperNetwork::decoder_layers() const { return int(_impl->decoder.size()); }
int WhisperNetwork::vocab_size() const { return _impl->vocab; }
int WhisperNetwork::audio_positions() const { return _impl->audio_positions; }
int WhisperNetwork::text_positions() const { return _impl->text_positions; }
int WhisperNetwork::threads() const { return _impl->ctx.threads(); }
void WhisperNetwork::for_each(int count, const std::function<void(int)>& body, int threads) const {
  _impl->ctx.pool.parallel_for(count, 1, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) body(i);
  }, threads);
}

// ---------------------------------------------------------------------------------------------------------------
// Encoder

EncoderOutput WhisperNetwork::encode(const float* mel, int n_frames, int threads) const {
  const Impl& m = *_impl;
  const ops::Call call(m.ctx, threads);
  if (!mel || n_frames <= 0 || n_frames % 2 != 0 || n_frames > 2 * m.audio_positions)
    throw InvalidArgumentError("network: the encoder takes an even number of frames, at most " +
                               std::to_string(2 * m.audio_positions) + ", got " + std::to_string(n_frames));
  const int d = m.d;
  const int t = n_frames / 2;
  const WorkspaceLease lease(m.workspaces);
  ops::Scratch& scratch = lease->scratch;
  const std::size_t size = std::size_t(t) * d;
  const std::shared_ptr<EncoderOutput::Data> data = m.window_buffers();
  data->positions = t;
  data->width = d;
  data->layers = int(m.decoder.size());
  // The activations in the window's block, which the keys and values overwrite once the last layer has run:
  // normed, qkv (3 x size), attended, projected. conv1's output [n_frames x d] takes qkv's room before it.
  data->half = m.half_cross;
  const std::size_t kv_bytes = 2 * m.decoder.size() * size * (data->half ? sizeof(std::uint16_t) : sizeof(float));
  const std::size_t bytes = std::max(kv_bytes, 6 * size * sizeof(float));
  if (data->block_bytes < bytes) {
    data->block.reset();  // the old block goes before the new one comes
    data->block.reset(new std::byte[bytes]);
    data->block_bytes = bytes;
  }
  float* normed = data->activations();
  float* qkv = normed + size;
  float* attended = qkv + 3 * size;
  float* projected = attended + size;
  float* h1 = qkv;

  // conv1 reads the channel-major mel; conv2 reads conv1's time-major output.
  ops::conv1d(call, m.conv1, mel, m.mels, n_frames, std::size_t(n_frames), 1, 1, h1, Activation::gelu, scratch);
  Floats& states = data->states;
  states.resize(size);
  float* x = states.data();
  ops::conv1d(call, m.conv2, h1, d, n_frames, 1, std::size_t(d), 2, x, Activation::gelu, scratch);
  ops::add(call, x, m.encoder_positions, size);

  for (const EncoderLayer& layer : m.encoder) {
    ops::layer_norm(call, x, t, d, layer.attention_norm.gamma, layer.attention_norm.beta, normed);
    ops::linear(call, layer.qkv, normed, t, qkv, Activation::none, scratch);
    ops::AttentionArgs a;
    a.heads = m.heads;
    a.head_dim = m.head_dim;
    a.queries = t;
    a.keys = t;
    a.q = qkv;
    a.k = qkv + d;
    a.v = qkv + 2 * d;
    a.ldq = a.ldk = a.ldv = 3 * d;
    a.out = attended;
    a.ldo = d;
    ops::attention(call, a);
    ops::linear(call, layer.attention_out, attended, t, projected, Activation::none, scratch);
    ops::add(call, x, projected, size);

    ops::layer_norm(call, x, t, d, layer.ffn_norm.gamma, layer.ffn_norm.beta, normed);
    ops::feed_forward(call, layer.ffn_in, layer.ffn_out, normed, t, projected, Activation::gelu, scratch);
    ops::add(call, x, projected, size);
  }
  ops::layer_norm(call, x, t, d, m.encoder_norm.gamma, m.encoder_norm.beta, x);

  for (int l = 0; l < data->layers; ++l) {
    const Linear& cross_kv = m.decoder[std::size_t(l)].cross_kv;
    if (data->half)
      ops::linear_transposed_halves(call, cross_kv, x, t, data->half_keys(l), data->half_values(l), scratch);
    else
      ops::linear_transposed_halves(call, cross_kv, x, t, data->keys(l), data->values(l), scratch);
  }
  return EncoderOutput(data);
}

// ---------------------------------------------------------------------------------------------------------------
// Decoder

DecoderState WhisperNetwork::start(const EncoderOutput& audio, int beams, int widest) const {
  const Impl& m = *_impl;
  const EncoderOutput::Data& data = audio.data();
  if (data.width != m.d || data.layers != int(m.decoder.size()))
    throw InvalidArgumentError("network: the encoder output comes from another model");
  if (beams < 1) throw InvalidArgumentError("network: a decoder needs at least one beam");
  auto state = std::make_unique<DecoderState::Impl>(WorkspaceLease(m.workspaces));
  // Share the window's buffers without copying: the aliasing constructor keeps the EncoderOutput's block alive.
  state->audio = std::shared_ptr<const EncoderOutput::Data>(std::make_shared<EncoderOutput>(audio), &data);
  state->beams = beams;
  state->layer_stride = std::size_t(m.text_positions) * m.d;
  state->slot_stride = 2 * m.decoder.size() * state->layer_stride;
  // Room for the steps search makes: the prompt on the first beams, then a token on each of the widest beams.
  const int wide = std::max(beams, widest);
  m.reserve(*state, beams, beams * m.text_positions);
  m.reserve(*state, wide, wide);
  return DecoderState(std::move(state));
}

void WhisperNetwork::Impl::reserve(DecoderState::Impl& s, int beams, int rows) const {
  const std::size_t needed = std::size_t(beams) * s.slot_stride + 6 * std::size_t(rows) * d;
  Floats& arena = s.work->arena;
  if (arena.size() >= needed) return;
  if (s.length == 0) {
    fresh(arena, needed);
    return;
  }
  // A session that reserved too little: its live beams' caches move to a larger block once (the shared rows from
  // slot 0 alone).
  Floats grown(needed);
  const std::size_t per_slot = 2 * decoder.size();
  for (std::size_t block = 0; block < std::size_t(s.beams) * per_slot; ++block) {
    const std::size_t from = block * s.layer_stride + (block < per_slot ? 0 : std::size_t(s.shared) * d);
    const std::size_t to = block * s.layer_stride + std::size_t(s.length) * d;
    std::memcpy(grown.data() + from, arena.data() + from, (to - from) * sizeof(float));
  }
  arena = std::move(grown);
}

Logits WhisperNetwork::step(DecoderState& state, const std::vector<std::vector<int>>& tokens, std::span<const int> at,
                            int threads) const {
  const Impl& m = *_impl;
  const ops::Call call(m.ctx, threads);
  DecoderState::Impl& s = state.impl();
  if (int(tokens.size()) != s.beams)
    throw InvalidArgumentError("network: expected tokens for " + std::to_string(s.beams) + " beams, got " +
                               std::to_string(tokens.size()));
  const int n = int(tokens.front().size());
  if (n < 1) throw InvalidArgumentError("network: a decoder step needs at least one token per beam");
  for (const auto& beam : tokens) {
    if (int(beam.size()) != n) throw InvalidArgumentError("network: every beam must get the same number of tokens");
    for (int token : beam)
      if (token < 0 || token >= m.vocab)
        throw InvalidArgumentError("network: token " + std::to_string(token) + " is outside the vocabulary");
  }
  if (s.length + n > m.text_positions)
    throw InvalidArgumentError("network: the decoder holds at most " + std::to_string(m.text_positions) +
                               " tokens");
  std::vector<int> offsets(at.begin(), at.end());
  if (offsets.empty()) offsets.push_back(n - 1);
  for (int o : offsets)
    if (o < 0 || o >= n) throw InvalidArgumentError("network: logits requested outside this step's tokens");

  const int d = m.d;
  const int beams = s.beams;
  const int rows = beams * n;
  const int p0 = s.length;
  const EncoderOutput::Data& audio = *s.audio;
  const int picked = beams * int(offsets.size());
  const int room = std::max(rows, picked);
  m.reserve(s, beams, room);
  ops::Scratch& scratch = s.work->scratch;
  const std::size_t size = std::size_t(rows) * d;

  // The activations in 6 blocks of `room` rows: the residual stream x; one for normed, which also takes projected
  // once normed has been read, and the picked rows at the end; four for qkv, the cross-attention query or the
  // FFN's hidden layer, with attended in the fourth while qkv or the query fill at most the first three.
  float* x = s.activations();
  float* normed = x + std::size_t(room) * d;
  float* projected = normed;
  float* qkv = normed + std::size_t(room) * d;
  float* query = qkv;
  float* hidden = qkv;
  float* attended = qkv + 3 * std::size_t(room) * d;
  for (int b = 0; b < beams; ++b)
    for (int i = 0; i < n; ++i) m.embed(tokens[std::size_t(b)][std::size_t(i)], p0 + i, x + std::size_t(b * n + i) * d);

  const std::size_t cache_batch = s.slot_stride;
  // Only the few-queries attention reads the shared rows where they are: a long step on several beams gives each
  // its own copy first (search never makes one; it feeds one token per beam after the prompt).
  if (s.shared > 0 && beams > 1 && n > ops::ATTENTION_FEW_QUERIES) {
    for (std::size_t l = 0; l < m.decoder.size(); ++l)
      for (int value = 0; value < 2; ++value)
        for (int b = 1; b < beams; ++b)
          std::memcpy(s.cache(l, value, b), s.cache(l, value, 0), std::size_t(s.shared) * d * sizeof(float));
    s.shared = 0;
  }
  for (std::size_t l = 0; l < m.decoder.size(); ++l) {
    const DecoderLayer& layer = m.decoder[l];
    // Causal self-attention over the cache, which first takes this step's keys and values.
    ops::layer_norm(call, x, rows, d, layer.self_norm.gamma, layer.self_norm.beta, normed);
    ops::linear(call, layer.self_qkv, normed, rows, qkv, Activation::none, scratch);
    float* keys = s.cache(l, 0, 0);
    float* values = s.cache(l, 1, 0);
    for (int b = 0; b < beams; ++b)
      for (int i = 0; i < n; ++i) {
        const float* src = qkv + std::size_t(b * n + i) * 3 * d;
        const std::size_t dst = b * cache_batch + std::size_t(p0 + i) * d;
        std::memcpy(keys + dst, src + d, std::size_t(d) * sizeof(float));
        std::memcpy(values + dst, src + 2 * d, std::size_t(d) * sizeof(float));
      }
    ops::AttentionArgs self;
    self.batches = beams;
    self.heads = m.heads;
    self.head_dim = m.head_dim;
    self.queries = n;
    self.keys = p0 + n;
    self.causal_offset = p0;
    self.shared_keys = beams > 1 ? s.shared : 0;
    self.q = qkv;
    self.ldq = 3 * d;
    self.q_batch = std::size_t(n) * 3 * d;
    self.k = keys;
    self.v = values;
    self.ldk = self.ldv = d;
    self.k_batch = self.v_batch = cache_batch;
    self.out = attended;
    self.ldo = d;
    self.out_batch = std::size_t(n) * d;
    ops::attention(call, self);
    ops::linear(call, layer.self_out, attended, rows, projected, Activation::none, scratch);
    ops::add(call, x, projected, size);

    // Cross-attention: every beam's queries against the window's shared keys and values in one product.
    ops::layer_norm(call, x, rows, d, layer.cross_norm.gamma, layer.cross_norm.beta, normed);
    ops::linear(call, layer.cross_query, normed, rows, query, Activation::none, scratch);
    ops::AttentionArgs cross;
    cross.heads = m.heads;
    cross.head_dim = m.head_dim;
    cross.queries = rows;
    cross.keys = audio.positions;
    cross.q = query;
    cross.ldq = d;
    if (audio.half) {
      cross.k_half = audio.half_keys(int(l));
      cross.v_half = audio.half_values(int(l));
    } else {
      cross.k = audio.keys(int(l));
      cross.v = audio.values(int(l));
    }
    cross.ldk = audio.positions;
    cross.keys_transposed = true;
    cross.ldv = audio.positions;
    cross.values_transposed = true;
    cross.out = attended;
    cross.ldo = d;
    ops::attention(call, cross);
    ops::linear(call, layer.cross_out, attended, rows, projected, Activation::none, scratch);
    ops::add(call, x, projected, size);

    ops::layer_norm(call, x, rows, d, layer.ffn_norm.gamma, layer.ffn_norm.beta, normed);
    ops::linear(call, layer.ffn_in, normed, rows, hidden, m.decoder_activation, scratch);
    ops::linear(call, layer.ffn_out, hidden, rows, projected, Activation::none, scratch);
    ops::add(call, x, projected, size);
  }
  s.length = p0 + n;

  // Only the asked-for positions go through the final norm and the vocabulary projection.
  float* chosen = normed;
  for (int b = 0; b < beams; ++b)
    for (std::size_t i = 0; i < offsets.size(); ++i)
      std::memcpy(chosen + (std::size_t(b) * offsets.size() + i) * d,
                  x + std::size_t(b * n + offsets[i]) * d, std::size_t(d) * sizeof(float));
  ops::layer_norm(call, chosen, picked, d, m.decoder_norm.gamma, m.decoder_norm.beta, chosen);
  Logits logits;
  logits.rows = picked;
  logits.vocab = m.vocab;
  logits.values.resize(std::size_t(picked) * m.vocab);
  ops::linear(call, m.projection, chosen, picked, logits.values.data(), Activation::none, scratch);
  return logits;
}

namespace {

constexpr int PARKED = -1;  // the workspace's parked rows, in a move below
struct BeamMove {
  int from;  // slot, or PARKED
  int to;    // slot, or PARKED
};

// The copies that give slot i the rows of old beam sources[i] in place. A slot is written only once no copy still
// to come reads it; when only cycles are left (beams swapping places), one slot's rows are parked first and its
// readers take them from there. Every cache takes the same copies.
std::vector<BeamMove> beam_moves(std::vector<int> sources) {
  std::vector<BeamMove> moves;
  std::vector<int> pending;
  for (int slot = 0; slot < int(sources.size()); ++slot)
    if (sources[std::size_t(slot)] != slot) pending.push_back(slot);
  while (!pending.empty()) {
    const auto read = [&](int slot) {
      return std::any_of(pending.begin(), pending.end(), [&](int other) { return sources[std::size_t(other)] == slot; });
    };
    const auto free = std::find_if(pending.begin(), pending.end(), [&](int slot) { return !read(slot); });
    if (free != pending.end()) {
      moves.push_back({sources[std::size_t(*free)], *free});
      pending.erase(free);
      continue;
    }
    const int parked = pending.front();
    moves.push_back({parked, PARKED});
    for (int other : pending)
      if (sources[std::size_t(other)] == parked) sources[std::size_t(other)] = PARKED;
  }
  return moves;
}

}  // namespace

void WhisperNetwork::reorder(DecoderState& state, const std::vector<int>& beam_sources) const {
  const Impl& m = *_impl;
  DecoderState::Impl& s = state.impl();
  if (beam_sources.empty()) throw InvalidArgumentError("network: a decoder needs at least one beam");
  for (int source : beam_sources)
    if (source < 0 || source >= s.beams)
      throw InvalidArgumentError("network: beam " + std::to_string(source) + " does not exist");
  const int beams = int(beam_sources.size());
  bool identity = beams == s.beams;
  for (int b = 0; b < beams && identity; ++b) identity = beam_sources[std::size_t(b)] == b;
  if (identity) return;  // greedy search and unchanged beams keep their caches as they are
  m.reserve(s, beams, 0);
  // Beams fanned out from one all hold its rows so far: those stay in slot 0, shared, and are never copied.
  if (s.beams == 1) s.shared = s.length;
  if (s.length > s.shared) {
    const std::vector<BeamMove> moves = beam_moves(beam_sources);
    const std::size_t skip = std::size_t(s.shared) * m.d;
    const std::size_t rows = std::size_t(s.length) * m.d - skip;
    const bool cycles = std::any_of(moves.begin(), moves.end(), [](const BeamMove& move) { return move.to == PARKED; });
    float* parked = cycles ? fresh(s.work->parked, s.layer_stride) : nullptr;
    for (std::size_t l = 0; l < m.decoder.size(); ++l)
      for (int value = 0; value < 2; ++value)
        for (const BeamMove& move : moves) {
          const float* from = move.from == PARKED ? parked : s.cache(l, value, move.from) + skip;
          float* to = move.to == PARKED ? parked : s.cache(l, value, move.to) + skip;
          std::memcpy(to, from, rows * sizeof(float));
        }
  }
  s.beams = beams;
}

}  // namespace qvlf::asr
