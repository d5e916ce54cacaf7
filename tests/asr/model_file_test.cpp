/*
 * Loads speech models through ModelFile::load and checks what comes back: the dimensions, the int8
 * or float32 weights, the memory figures and the error text. The good models come from a shared
 * directory or are generated into a temporary one by write_whisper_model. For the failure cases,
 * the DamagedModel fixture generates one good model for the suite and hands out copies; its tests
 * patch or cut bytes, swap companion files or generate a faulty shape, and mostly compare the text
 * returned by format_error. after_name and type_code_offset find the bytes to patch, so they must
 * follow the same binary layout that the loader reads.
 */
#include "asr/model_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "asr/int8_rule.h"
#include "asr/weight_conversion.h"
#include "support/temp_dir.h"
#include "support/whisper_model_generator.h"

namespace qvlf::asr {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WhisperModelShape;

// The byte offset just after a variable's name terminator in model.bin.
std::size_t after_name(const std::string& bin, const std::string& name) {
  // Names are stored with a terminating zero, so searching for the name plus that zero rejects
  // longer names that merely begin with it. The first hit wins, so the name must not also be the
  // tail of a name stored earlier.
  std::string key = name;
  key.push_back('\0');
  const std::size_t at = bin.find(key);
  if (at == std::string::npos) throw std::runtime_error("no variable " + name);
  return at + key.size();
}

// Where the one-byte type code of a variable sits.
std::size_t type_code_offset(const std::string& bin, const std::string& name) {
  // After the name come one rank byte, four bytes per dimension and then the type code. A
  // one-dimensional bias has rank 1, so its code sits 1 + 4 = 5 bytes past the rank byte; a scalar
  // has rank 0, so its code follows at once. The cast keeps the rank from being read as a negative
  // char.
  const std::size_t rank_at = after_name(bin, name);
  return rank_at + 1 + 4 * static_cast<unsigned char>(bin[rank_at]);
}

// Turns the outcome of a load into text the tests can search. Only a FormatError gives its message
// bare; another standard exception gets a prefix, and success gives "loaded", so neither passes a
// check on how the message begins.
std::string format_error(const fs::path& dir) {
  try {
    ModelFile::load(dir);
  } catch (const FormatError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "loaded";
}

TEST(ModelFile, LoadsTheSharedTinyModel) {
  const fs::path dir = testing::shared_dir() / "tiny-en-model";
  const auto model = ModelFile::load(dir);
  const ModelDims& d = model->dims();
  EXPECT_EQ(d.d_model, 256u);
  EXPECT_EQ(d.heads, 4u);
  EXPECT_EQ(d.head_dim, 64u);
  EXPECT_EQ(d.encoder_layers, 2u);
  EXPECT_EQ(d.decoder_layers, 2u);
  EXPECT_EQ(d.n_mels, 80u);
  EXPECT_EQ(d.vocab_size, 51865u);
  EXPECT_EQ(d.audio_positions, 1500u);
  EXPECT_EQ(d.text_positions, 448u);
  EXPECT_EQ(d.activation, 3);
  EXPECT_EQ(model->binary_version(), 6u);
  EXPECT_EQ(model->spec_revision(), 3u);

  const ModelConfig& c = model->config();
  ASSERT_EQ(c.lang_ids.size(), 99u);
  // The ids form one unbroken run: 50357 - 50259 + 1 = 99, the size asserted above. That assertion
  // is fatal because front() and back() need a non-empty list.
  EXPECT_EQ(c.lang_ids.front(), 50259);
  EXPECT_EQ(c.lang_ids.back(), 50357);
  EXPECT_EQ(c.suppress_ids.size(), 88u);
  EXPECT_EQ(c.suppress_ids_begin, (std::vector<int>{220, 50257}));
  EXPECT_EQ(c.alignment_heads, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 2}, {1, 3}}));
  EXPECT_EQ(model->preprocessor().feature_size, 80);
  EXPECT_EQ(model->preprocessor().n_fft, 400);

  // The tied projection shares the quantised embedding and its scales.
  const Weight& embedding = model->weight("decoder/embeddings/weight");
  const Weight& projection = model->weight("decoder/projection/weight");
  ASSERT_TRUE(embedding.quantized());
  // Comparing addresses, not contents, is what proves that there is one buffer and not two equal
  // copies.
  EXPECT_EQ(projection.q.data(), embedding.q.data());
  EXPECT_EQ(projection.scale.data(), embedding.scale.data());
  EXPECT_EQ(model->tensor("encoder/layer_norm/gamma").size(), 256u);
  EXPECT_EQ(model->attribute("decoder/pre_norm"), 1.0);
  EXPECT_EQ(model->attribute("decoder/alignment_layer"), -1.0);

  const auto vars = model->variables();
  EXPECT_EQ(vars.size(), 87u);  // 86 stored + the projection alias
  const auto alias = std::find_if(vars.begin(), vars.end(), [](const VariableInfo& v) { return v.alias_of; });
  ASSERT_NE(alias, vars.end());
  EXPECT_EQ(alias->name, "decoder/projection/weight");
  // The listing reports the type stored on disk, float16, although the same weight was converted
  // to int8 in memory, as the quantized() check above shows.
  EXPECT_EQ(alias->dtype, DType::float16);
}

// int8 weights must dequantise to the float32 weights within half a quantisation step per row.
TEST(ModelFile, Int8WeightsMatchFloat32WithinOneStepPerRow) {
  const fs::path dir = testing::shared_dir() / "tiny-en-model";
  // The same files are loaded twice, once per compute type, so the float32 copy serves as the
  // reference for the int8 one. Both models must stay alive while the loop holds references to
  // their weights.
  const auto q = ModelFile::load(dir, {ComputeType::int8});
  const auto f = ModelFile::load(dir, {ComputeType::float32});
  for (const char* name : {"decoder/embeddings/weight", "encoder/layer_1/ffn/linear_0/weight",
                           "decoder/layer_0/attention/linear_1/weight"}) {
    SCOPED_TRACE(name);
    const Weight& wq = q->weight(name);
    const Weight& wf = f->weight(name);
    ASSERT_TRUE(wq.quantized());
    ASSERT_FALSE(wf.quantized());
    // The loops below index the float32 values with the int8 weight's row and column counts, so a
    // mismatch has to stop the test here.
    ASSERT_EQ(wq.rows * wq.cols, wf.f.size());
    std::size_t worst = 0;
    double worst_error = 0;
    for (std::size_t r = 0; r < wq.rows; ++r) {
      float max_abs = 0;
      for (std::size_t c = 0; c < wq.cols; ++c) max_abs = std::max(max_abs, std::fabs(wf.f[r * wq.cols + c]));
      // The scale is a multiplier, stored value = weight * scale, chosen so that the row's largest
      // magnitude lands on 127. A row of zeros has no such magnitude and takes scale 1, which
      // avoids a division by zero.
      EXPECT_FLOAT_EQ(wq.scale[r], max_abs > 0 ? 127.0f / max_abs : 1.0f);
      for (std::size_t c = 0; c < wq.cols; ++c) {
        // Multiplying the difference by the scale expresses it in quantisation steps, so rows of
        // any magnitude share one limit. With a row maximum of 0.5 the scale is 254; a weight of
        // 0.1 becomes 25.4, is stored as 25 and is off by 0.4 of a step.
        const double error = std::fabs(wq.q[r * wq.cols + c] / wq.scale[r] - wf.f[r * wq.cols + c]) * wq.scale[r];
        if (error > worst_error) { worst_error = error; worst = r; }
      }
    }
    // Rounding to the nearest integer can miss by at most half a step; the small extra allows for
    // float arithmetic. Checking once after the loops avoids an expectation for each of the
    // embedding's 13 million or so elements.
    EXPECT_LE(worst_error, 0.5 + 1e-4) << "row " << worst;
  }
  // Convolutions stay float32 even under int8.
  EXPECT_FALSE(q->weight("encoder/conv1/weight").quantized());
  EXPECT_EQ(q->weight("encoder/conv1/weight").f.size(), 256u * 80u * 3u);
  // Going from four bytes to one would give a quarter, but the unconverted tensors and the per-row
  // scales take some of that back, so the test asks only for less than a third.
  EXPECT_LT(q->memory_bytes(), f->memory_bytes() / 3);
}

TEST(ModelFile, LoadsGeneratedModelsInFloat16AndFloat32) {
  // The stored width and the compute type are independent: both passes ask for float32 in memory,
  // and only the type written to disk changes.
  for (bool float16 : {true, false}) {
    SCOPED_TRACE(float16 ? "float16" : "float32");
    TempDir dir;
    WhisperModelShape shape;
    shape.float16 = float16;
    shape.encoder_layers = 3;
    shape.decoder_layers = 1;
    // The preprocessor file is optional and its absence must yield defaults, unlike model.bin and
    // config.json, whose absence is an error in MissingFilesAreNotFound.
    shape.write_preprocessor_config = false;
    testing::write_whisper_model(dir.path(), shape);
    const auto model = ModelFile::load(dir.path(), {ComputeType::float32});
    EXPECT_EQ(model->dims().d_model, 64u);
    EXPECT_EQ(model->dims().encoder_layers, 3u);
    EXPECT_EQ(model->dims().decoder_layers, 1u);
    EXPECT_EQ(model->preprocessor().feature_size, 80);  // defaults without the file
    EXPECT_EQ(model->config().alignment_heads, (std::vector<std::pair<int, int>>{{0, 0}}));
    // Stored sinusoids: position 3, column 0 is sin(3), column 32 is cos(3).
    const Tensor& positions = model->tensor("encoder/position_encodings/encodings");
    ASSERT_EQ(positions.shape, (std::vector<std::size_t>{1500, 64}));
    // A half has 11 significant bits, so a value near cos(3) = -0.99 can be off by about 0.00024
    // after rounding; the float32 limit would reject that.
    const double tolerance = float16 ? 1e-3 : 1e-6;
    EXPECT_NEAR(positions.data[3 * 64 + 0], std::sin(3.0), tolerance);
    EXPECT_NEAR(positions.data[3 * 64 + 32], std::cos(3.0), tolerance);
    // Key biases are stored as zeros.
    const Tensor& qkv_bias = model->tensor("encoder/layer_2/self_attention/linear_0/bias");
    // One bias vector covers queries, keys and values in turn, 64 entries each at this width, so
    // the keys are the middle third, 64 to 127.
    for (std::size_t i = 64; i < 128; ++i) ASSERT_EQ(qkv_bias.data[i], 0.0f);
  }
}

// The files the hub ships for large-v3 and its turbo, as the loader reads them.
TEST(ModelFile, LoadsTheLargeV3Layout) {
  TempDir dir;
  testing::write_whisper_model(dir.path(), WhisperModelShape::large_v3_test());
  EXPECT_TRUE(fs::exists(dir / "vocabulary.json"));
  EXPECT_FALSE(fs::exists(dir / "vocabulary.txt"));
  const auto model = ModelFile::load(dir.path());
  const ModelDims& d = model->dims();
  EXPECT_EQ(d.n_mels, 128u);
  EXPECT_EQ(d.vocab_size, 51866u);
  EXPECT_EQ(d.encoder_layers, 2u);
  EXPECT_EQ(d.decoder_layers, 1u);
  EXPECT_EQ(model->preprocessor().feature_size, 128);
  // The first convolution's shape is model width, mel bins, kernel size, so the 128 mel bins must
  // show up here as well as in the dimensions.
  EXPECT_EQ(model->weight("encoder/conv1/weight").shape, (std::vector<std::size_t>{64, 128, 3}));
  const ModelConfig& c = model->config();
  ASSERT_EQ(c.lang_ids.size(), 100u);
  EXPECT_EQ(c.lang_ids.front(), 50259);
  EXPECT_EQ(c.lang_ids.back(), 50358);  // <|yue|>
  // <|nospeech|> (50363) and the tasks are suppressed; nothing at the old <|nocaptions|> id is.
  EXPECT_NE(std::find(c.suppress_ids.begin(), c.suppress_ids.end(), 50363), c.suppress_ids.end());
  EXPECT_EQ(std::find(c.suppress_ids.begin(), c.suppress_ids.end(), 50358), c.suppress_ids.end());
  EXPECT_EQ(c.alignment_heads, (std::vector<std::pair<int, int>>{{0, 0}}));
  const Weight& projection = model->weight("decoder/projection/weight");
  EXPECT_EQ(projection.rows, 51866u);
  EXPECT_EQ(projection.q.data(), model->weight("decoder/embeddings/weight").q.data());
}

// What loading holds in memory and needs free, against the published shapes: the int8 weights are about a byte per
// parameter, and the figure the loader refuses by is the weights and the working memory together.
TEST(ModelFile, MemoryNeededFollowsTheShape) {
  // Builds dimensions alone, so the full-size models can be sized without any file. The head width
  // is fixed at 64, which gives 512 / 64 = 8 heads for base and 1280 / 64 = 20 for the large
  // models.
  auto dims = [](std::size_t d, std::size_t encoder, std::size_t decoder, std::size_t mels, std::size_t vocab) {
    ModelDims m;
    m.d_model = d;
    m.heads = d / 64;
    m.head_dim = 64;
    m.n_mels = mels;
    m.encoder_layers = encoder;
    m.decoder_layers = decoder;
    m.vocab_size = vocab;
    m.audio_positions = 1500;
    m.text_positions = 448;
    return m;
  };
  // needed_gb_high: what the runtime is built to stay within (int8 weights, half-precision cross-attention keys and
  // values, the prompt's self-attention keys and values shared by the beams), so that a machine with that much
  // free is not refused a model it can run.
  struct Case { const char* name; ModelDims dims; double weights_gb_low, weights_gb_high, needed_gb_high; };
  // Keep the order: the comparison after the loop picks the last two cases by index. They differ
  // only in decoder depth, 4 layers against 32, so a difference in working memory there can come
  // only from the decoder.
  const Case cases[] = {
      {"base", dims(512, 6, 6, 80, 51865), 0.07, 0.09, 0.4},
      {"large-v3-turbo", dims(1280, 32, 4, 128, 51866), 0.80, 0.84, 1.2},
      {"large-v3", dims(1280, 32, 32, 128, 51866), 1.55, 1.60, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double weights = static_cast<double>(weight_bytes(c.dims)) / 1e9;
    EXPECT_GE(weights, c.weights_gb_low);
    EXPECT_LE(weights, c.weights_gb_high);
    // The factor is 3 and not 4 because some tensors stay float32 in an int8 model and each
    // quantised row adds a scale.
    EXPECT_GT(weight_bytes(c.dims, ComputeType::float32), 3 * weight_bytes(c.dims));
    EXPECT_EQ(memory_needed(c.dims), weight_bytes(c.dims) + working_bytes(c.dims));
    EXPECT_LE(static_cast<double>(memory_needed(c.dims)) / 1e9, c.needed_gb_high);
    // A float32 model keeps its cross-attention keys and values in float32.
    EXPECT_GT(working_bytes(c.dims, ComputeType::float32), working_bytes(c.dims));
  }
  // The deeper decoder keeps more keys and values per beam and window.
  EXPECT_GT(working_bytes(cases[2].dims), working_bytes(cases[1].dims));
  // A generated model's figure is its converted bytes and working memory.
  TempDir dir;
  testing::write_whisper_model(dir.path(), WhisperModelShape::large_v3_test());
  const auto model = ModelFile::load(dir.path());
  // Ties the estimate made from the dimensions alone to the bytes a loaded model really holds; a
  // new tensor or a changed conversion must be reflected in both.
  EXPECT_EQ(model->memory_bytes(), weight_bytes(model->dims()));
  // The units are decimal: 2'949'000'000 / 1e9 is 2.949, shown with one decimal as 2.9, where
  // binary units would give about 2.7. Figures in megabytes are shown without decimals.
  EXPECT_EQ(memory_text(2'949'000'000), "2.9 GB");
  EXPECT_EQ(memory_text(480'500'000), "480 MB");
}

TEST(ModelFile, RefusesAModelTooBigForTheMemoryAvailable) {
  TempDir dir;
  testing::write_whisper_model(dir.path(), WhisperModelShape::large_v3_test());
  const std::uint64_t needed = memory_needed(ModelFile::load(dir.path())->dims());
  struct Case { const char* name; std::uint64_t available; bool loads; };
  // The limit is inclusive: exactly the needed amount loads, and one byte less is refused. The
  // small machine case holds only while the generated model needs more than 50 MB.
  const Case cases[] = {
      {"a byte short", needed - 1, false},
      {"a small machine", 50'000'000, false},
      {"exactly enough", needed, true},
      {"plenty", needed * 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = "loaded";
    try {
      // The compute type is int8 because the needed figure above was worked out for it; float32
      // would need more and move the boundary. Only the memory error is caught, so another
      // exception escapes and fails the test.
      ModelFile::load(dir.path(), {.compute_type = ComputeType::int8, .available_memory = c.available});
    } catch (const NotEnoughMemoryError& e) {
      error = e.what();
    }
    if (c.loads) {
      EXPECT_EQ(error, "loaded");
    } else {
      EXPECT_EQ(error, "This speech model needs about " + memory_text(needed) + " of memory, and only " +
                           memory_text(c.available) + " is free. Close other programs, or choose a smaller model in "
                           "Settings.");
    }
  }
  // Without a figure the loader asks the system, which has room for a model this small.
  ASSERT_TRUE(available_memory().has_value());
  EXPECT_GT(*available_memory(), needed);
  EXPECT_NO_THROW(ModelFile::load(dir.path()));
}

TEST(ModelFile, UntiedProjectionIsItsOwnWeight) {
  TempDir dir;
  WhisperModelShape shape;
  shape.tie_projection = false;
  testing::write_whisper_model(dir.path(), shape);
  const auto model = ModelFile::load(dir.path());
  // The counterpart of the tied case in LoadsTheSharedTinyModel: a projection stored on its own
  // must not be replaced by the embedding's buffer.
  EXPECT_NE(model->weight("decoder/projection/weight").q.data(), model->weight("decoder/embeddings/weight").q.data());
}

TEST(ModelFile, RevisionTwoKeepsTheTanhActivation) {
  TempDir dir;
  WhisperModelShape shape;
  shape.spec_revision = 2;
  shape.activation = 1;
  testing::write_whisper_model(dir.path(), shape);
  // Revision 2 is older than the 3 of the shared model and must still load with its activation
  // code unchanged, whereas a newer revision, 4, is refused in EachFaultIsNamed.
  EXPECT_EQ(ModelFile::load(dir.path())->dims().activation, 1);
}

TEST(ModelFile, QuantizeRowFollowsTheRuntimeRule) {
  struct Case { const char* name; std::vector<float> row; float scale; std::vector<std::int8_t> q; };
  // For the second row the scale is 127 / 1 = 127, giving 63.5, -127 and 31.75, stored as 64, -127
  // and 32, so values are rounded and not cut off. For the third it is 127 / 2 = 63.5. The
  // magnitude sets the scale, so a negative extreme reaches -127 and never -128.
  const Case cases[] = {
      {"zeros keep scale 1", {0, 0, 0}, 1.0f, {0, 0, 0}},
      {"largest magnitude maps to 127", {0.5f, -1.0f, 0.25f}, 127.0f, {64, -127, 32}},
      {"negative extreme", {-2.0f, 1.0f}, 63.5f, {-127, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output must already have the row's length: quantize_row fills it in place and returns
    // the scale.
    std::vector<std::int8_t> q(c.row.size());
    EXPECT_FLOAT_EQ(quantize_row(c.row, q), c.scale);
    EXPECT_EQ(q, c.q);
  }
}

TEST(ModelFile, HalfConversions) {
  struct Case { float value; std::uint16_t bits; };
  // The values sit on the edges of the format. 65504 is the largest finite half, and 65520,
  // halfway to the next step, rounds to infinity. 2^-24 is the smallest subnormal, while 2^-26 is
  // less than half of it and becomes zero. 1 + 2^-11 lies midway between 1 and the next half, so
  // the even neighbour, 1, wins.
  const Case cases[] = {{0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3C00}, {-2.0f, 0xC000}, {65504.0f, 0x7BFF},
                        {65520.0f, 0x7C00}, {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -26), 0x0000},
                        {1.0f + std::ldexp(1.0f, -11), 0x3C00} /* tie to even */, {0.1f, 0x2E66}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(float_to_half(c.value), c.bits);
    // The model generator has its own conversion; holding it to the same table keeps generated
    // float16 files consistent with what the program's converter would produce.
    EXPECT_EQ(testing::to_half_bits(c.value), c.bits);
  }
  // NaN compares unequal to everything, itself included, so it needs isnan and not an equality
  // check.
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  EXPECT_EQ(half_to_float(0x3555), 0.333251953125f);
  // Each finite half is exactly representable as a float, so the round trip must return the same
  // bits. The loop stops before 0x7C00, infinity, and takes every seventh pattern, subnormals
  // included.
  for (std::uint32_t bits = 0; bits < 0x7C00; bits += 7) ASSERT_EQ(float_to_half(half_to_float(bits)), bits);
}

// Damaged or foreign files fail with the file named and the fault said, never a crash.
class DamagedModel : public ::testing::Test {
 protected:
  // Runs once for the suite, so the model is generated a single time. Tests must treat this
  // directory as read-only, since later tests copy from it.
  static void SetUpTestSuite() {
    _pristine = new TempDir("qvlf-model");
    testing::write_whisper_model(_pristine->path());
  }
  static void TearDownTestSuite() { delete _pristine; }

  // A copy of the good model whose files the test then damages.
  fs::path copy() {
    // copy_file refuses to overwrite an existing file, so call this at most once per test; the
    // fixture's own directory is new for each one.
    for (const auto& entry : fs::directory_iterator(_pristine->path()))
      fs::copy_file(entry.path(), _dir.path() / entry.path().filename());
    return _dir.path();
  }
  // Reads from the test's copy, so copy() has to run first.
  std::string bin() { return testing::read_file(_dir / "model.bin"); }

  static TempDir* _pristine;
  TempDir _dir;
};
TempDir* DamagedModel::_pristine = nullptr;

TEST_F(DamagedModel, TruncatedAnywhere) {
  const fs::path dir = copy();
  const std::string whole = bin();
  // The cuts fall in different parts of the file: nothing at all, inside the four-byte version,
  // inside the model kind's name, shortly after the revision, and inside a variable's shape, where
  // + 2 keeps the rank byte and one byte of the first dimension. The last ones lose half the file,
  // ten bytes and a single byte.
  const std::size_t cuts[] = {0, 3, 10, 25, after_name(whole, "decoder/layer_0/ffn/linear_1/weight") + 2,
                              whole.size() / 2, whole.size() - 10, whole.size() - 1};
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    testing::write_file(dir / "model.bin", whole.substr(0, cut));
    const std::string error = format_error(dir);
    EXPECT_NE(error.find((dir / "model.bin").string() + ": "), std::string::npos) << error;
    // An empty file has its own wording, while a file of three bytes already counts as truncated.
    EXPECT_NE(error.find(cut == 0 ? "the format version" : "truncated"), std::string::npos) << error;
  }
}

// The fixed offsets used below follow from the header: the version starts at byte 0, low byte
// first; a two-byte string length is at 4; the model kind takes bytes 6 to 16 and its terminating
// zero byte 17; the revision starts at 18. The replacement name has the same 11 letters, so
// nothing after it moves.
TEST_F(DamagedModel, EachFaultIsNamed) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;  // on model.bin
    const char* want;
  };
  // The bias holds 64 float16 values, 128 bytes. Code 3, int32, would need 256 and fails the size
  // check; code 2, int16, also needs 128, so it passes that check and reaches the one for float
  // types. For the head count, + 5 steps over the type code and the four-byte size to the low byte
  // of the value.
  const Case cases[] = {
      {"unknown type code", [](std::string& b) { b[type_code_offset(b, "encoder/conv2/bias")] = 9; },
       "\"encoder/conv2/bias\" has unknown type code 9"},
      {"type whose size disagrees", [](std::string& b) { b[type_code_offset(b, "encoder/conv2/bias")] = 3; },
       "\"encoder/conv2/bias\" claims 128 bytes, but shape [64] of int32 needs 256"},
      {"integer tensor where floats belong", [](std::string& b) { b[type_code_offset(b, "encoder/conv2/bias")] = 2; },
       "\"encoder/conv2/bias\" has type int16, expected a float type"},
      {"foreign model kind", [](std::string& b) { b.replace(6, 11, "WhisperSpex"); }, "holds a WhisperSpex model"},
      {"newer format", [](std::string& b) { b[0] = 7; }, "format version 7 is not one this program reads"},
      {"newer revision", [](std::string& b) { b[18] = 4; }, "Whisper revision 4 is newer"},
      {"head count that does not divide the width",
       [](std::string& b) { b[type_code_offset(b, "encoder/num_heads") + 5] = 3; },
       "\"encoder/num_heads\" is 3, which does not divide the width 64"},
      {"extra bytes at the end", [](std::string& b) { b += "junk"; }, "unexpected extra bytes"},
      {"empty string", [](std::string& b) { b[4] = 0; b[5] = 0; }, "empty string at byte 4"},
  };
  const fs::path dir = copy();
  const std::string whole = bin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the intact bytes, so faults do not add up and the offsets are
    // looked up in an undamaged layout.
    std::string damaged = whole;
    c.damage(damaged);
    testing::write_file(dir / "model.bin", damaged);
    const std::string error = format_error(dir);
    // Searching backwards from position 0 can match only at the very start, so this asks that the
    // message begin with the file's path.
    EXPECT_EQ(error.rfind((dir / "model.bin").string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
}

TEST_F(DamagedModel, MissingOrMisshapenVariables) {
  struct Case { const char* name; WhisperModelShape shape; const char* want; };
  // Both helpers leave the rest of the shape at its defaults, so each generated model has exactly
  // one thing wrong with it.
  auto omit = [](std::vector<std::string> names) { WhisperModelShape s; s.omit_variables = std::move(names); return s; };
  auto reshape = [](std::string name, std::vector<std::uint32_t> shape) {
    WhisperModelShape s;
    s.reshape_variables = {{std::move(name), std::move(shape)}};
    return s;
  };
  // A layer with a tensor missing must be reported, not dropped from the layer count, whether it
  // is the first or the last. The wrong-rank case uses 240 = 80 * 3, so the element count still
  // matches [64, 80, 3] and only the rank gives it away.
  const Case cases[] = {
      {"missing bias", omit({"decoder/layer_1/ffn/linear_0/bias"}),
       "variable \"decoder/layer_1/ffn/linear_0/bias\" is missing"},
      {"gap in the layers", omit({"encoder/layer_0/ffn/linear_1/weight"}),
       "variable \"encoder/layer_0/ffn/linear_1/weight\" is missing"},
      {"no embedding (and so no projection)", omit({"decoder/embeddings/weight"}),
       "variable \"decoder/embeddings/weight\" is missing"},
      {"no head count", omit({"decoder/num_heads"}), "variable \"decoder/num_heads\" is missing"},
      {"wrong shape", reshape("encoder/layer_1/ffn/linear_0/weight", {256, 32}),
       "\"encoder/layer_1/ffn/linear_0/weight\" has shape [256, 32], expected [256, 64]"},
      {"wrong rank", reshape("encoder/conv1/weight", {64, 240}), "\"encoder/conv1/weight\" has shape [64, 240]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::write_whisper_model(dir.path(), c.shape);
    const std::string error = format_error(dir.path());
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
}

TEST_F(DamagedModel, CompanionFiles) {
  struct Case { const char* name; const char* file; const char* content; const char* want; };
  // Where a value is out of range the rest is valid, so the message must single out the culprit:
  // 50259 lies within the 51865 tokens and 99999 does not. Several expected texts are only
  // fragments of the full message.
  const Case cases[] = {
      {"config not JSON", "config.json", "{\"lang_ids\": [", "config.json: is not valid JSON"},
      {"config not an object", "config.json", "[1, 2]", "config.json: is not a JSON object"},
      {"language id outside the vocabulary", "config.json", R"({"lang_ids": [50259, 99999]})",
       "config.json: lang_ids holds 99999, outside the model's 51865 tokens"},
      {"list of text", "config.json", R"({"suppress_ids": ["a"]})", "suppress_ids holds a value that is not a whole"},
      {"alignment head outside the decoder", "config.json", R"({"alignment_heads": [[5, 0]]})",
       "alignment head [5, 0] is outside the decoder"},
      {"mel count disagrees", "preprocessor_config.json", R"({"feature_size": 128})",
       "feature_size 128 does not match the 80 mel bins"},
      {"negative hop", "preprocessor_config.json", R"({"hop_length": -160})", "hop_length is not a positive"},
  };
  const fs::path dir = copy();
  const std::string config = testing::read_file(dir / "config.json");
  const std::string pre = testing::read_file(dir / "preprocessor_config.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are restored before one is overwritten; the other way round would undo the
    // damage, and without the restore the previous case's fault could be reported instead.
    testing::write_file(dir / "config.json", config);
    testing::write_file(dir / "preprocessor_config.json", pre);
    testing::write_file(dir / c.file, c.content);
    const std::string error = format_error(dir);
    EXPECT_NE(error.find((dir / c.file).string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
  }
  // A config without alignment heads gets every head of the second half of the decoder.
  testing::write_file(dir / "config.json", "{}");
  // The last case leaves its bad hop length on disk, so the good preprocessor file must go back
  // before this load can succeed.
  testing::write_file(dir / "preprocessor_config.json", pre);
  // The generated decoder has two layers with one head each, so the second half is layer 1 and the
  // list is the single pair {1, 0}.
  EXPECT_EQ(ModelFile::load(dir)->config().alignment_heads, (std::vector<std::pair<int, int>>{{1, 0}}));
}

TEST_F(DamagedModel, MissingFilesAreNotFound) {
  for (const char* file : {"model.bin", "config.json"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    // Copies everything but the one file straight from the suite's model into a new directory, so
    // each pass lacks exactly one file.
    for (const auto& entry : fs::directory_iterator(_pristine->path()))
      if (entry.path().filename() != file) fs::copy_file(entry.path(), dir / entry.path().filename());
    try {
      ModelFile::load(dir.path());
      // Reached only if the load did not throw. A different exception type is not caught here and
      // fails the test too, so a missing file must raise NotFoundError and not FormatError.
      ADD_FAILURE() << "loaded";
    } catch (const NotFoundError& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qvlf::asr
