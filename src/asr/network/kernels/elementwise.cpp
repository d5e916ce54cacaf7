// Element-wise loops over rows: activations, normalisation, softmax, the logit scans, quantisation.
#include "asr/network/kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "asr/int8_rule.h"
#include "asr/network/kernels/vector_clones.h"

namespace qvlf::asr::kernels {

namespace {

// Cephes-style expf: 2^n * p(r) with r = x - n ln 2 split in two parts for accuracy. Branch-free so it vectorises.
inline float exp_inline(float x) {
  // The limits keep n within -126 to 127, so that the exponent built below stays that of a normal
  // float: 88 * 1.4427 + 0.5 floors to 127, -87.3365 * 1.4427 + 0.5 floors to -126. An input of
  // minus infinity therefore gives about 1.2e-38, not zero.
  x = std::min(88.0f, std::max(-87.3365447504f, x));
  const float n = std::floor(x * 1.44269504088896341f + 0.5f);
  // The two constants together make ln 2 (0.693359375 - 0.000212194). The first is 355/512, so its
  // product with n is exact and the subtraction loses nothing; the second then restores the
  // remaining digits.
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  // 2^n is written straight into the exponent field: n = 1 gives 128 << 23, the bits of 2.0f.
  const std::int32_t bits = (std::int32_t(n) + 127) << 23;
  return p * std::bit_cast<float>(bits);
}

// Rational approximation of erf on [-4, 4] (outside it erf is +-1 in float32), odd numerator over even denominator.
inline float erf_inline(float x) {
  // The numerator has the higher degree, so outside the fitted range the quotient would run away
  // from +-1.
  x = std::min(4.0f, std::max(-4.0f, x));
  const float x2 = x * x;
  float p = -2.72614225801306e-10f;
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 + -2.10102402082508e-06f;
  p = p * x2 + -5.69250639462346e-05f;
  p = p * x2 + -7.34990630326855e-04f;
  p = p * x2 + -2.95459980854025e-03f;
  p = p * x2 + -1.60960333262415e-02f;
  p = p * x;
  float q = -1.45660718464996e-05f;
  q = q * x2 + -2.13374055278905e-04f;
  q = q * x2 + -1.68282697438203e-03f;
  q = q * x2 + -7.37332916720468e-03f;
  q = q * x2 + -1.42647390514189e-02f;
  return p / q;
}

// x times the normal distribution function, which is 0.5 * (1 + erf(x / sqrt 2)); 0.7071 is 1 /
// sqrt 2.
inline float gelu_inline(float x) { return 0.5f * x * (1.0f + erf_inline(x * 0.70710678118654752f)); }

inline float gelu_tanh_inline(float x) {
  // The tanh approximation of GELU; 0.79788 is sqrt(2 / pi).
  const float y = 0.79788456080286536f * (x + 0.044715f * x * x * x);
  const float t = 1.0f - 2.0f / (exp_inline(2.0f * y) + 1.0f);  // tanh(y), saturating cleanly at both ends
  return 0.5f * x * (1.0f + t);
}

// Max reductions over 16 independent lanes: the compiler will not vectorise a float max reduction by itself.
constexpr int LANES = 16;

// Each lane keeps the maximum of every sixteenth element, the lanes are then merged, and the tail
// is folded in: n = 35 takes two blocks and three single elements. init is both the lower bound of
// the result and the answer for n = 0.
inline float max_of(const float* x, int n, float init, bool absolute) {
  float lanes[LANES];
  for (float& l : lanes) l = init;
  int j = 0;
  for (; j + LANES <= n; j += LANES)
    for (int l = 0; l < LANES; ++l) {
      const float v = absolute ? std::fabs(x[j + l]) : x[j + l];
      lanes[l] = lanes[l] > v ? lanes[l] : v;
    }
  float m = init;
  for (float l : lanes) m = m > l ? m : l;
  for (; j < n; ++j) {
    const float v = absolute ? std::fabs(x[j]) : x[j];
    m = m > v ? m : v;
  }
  return m;
}

QVLF_VECTOR_CLONES
void dequantize_row(const std::int32_t* acc, int n, float row_inv, const float* col_inv, const float* bias,
                    Activation activation, float* y) {
  if (bias) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = float(acc[j]) * row_inv * col_inv[j] + bias[j];
  } else {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = float(acc[j]) * row_inv * col_inv[j];
  }
  if (activation == Activation::gelu) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = gelu_inline(y[j]);
  } else if (activation == Activation::gelu_tanh) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = gelu_tanh_inline(y[j]);
  }
}

// The same bias and activation steps for rows that are already float, updated in place.
QVLF_VECTOR_CLONES
void bias_activation_row(float* y, int n, const float* bias, Activation activation) {
  if (bias) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] += bias[j];
  }
  if (activation == Activation::gelu) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = gelu_inline(y[j]);
  } else if (activation == Activation::gelu_tanh) {
#pragma omp simd
    for (int j = 0; j < n; ++j) y[j] = gelu_tanh_inline(y[j]);
  }
}

// Mean and variance come from a single pass, as E[x^2] - mean^2: the row {1, 3} has sums 4 and 10,
// so mean 2 and variance 5 - 4 = 1. x is fully summed before y is written, so y may be x itself.
QVLF_VECTOR_CLONES
void layer_norm_row(const float* x, int n, const float* gamma, const float* beta, float eps, float* y) {
  float sum = 0.0f, sum_sq = 0.0f;
#pragma omp simd reduction(+ : sum, sum_sq)
  for (int j = 0; j < n; ++j) {
    sum += x[j];
    sum_sq += x[j] * x[j];
  }
  const float mean = sum / float(n);
  // On a nearly constant row rounding can take the difference slightly below zero; without the
  // clamp the square root could be NaN.
  const float var = std::max(0.0f, sum_sq / float(n) - mean * mean);
  const float inv = 1.0f / std::sqrt(var + eps);
#pragma omp simd
  for (int j = 0; j < n; ++j) y[j] = (x[j] - mean) * inv * gamma[j] + beta[j];
}

// Reads x[0] to start the maximum, so n must be at least 1.
QVLF_VECTOR_CLONES
void softmax_row(float* x, int n) {
  const float mx = max_of(x, n, x[0], false);
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (int j = 0; j < n; ++j) {
    // With the maximum subtracted the largest exponent is 0, so nothing overflows and the sum is
    // at least about 1: {1000, 999} becomes {1, 0.368} and then {0.731, 0.269}.
    x[j] = exp_inline(x[j] - mx);
    sum += x[j];
  }
  const float inv = 1.0f / sum;
#pragma omp simd
  for (int j = 0; j < n; ++j) x[j] *= inv;
}

QVLF_VECTOR_CLONES
float max_value_impl(const float* x, int n) { return max_of(x, n, -std::numeric_limits<float>::infinity(), false); }

// One pass finds the top value, a second finds where it first occurs, so ties go to the lowest
// index.
QVLF_VECTOR_CLONES
int first_max_index_impl(const float* x, int n) {
  const float top = max_of(x, n, -std::numeric_limits<float>::infinity(), false);
  // Sixteen at a time, a vectorised test for a hit; the hit's place is then found one by one.
  int j = 0;
  // The break leaves j at the start of the block that hit: with the maximum at 37 of 64, the
  // blocks at 0 and 16 miss and the single steps start from 32.
  for (; j + LANES <= n; j += LANES) {
    bool hit = false;
    for (int l = 0; l < LANES; ++l) hit |= x[j + l] == top;
    if (hit) break;
  }
  for (; j < n; ++j)
    if (x[j] == top) return j;
  // Reached when nothing compares equal to top, as with n = 0; the caller can't tell this from a
  // hit at index 0.
  return 0;
}

// Sums the weights whose logit is not minus infinity, the mark of a ruled-out entry.
QVLF_VECTOR_CLONES
double sum_allowed_impl(const float* weights, const float* logits, int n) {
  constexpr float NEG_INF = -std::numeric_limits<float>::infinity();
  // Doubles keep small weights from being lost in a long sum. Adding 0.0 for an excluded entry
  // avoids a branch in the block loop.
  double lanes[LANES] = {};
  int j = 0;
  for (; j + LANES <= n; j += LANES)
    for (int l = 0; l < LANES; ++l) lanes[l] += logits[j + l] != NEG_INF ? double(weights[j + l]) : 0.0;
  double sum = 0;
  for (double l : lanes) sum += l;
  for (; j < n; ++j)
    if (logits[j] != NEG_INF) sum += weights[j];
  return sum;
}

QVLF_VECTOR_CLONES
void add_span(float* y, const float* x, std::size_t n) {
#pragma omp simd
  for (std::size_t j = 0; j < n; ++j) y[j] += x[j];
}

}  // namespace

// Rows lie k apart in both x and q, and each row gets its own scale. Widening i before the
// multiplication keeps large offsets from overflowing int.
void quantize_rows(const float* x, int m, int k, std::int8_t* q, float* scales) {
  for (int i = 0; i < m; ++i)
    scales[i] = quantize_row({x + std::size_t(i) * k, std::size_t(k)}, {q + std::size_t(i) * k, std::size_t(k)});
}

// Row scales arrive as they are and must not be zero, since each is inverted once here; column
// scales arrive already inverted.
void dequantize(const std::int32_t* acc, int m, int n, int ldacc, const float* row_scales,
                const float* col_inv_scales, const float* bias, Activation activation, float* y, int ldy) {
  for (int i = 0; i < m; ++i)
    dequantize_row(acc + std::size_t(i) * ldacc, n, 1.0f / row_scales[i], col_inv_scales, bias, activation,
                   y + std::size_t(i) * ldy);
}

void bias_activation(float* y, int m, int n, int ldy, const float* bias, Activation activation) {
  // Without bias or activation the rows would be rewritten unchanged, so they are not touched.
  if (!bias && activation == Activation::none) return;
  for (int i = 0; i < m; ++i) bias_activation_row(y + std::size_t(i) * ldy, n, bias, activation);
}

void layer_norm(const float* x, int m, int n, const float* gamma, const float* beta, float eps, float* y) {
  for (int i = 0; i < m; ++i) layer_norm_row(x + std::size_t(i) * n, n, gamma, beta, eps, y + std::size_t(i) * n);
}

void softmax(float* x, int n) { softmax_row(x, n); }

void add(float* y, const float* x, std::size_t n) { add_span(y, x, n); }

float max_value(const float* x, int n) { return max_value_impl(x, n); }
int first_max_index(const float* x, int n) { return first_max_index_impl(x, n); }
double sum_allowed(const float* weights, const float* logits, int n) { return sum_allowed_impl(weights, logits, n); }

float fast_exp(float x) { return exp_inline(x); }
float fast_erf(float x) { return erf_inline(x); }
float gelu(float x) { return gelu_inline(x); }
float gelu_tanh(float x) { return gelu_tanh_inline(x); }
}  // namespace qvlf::asr::kernels
