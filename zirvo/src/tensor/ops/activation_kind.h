#pragma once
// The kinds of element-wise non-linearity a model file attaches to a layer. The formulas and
// the functions that apply them are in activations.h; the stored parameter records name the
// kinds without needing those.

#include <cstdint>

namespace zirvo::tensor::ops::activations {

// The position is also the kind's index in model files.
enum class Activation : uint8_t {
  ReLU = 0,
  LeakyReLU = 1,
  GELU = 2,
  Sigmoid = 3,
  SiLU = 4,
  Tanh = 5,
  Linear = 6
};

}  // namespace zirvo::tensor::ops::activations
