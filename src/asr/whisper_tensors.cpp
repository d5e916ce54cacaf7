/*
 * Builds the names and shapes of a Whisper model's weights from its dimensions alone, reading no
 * file. The builders describe each layer as Linear and Norm parts. every_tensor walks those parts
 * from encoder to decoder, flattens each into its two named tensors and adds the position,
 * embedding and projection tables, which stand alone.
 */
#include "asr/whisper_tensors.h"

#include <functional>
#include <numeric>

namespace qvlf::asr::whisper_tensors {
namespace {

Linear linear(std::string prefix, std::size_t out, std::size_t in) { return {std::move(prefix), {out, in}}; }
Norm norm(std::string prefix, const ModelDims& dims) { return {std::move(prefix), dims.d_model}; }

void add_one(std::vector<Shaped>& out, const Linear& l) {
  // The bias follows the output dimension, so a product with 3 * d outputs has a bias of 3 * d.
  out.push_back({l.weight(), l.weight_shape});
  out.push_back({l.bias(), {l.out()}});
}
void add_one(std::vector<Shaped>& out, const Norm& n) {
  out.push_back({n.gamma(), {n.width}});
  out.push_back({n.beta(), {n.width}});
}
template <class... Parts>
void add(std::vector<Shaped>& out, const Parts&... parts) {
  (add_one(out, parts), ...);
}

}  // namespace

// Skips the output dimension: [d, 80, 3] gives 80 * 3 = 240. The shape must not be empty, and the
// size_t start value keeps the product in size_t.
std::size_t Linear::in() const {
  return std::accumulate(weight_shape.begin() + 1, weight_shape.end(), std::size_t{1}, std::multiplies<>());
}

Linear conv1(const ModelDims& dims) { return {"encoder/conv1", {dims.d_model, dims.n_mels, 3}}; }
Linear conv2(const ModelDims& dims) { return {"encoder/conv2", {dims.d_model, dims.d_model, 3}}; }

EncoderLayer encoder_layer(const ModelDims& dims, std::size_t index) {
  const std::string p = ENCODER_LAYER_PREFIX + std::to_string(index);
  const std::size_t d = dims.d_model;
  // Filled by position, so the order must match EncoderLayer's members; two swapped norms would
  // still compile. Query, key and value share one product, hence 3 * d outputs.
  return {norm(p + "/self_attention/layer_norm", dims),
          linear(p + "/self_attention/linear_0", 3 * d, d),
          linear(p + "/self_attention/linear_1", d, d),
          norm(p + "/ffn/layer_norm", dims),
          linear(p + "/ffn/linear_0", 4 * d, d),
          linear(p + "/ffn/linear_1", d, 4 * d)};
}

Norm encoder_norm(const ModelDims& dims) { return norm("encoder/layer_norm", dims); }

DecoderLayer decoder_layer(const ModelDims& dims, std::size_t index) {
  const std::string p = DECODER_LAYER_PREFIX + std::to_string(index);
  const std::size_t d = dims.d_model;
  // Also positional. Cross-attention keeps the query apart and joins only key and value, hence d
  // and 2 * d outputs.
  return {norm(p + "/self_attention/layer_norm", dims),
          linear(p + "/self_attention/linear_0", 3 * d, d),
          linear(p + "/self_attention/linear_1", d, d),
          norm(p + "/attention/layer_norm", dims),
          linear(p + "/attention/linear_0", d, d),
          linear(p + "/attention/linear_1", 2 * d, d),
          linear(p + "/attention/linear_2", d, d),
          norm(p + "/ffn/layer_norm", dims),
          linear(p + "/ffn/linear_0", 4 * d, d),
          linear(p + "/ffn/linear_1", d, 4 * d)};
}

Norm decoder_norm(const ModelDims& dims) { return norm("decoder/layer_norm", dims); }

// Yields 12 + 12 * encoder_layers + 20 * decoder_layers entries: 76 for two layers of each.
std::vector<Shaped> every_tensor(const ModelDims& dims) {
  const std::size_t d = dims.d_model;
  std::vector<Shaped> out;
  add(out, conv1(dims), conv2(dims));
  out.push_back({AUDIO_POSITIONS, {dims.audio_positions, d}});
  for (std::size_t i = 0; i < dims.encoder_layers; ++i) {
    const EncoderLayer l = encoder_layer(dims, i);
    add(out, l.self_norm, l.self_qkv, l.self_out, l.ffn_norm, l.ffn_in, l.ffn_out);
  }
  add(out, encoder_norm(dims));
  out.push_back({EMBEDDINGS, {dims.vocab_size, d}});
  out.push_back({TEXT_POSITIONS, {dims.text_positions, d}});
  for (std::size_t i = 0; i < dims.decoder_layers; ++i) {
    const DecoderLayer l = decoder_layer(dims, i);
    add(out, l.self_norm, l.self_qkv, l.self_out, l.cross_norm, l.cross_query, l.cross_key_value, l.cross_out,
        l.ffn_norm, l.ffn_in, l.ffn_out);
  }
  add(out, decoder_norm(dims));
  // Listed under its own name although its shape equals that of the embeddings.
  out.push_back({PROJECTION, {dims.vocab_size, d}});
  return out;
}

}  // namespace qvlf::asr::whisper_tensors
