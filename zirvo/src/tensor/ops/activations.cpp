/*
 * Holds the activation formulas and the loops that run them over a span. Each loop calls its
 * one-value function, so both forms give the same result for a value, and apply_values selects a
 * loop by kind. Nothing here keeps state.
 */
#include "zirvo/src/tensor/ops/activations.h"

#include <math.h>

namespace zirvo::tensor::ops::activations {

std::string_view activation_name(Activation kind) noexcept {
  switch (kind) {
    case Activation::ReLU: return "ReLU";
    case Activation::LeakyReLU: return "LeakyReLU";
    case Activation::GELU: return "GELU";
    case Activation::Sigmoid: return "Sigmoid";
    case Activation::SiLU: return "SiLU";
    case Activation::Tanh: return "Tanh";
    case Activation::Linear: return "Linear";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Linear";
}

// The bound relies on Linear being the last enumerator: 6 gives Linear and 7 gives nothing. A kind
// added after it would be refused until the bound moves.
std::optional<Activation> activation_from_index(uint64_t index) noexcept {
  if (index > static_cast<uint64_t>(Activation::Linear)) return std::nullopt;
  return static_cast<Activation>(index);
}

float relu_value(float x) noexcept { return x > 0.0f ? x : 0.0f; }

// NaN fails the comparison but stays NaN through the multiplication, unlike in relu_value.
float leaky_relu_value(float x) noexcept { return x > 0.0f ? x : x * 0.01f; }

// For large x erff reaches 1 and the result is x itself: x = 10 gives (1 + 1) * 5 = 10.
float gelu_value(float x) noexcept { return (erff(x * 0.70710677f) + 1.0f) * (x * 0.5f); }

// No guard is needed where expf overflows: for x = -100 it gives inf, and 1 / inf is 0.
float sigmoid_value(float x) noexcept { return 1.0f / (expf(-x) + 1.0f); }

float silu_value(float x) noexcept { return (1.0f / (expf(-x) + 1.0f)) * x; }

float tanh_value(float x) noexcept {
  const float e = expf(x);
  const float g = expf(-x);
  // Where exp overflows the quotient would be inf / inf; the function has reached its bound
  // long before (from |x| of about 9 on the formula gives exactly +1 or -1).
  if (isinf(e)) return 1.0f;
  // For x = -100, e is about 0 and g is inf, so the quotient would be -inf / inf, which is NaN. A
  // NaN x passes both tests and leaves the quotient as NaN.
  if (isinf(g)) return -1.0f;
  return (e - g) / (e + g);
}

void relu_values(std::span<float> values) noexcept {
  for (float& v : values) v = relu_value(v);
}
void leaky_relu_values(std::span<float> values) noexcept {
  for (float& v : values) v = leaky_relu_value(v);
}
void gelu_values(std::span<float> values) noexcept {
  for (float& v : values) v = gelu_value(v);
}
void sigmoid_values(std::span<float> values) noexcept {
  for (float& v : values) v = sigmoid_value(v);
}
void silu_values(std::span<float> values) noexcept {
  for (float& v : values) v = silu_value(v);
}
void tanh_values(std::span<float> values) noexcept {
  for (float& v : values) v = tanh_value(v);
}

void apply_values(std::span<float> values, Activation kind) noexcept {
  switch (kind) {
    case Activation::ReLU: relu_values(values); break;
    case Activation::LeakyReLU: leaky_relu_values(values); break;
    case Activation::GELU: gelu_values(values); break;
    case Activation::Sigmoid: sigmoid_values(values); break;
    case Activation::SiLU: silu_values(values); break;
    case Activation::Tanh: tanh_values(values); break;
    case Activation::Linear: break;
  }
}

}  // namespace zirvo::tensor::ops::activations
