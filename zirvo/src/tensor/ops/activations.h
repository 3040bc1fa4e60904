#pragma once
// The element-wise non-linearities that model files attach to layers, with their exact
// single-precision formulas (operations in the order written):
//
//   ReLU       x when x > 0, else +0 (NaN and -0 give +0)
//   LeakyReLU  x when x > 0, else x * 0.01
//   GELU       (erf(x * 0.70710677) + 1) * (x * 0.5)
//   Sigmoid    1 / (exp(-x) + 1)
//   SiLU       (1 / (exp(-x) + 1)) * x
//   Tanh       (e - g) / (e + g), e = exp(x), g = exp(-x); +1 or -1 where exp overflows
//   Linear     x
//
// exp is the C library's expf and erf its erff.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "zirvo/src/tensor/ops/activation_kind.h"

namespace zirvo::tensor::ops::activations {

// The variant name shown in messages ("ReLU", "LeakyReLU", ...).
std::string_view activation_name(Activation kind) noexcept;

// The kind stored at `index` in a model file, or nothing for an unknown index.
std::optional<Activation> activation_from_index(uint64_t index) noexcept;

// One value.
float relu_value(float x) noexcept;
float leaky_relu_value(float x) noexcept;
float gelu_value(float x) noexcept;
float sigmoid_value(float x) noexcept;
float silu_value(float x) noexcept;
float tanh_value(float x) noexcept;

// In place over a run of values, in order.
void relu_values(std::span<float> values) noexcept;
void leaky_relu_values(std::span<float> values) noexcept;
void gelu_values(std::span<float> values) noexcept;
void sigmoid_values(std::span<float> values) noexcept;
void silu_values(std::span<float> values) noexcept;
void tanh_values(std::span<float> values) noexcept;
void apply_values(std::span<float> values, Activation kind) noexcept;

}  // namespace zirvo::tensor::ops::activations
