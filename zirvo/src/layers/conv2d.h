#pragma once
// The 2-D convolution layer: standard, grouped and depthwise modes over [C, H, W] or
// [N, C, H, W] inputs.
//
// Standard and grouped convolution lower each sample to a column matrix (im2col) in the stack
// arena and multiply the weight matrix with it; depthwise convolution runs the direct kernels
// for 1x1 (unpadded), 1x3 and 3x3 kernels at dilation 1 and a per-channel column-matrix path
// for every other kernel. The output comes from the heap arena; every temporary is released
// before the call returns.

#include <array>
#include <cstdint>
#include <optional>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/kernels/conv_axes.h"
#include "zirvo/src/params/linear_params.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::conv2d {

enum class Conv2dMode : uint8_t { Standard = 0, Grouped = 1, Depthwise = 2 };

// How conv2d_kernel computes a sample, by the layer's mode and settings.
enum class Conv2dPath : uint8_t {
  Standard,   // one column matrix, one matrix product
  Grouped,    // one column matrix and product per group
  Direct1x1,  // depthwise direct kernels
  Direct1x3,
  Direct3x3,
  PerChannel,  // depthwise per-channel column matrices
};

// Whether a convolution adds its bias to its result, or leaves it to the caller's next pass over
// the result (the normalisation of a convolution block adds it there, value for value).
enum class BiasAdd : uint8_t { InConvolution, LeftToCaller };

struct Conv2d {
  // Rank 2: [O, C k_h k_w] standard, [O, (C / groups) k_h k_w] grouped, [O, k_h k_w]
  // depthwise. Element (oc, (c k_h + ky) k_w + kx) is the tap of input channel c (of the
  // group) at kernel row ky, column kx.
  const tensor::Tensor& weight;
  uint64_t in_channels;             // the forward pass takes C from the input
  uint64_t out_channels;            // O
  uint64_t groups;                  // grouped mode only
  std::array<uint64_t, 2> padding;  // (height, width)
  std::array<uint64_t, 2> dilation;
  std::array<uint64_t, 2> stride;
  std::array<uint64_t, 2> kernel_size;   // (k_h, k_w)
  const tensor::Tensor* bias = nullptr;  // read as flat data; a short bias covers the first
                                         // channels only; absent: no bias
  Conv2dMode mode = Conv2dMode::Standard;

  // Stops at once on settings that would leave output channels unwritten whatever the input: a
  // grouped layer whose output channels are not a multiple of its groups, and a depthwise layer
  // on the per-channel path whose output channels are not a positive multiple of its input
  // channels. Everything else is left to check_shapes and the forward pass.
  Conv2d(const tensor::Tensor& weight, uint64_t in_channels, uint64_t out_channels, uint64_t groups,
         std::array<uint64_t, 2> padding, std::array<uint64_t, 2> dilation,
         std::array<uint64_t, 2> stride, std::array<uint64_t, 2> kernel_size,
         const tensor::Tensor* bias = nullptr, Conv2dMode mode = Conv2dMode::Standard) noexcept;

  // The first inconsistency between the settings and the weight: zero strides or kernel
  // extents, an unknown mode, a weight that is not the [O, inner] matrix of the mode, groups
  // that do not divide the channels, a depthwise O that is not a positive multiple of C.
  ShapeProblem check_shapes() const;

  // Output size for an H x W input, or nothing when the kernel does not fit the padded input.
  std::optional<std::array<uint64_t, 2>> output_size(uint64_t height,
                                                     uint64_t width) const noexcept;

  // Rank 3 [C, H, W] gives [O, OH, OW], rank 4 [N, C, H, W] gives [N, O, OH, OW]; any other
  // rank stops with "Conv2D only works for 3D and 4D inputs". A zero stride stops with
  // "attempt to divide by zero" and an input smaller than the dilated kernel with
  // "Conv2D kernel does not fit the padded input". Each sample must be contiguous; a rank-4
  // input's sample stride is honoured and every sample's elements are checked to lie inside
  // the input. The input is released; the result is a contiguous heap tensor.
  // `path`: where the products run (matmul.h); per-frame work keeps the default.
  // `bias`: LeftToCaller skips the bias add, leaving the bare products.
  tensor::Tensor forward(
      arena::ArenaSet& arenas, tensor::Tensor input,
      tensor::ops::matmul::ProductPath path = tensor::ops::matmul::ProductPath::RealTime,
      BiasAdd bias = BiasAdd::InConvolution) const noexcept;
};

// The path conv2d_kernel takes for this layer: by mode, and in depthwise mode by kernel,
// padding and dilation (the first matching rule: 1x1 unpadded, 1x3, 3x3, each at dilation 1;
// otherwise per channel).
Conv2dPath conv2d_path(const Conv2d& layer) noexcept;

// One sample: rank-3 input [C, H, W] (released), output sizes from forward; result a rank-3
// heap tensor [O, OH, OW].
tensor::Tensor conv2d_kernel(
    const Conv2d& layer, arena::ArenaSet& arenas, tensor::Tensor input, uint64_t out_height,
    uint64_t out_width,
    tensor::ops::matmul::ProductPath product = tensor::ops::matmul::ProductPath::RealTime,
    BiasAdd bias = BiasAdd::InConvolution) noexcept;

// The per-axis settings (height, width), each role its own type (conv_axes.h).
using kernels::ConvDilation;
using kernels::ConvPadding;
using kernels::ConvStride;
using kernels::KernelExtent;
using kernels::OutputExtent;

// Where a convolution reads: kernel extents, strides, zero padding on each side, dilation, and
// the output plane it fills.
struct Conv2dGeometry {
  KernelExtent kernel;
  ConvStride stride;
  ConvPadding padding;
  ConvDilation dilation;
  OutputExtent output;
};

// The geometry of a layer for an output plane of out_height x out_width.
Conv2dGeometry geometry_of(const Conv2d& layer, uint64_t out_height, uint64_t out_width) noexcept;

// Column matrix [C k_h k_w, OH OW] in the stack arena of a rank-3 input (released): row
// (c k_h + ky) k_w + kx, column oy OW + ox holds the zero-padded input at channel c, row
// oy stride_h + ky dilation_h, column ox stride_w + kx dilation_w. Unit-stride unpadded 1x1
// kernels copy the input; 1x3 kernels at dilation 1 fill without the general index arithmetic.
// Every element read is checked to lie inside the (padded) input, in exact arithmetic: a
// geometry whose offsets would wrap stops with the index error.
tensor::Tensor im2col(arena::ArenaSet& arenas, tensor::Tensor input,
                      const Conv2dGeometry& geometry) noexcept;

// The general case of im2col; same arguments and result.
tensor::Tensor im2col_general(arena::ArenaSet& arenas, tensor::Tensor input,
                              const Conv2dGeometry& geometry) noexcept;

// Sample n of a batched input (along its first used dimension): where it starts, and how many
// elements it holds when read as contiguous data. Stops with the index error unless both the
// elements its own strides address and the contiguous run lie inside the input. Shared with
// the 1-D convolution.
struct SampleSpan {
  uint64_t start;
  uint64_t count;  // elements of the sample read as contiguous data
};
SampleSpan sample_span(const tensor::Tensor& input, uint64_t n) noexcept;

// Copies the result of sample n (which must hold exactly `per_sample` elements, else the
// slice-length stop) into its place in the contiguous batched output, then releases it. Shared
// with the 1-D convolution.
void store_sample(tensor::Tensor& out, uint64_t n, uint64_t per_sample,
                  tensor::Tensor result) noexcept;

}  // namespace zirvo::layers::conv2d
