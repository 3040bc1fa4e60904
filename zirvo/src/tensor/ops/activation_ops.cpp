/*
 * Applies an activation to a tensor's elements in place. apply picks the named function for a
 * kind, and each of those instantiates activate with a matching pair: the one-value formula and
 * its loop over a span. The tensor's layout then decides which of the two runs.
 */
#include "zirvo/src/tensor/ops/activation_ops.h"

#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::tensor::ops::activations {

namespace {

// F and Run must compute the same function, or a tensor's results would depend on whether it is
// contiguous.
template <float (*F)(float) noexcept, void (*Run)(std::span<float>) noexcept>
void activate(Tensor& t) {
  check_rank(t.rank);
  if (t.is_contiguous()) {
    Run(std::span<float>(t.data, t.len));
    return;
  }
  // Each position is read and written back before the walk moves on, so strides that map two
  // positions to one element would apply F to it twice.
  for (detail::Walk walk(t); !walk.done(); walk.next()) {
    check_index(walk.offset(), t.len);
    float& v = t.data[walk.offset()];
    v = F(v);
  }
}

}  // namespace

void relu(Tensor& t) noexcept { activate<relu_value, relu_values>(t); }
void leaky_relu(Tensor& t) noexcept { activate<leaky_relu_value, leaky_relu_values>(t); }
void gelu(Tensor& t) noexcept { activate<gelu_value, gelu_values>(t); }
void sigmoid(Tensor& t) noexcept { activate<sigmoid_value, sigmoid_values>(t); }
void silu(Tensor& t) noexcept { activate<silu_value, silu_values>(t); }
void tanh(Tensor& t) noexcept { activate<tanh_value, tanh_values>(t); }

void apply(Tensor& t, Activation kind) noexcept {
  switch (kind) {
    case Activation::ReLU: relu(t); break;
    case Activation::LeakyReLU: leaky_relu(t); break;
    case Activation::GELU: gelu(t); break;
    case Activation::Sigmoid: sigmoid(t); break;
    case Activation::SiLU: silu(t); break;
    case Activation::Tanh: tanh(t); break;
    case Activation::Linear: break;
  }
}

}  // namespace zirvo::tensor::ops::activations
