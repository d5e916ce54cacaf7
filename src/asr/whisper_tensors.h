#pragma once
// The tensors of a Whisper model, named as the converted files name them and shaped as the architecture shapes
// them. The loader checks a file against this one table and the network reads its weights through it, so the two
// cannot disagree about what a model holds.
#include <cstddef>
#include <string>
#include <vector>

namespace qvlf::asr {

// The architecture, read from the variables' shapes.
struct ModelDims {
  std::size_t d_model = 0;          // d, from encoder/conv1/weight [d, M, 3]
  std::size_t n_mels = 0;           // M
  std::size_t heads = 0;            // encoder/num_heads (== decoder/num_heads)
  std::size_t head_dim = 0;         // d / heads
  std::size_t encoder_layers = 0;   // E
  std::size_t decoder_layers = 0;   // D
  std::size_t vocab_size = 0;       // V, from decoder/embeddings/weight [V, d]
  std::size_t audio_positions = 0;  // rows of encoder/position_encodings/encodings (1500)
  std::size_t text_positions = 0;   // rows of decoder/position_encodings/encodings (448)
  int activation = 3;               // decoder/activation: 3 exact GELU, 1 tanh GELU (revision-2 files)
};

namespace whisper_tensors {

// The variables the geometry is read from.
inline constexpr const char* CONV1_WEIGHT = "encoder/conv1/weight";
inline constexpr const char* EMBEDDINGS = "decoder/embeddings/weight";
inline constexpr const char* AUDIO_POSITIONS = "encoder/position_encodings/encodings";
inline constexpr const char* TEXT_POSITIONS = "decoder/position_encodings/encodings";
inline constexpr const char* ENCODER_HEADS = "encoder/num_heads";
inline constexpr const char* DECODER_HEADS = "decoder/num_heads";
inline constexpr const char* DECODER_ACTIVATION = "decoder/activation";
inline constexpr const char* PROJECTION = "decoder/projection/weight";  // tied to the embeddings by an alias
// Layer i of a stack is everything under "{prefix}{i}/".
inline constexpr const char* ENCODER_LAYER_PREFIX = "encoder/layer_";
inline constexpr const char* DECODER_LAYER_PREFIX = "decoder/layer_";

// A product: {prefix}/weight [out, in...] and {prefix}/bias [out].
struct Linear {
  std::string prefix;
  std::vector<std::size_t> weight_shape;

  std::string weight() const { return prefix + "/weight"; }
  std::string bias() const { return prefix + "/bias"; }
  std::size_t out() const { return weight_shape.front(); }
  std::size_t in() const;  // the product of the other dimensions (a convolution's in * kernel)
};

// A layer norm: {prefix}/gamma and {prefix}/beta, both [width].
struct Norm {
  std::string prefix;
  std::size_t width = 0;

  std::string gamma() const { return prefix + "/gamma"; }
  std::string beta() const { return prefix + "/beta"; }
};

struct EncoderLayer {
  Norm self_norm;
  Linear self_qkv, self_out;
  Norm ffn_norm;
  Linear ffn_in, ffn_out;
};

struct DecoderLayer {
  Norm self_norm;
  Linear self_qkv, self_out;
  Norm cross_norm;
  Linear cross_query, cross_key_value, cross_out;
  Norm ffn_norm;
  Linear ffn_in, ffn_out;
};

Linear conv1(const ModelDims& dims);
Linear conv2(const ModelDims& dims);
EncoderLayer encoder_layer(const ModelDims& dims, std::size_t index);
Norm encoder_norm(const ModelDims& dims);
DecoderLayer decoder_layer(const ModelDims& dims, std::size_t index);
Norm decoder_norm(const ModelDims& dims);

// Every tensor the network reads, with its shape, for the given geometry.
struct Shaped {
  std::string name;
  std::vector<std::size_t> shape;
};
std::vector<Shaped> every_tensor(const ModelDims& dims);

}  // namespace whisper_tensors
}  // namespace qvlf::asr
