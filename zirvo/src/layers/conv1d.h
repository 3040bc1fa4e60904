#pragma once
// The 1-D convolution layer over [C, L] or [N, C, L] signals: a column matrix (im2col) in the
// stack arena times the weight matrix, per sample, and per channel group when grouped.

#include <cstdint>
#include <optional>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::conv1d {

struct Conv1d {
  // Left operand of the product: its first two used dimensions are [O, (C / groups) k].
  const tensor::Tensor& weight;
  uint64_t in_channels;   // not read by the forward pass
  uint64_t out_channels;  // O
  uint64_t groups;        // read only when mode is not 0
  uint64_t padding;
  uint64_t dilation;
  uint64_t stride;
  uint64_t kernel_size;
  const tensor::Tensor* bias = nullptr;  // one value per output channel, read as contiguous
                                         // data; a short bias covers the first rows only
  uint8_t mode = 0;  // 0: one product over all channels; otherwise per channel group

  // The first inconsistency between the settings and the weight: zero stride or kernel, zero
  // groups or groups that do not divide the channels (grouped), a weight that is not the
  // [O, (C / groups) k] matrix.
  ShapeProblem check_shapes() const;

  // Output length for an input of length L, or nothing when the kernel does not fit.
  std::optional<uint64_t> output_length(uint64_t length) const noexcept;

  // Rank 2 [C, L] gives [O, OL], rank 3 [N, C, L] gives [N, O, OL]; any other rank stops with
  // "Conv1D only works for 2D and 3D inputs", a zero stride with "attempt to divide by zero",
  // an input shorter than the dilated kernel with "Conv1D kernel does not fit the padded input".
  // The input is released.
  // `path`: where the products run (matmul.h); per-frame work keeps the default.
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor input,
                         tensor::ops::matmul::ProductPath path =
                             tensor::ops::matmul::ProductPath::RealTime) const noexcept;
};

// One sample [C, L] (released): a new heap tensor [O, OL].
tensor::Tensor conv1d_kernel(
    const Conv1d& layer, arena::ArenaSet& arenas, tensor::Tensor input, uint64_t out_length,
    tensor::ops::matmul::ProductPath path = tensor::ops::matmul::ProductPath::RealTime) noexcept;

// Column matrix [C k, OL] in the stack arena of [C, L] (released): element (c k + j, t) is
// input (c, t s + j d - p) inside 0 .. L - 1 and 0 in the padding.
tensor::Tensor im2col(arena::ArenaSet& arenas, tensor::Tensor input, uint64_t kernel_size,
                      uint64_t stride, uint64_t padding, uint64_t dilation,
                      uint64_t out_length) noexcept;

}  // namespace zirvo::layers::conv1d
