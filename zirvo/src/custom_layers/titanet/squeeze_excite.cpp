/*
 * Scales each channel of a [B, C, T] signal by a gate computed from that channel's time average
 * and the averages of the others. The averages pass through fc1, ReLU, fc2 and Sigmoid, each stage
 * taking over the tensor of the one before, while the input stays alive until the gate multiplies
 * it. The constructor only derives the widths, so check_shapes is the step that compares them with
 * the stored weights and should come before forward.
 */
#include "zirvo/src/custom_layers/titanet/squeeze_excite.h"

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::custom_layers::titanet::squeeze_excite {

using layers::ShapeProblem;
using layers::linear::Linear;
using tensor::Tensor;

namespace {

using tensor::optional_ptr;

// Integer division rounds down: 1024 channels with reduction 8 give a hidden width of 128. A
// reduction larger than the channel count gives 0, which check_shapes reports.
uint64_t reduced(uint64_t channels, uint64_t reduction) noexcept {
  if (reduction == 0) fatal("attempt to divide by zero");
  return channels / reduction;
}

ShapeProblem check_linear(const char* what, const Linear& layer) {
  if (auto p = layers::check_matrix(what, layer.weight, layer.in_features, layer.out_features)) {
    return p;
  }
  // The bias is optional, so a null pointer passes; one that is present needs a value per output.
  if (layer.bias != nullptr)
    return layers::check_per_channel(what, *layer.bias, layer.out_features);
  return std::nullopt;
}

}  // namespace

SqueezeExcite::SqueezeExcite(const layers::linear::LinearParams& fc1_params,
                             const layers::linear::LinearParams& fc2_params, uint64_t c,
                             uint64_t reduction) noexcept
    : fc1{fc1_params.weight, c, reduced(c, reduction), optional_ptr(fc1_params.bias)},
      fc2{fc2_params.weight, reduced(c, reduction), c, optional_ptr(fc2_params.bias)}, channels(c) {
}

ShapeProblem SqueezeExcite::check_shapes() const {
  // Tested before the weights so that a reduction exceeding the channel count gets its own reason
  // instead of a matrix shape mismatch.
  if (fc1.out_features == 0) return layers::shape_problem("squeeze-excite", "no hidden width");
  if (auto p = check_linear("squeeze-excite fc1", fc1)) return p;
  return check_linear("squeeze-excite fc2", fc2);
}

Tensor SqueezeExcite::forward(arena::ArenaSet& arenas, Tensor y) const noexcept {
  tensor::check_rank(y.rank);
  // The extents below are read from slots 1 to 3, which describe the whole tensor only at rank 3.
  if (y.rank != 3) fatal_index(2, y.rank);
  const uint64_t b_count = y.shape[1], c = y.shape[2], t_count = y.shape[3];
  check(c == channels, "squeeze-excite input has the wrong channel count");
  // Rows are addressed by flat offsets without a check each, so this one bound has to cover both
  // passes over y.
  tensor::ops::detail::check_range_end(b_count * c * t_count, y.len);

  // Mean over time per channel, summed in time order from 0.
  Tensor m = arenas.stack.alloc({b_count, 1, c});
  const float frames = static_cast<float>(t_count);
  for (uint64_t b = 0; b < b_count; ++b) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      const float* row = y.data + (b * c + ch) * t_count;
      float sum = 0.0f;
      for (uint64_t t = 0; t < t_count; ++t) sum += row[t];
      m.data[b * c + ch] = sum / frames;
    }
  }
  Tensor hidden = fc1.forward(arenas, std::move(m));
  tensor::ops::activations::relu(hidden);
  Tensor gate = fc2.forward(arenas, std::move(hidden));
  tensor::ops::activations::sigmoid(gate);
  // The gate is indexed flat as b * c + ch below, so it must hold one value for every channel of
  // every batch entry.
  tensor::ops::detail::check_range_end(b_count * c, gate.len);

  // The gate is applied while copying into the result: one pass over [B, C, T].
  Tensor z = arenas.heap.alloc_tensor({b_count, c, t_count});
  for (uint64_t b = 0; b < b_count; ++b) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      // With C = 1024 and T = 100, channel 2 of batch entry 1 takes gate value 1026 and scales the
      // 100 values from offset 102600.
      const float s = gate.data[b * c + ch];
      const uint64_t start = (b * c + ch) * t_count;
      for (uint64_t t = 0; t < t_count; ++t) z.data[start + t] = y.data[start + t] * s;
    }
  }
  // The unscaled input is needed up to the last multiplication, so it cannot be released right
  // after the averaging.
  y.release();
  gate.release();
  return z;
}

}  // namespace zirvo::custom_layers::titanet::squeeze_excite
