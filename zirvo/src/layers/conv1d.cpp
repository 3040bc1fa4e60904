/*
 * Computes a 1-D convolution by unrolling the signal into a column matrix and multiplying the
 * weight by it. Conv1d::forward settles the output length, then hands one [C, L] sample at a time
 * to conv1d_kernel, which runs im2col, the matrix product and the bias in that order. Batch
 * samples and channel groups are borrowed views into the input, so the input is released only
 * after the last of them has been read. Column matrices and group products sit in the stack arena,
 * results in the heap arena. forward does not call check_shapes, so a caller that wants a
 * described problem instead of a stop asks for it first.
 */
#include "zirvo/src/layers/conv1d.h"

#include <cinttypes>
#include <cstring>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/layers/conv2d.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/ops/view.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::layers::conv1d {

using tensor::Tensor;
namespace shape = tensor::shape;
namespace strides = tensor::strides;

namespace {

Tensor contiguous_view(float* data, uint64_t count, uint64_t rows, uint64_t columns) {
  const shape::Shape s = shape::Shape::place({rows, columns});
  return Tensor::borrowed(data, count, 2, s, strides::Strides::contiguous(s));
}

// Rows [first, end) of a weight of any rank 2..4: the first used dimension is cut, the others
// are kept whole.
Tensor weight_rows(const Tensor& weight, uint64_t first, uint64_t end) {
  // The rank becomes the length of the span over the four-entry array, so it is checked before the
  // span is built.
  tensor::check_rank(weight.rank);
  tensor::ops::view::Range ranges[4];
  ranges[0] = {static_cast<int64_t>(first), static_cast<int64_t>(end)};
  const std::span<const tensor::ops::view::Range> used(ranges, weight.rank);
  return tensor::ops::view::slice_view(weight, used);
}

}  // namespace

ShapeProblem Conv1d::check_shapes() const {
  if (stride == 0) return shape_problem("Conv1D", "zero stride");
  if (kernel_size == 0) return shape_problem("Conv1D", "zero kernel size");
  uint64_t per_group = in_channels;
  if (mode != 0) {
    // Zero groups is answered before the remainders below, which would divide by it.
    if (groups == 0) return shape_problem("Conv1D", "zero groups");
    if (in_channels % groups != 0 || out_channels % groups != 0) {
      return shape_problem("Conv1D", std::to_string(groups) + " groups do not divide " +
                                         std::to_string(in_channels) + " input and " +
                                         std::to_string(out_channels) + " output channels");
    }
    per_group = in_channels / groups;
  }
  // Values in one weight row: 8 input channels in 2 groups with a kernel of 3 give 4 * 3 = 12. The
  // checked product turns an overflow into a reported problem instead of a wrapped, small count.
  const auto inner = checked_mul(per_group, kernel_size);
  if (!inner) return shape_problem("Conv1D", "kernel too large");
  return check_matrix("Conv1D weight", weight, out_channels, *inner);
}

std::optional<uint64_t> Conv1d::output_length(uint64_t length) const noexcept {
  return conv_output_length(length, kernel_size, stride, padding, dilation);
}

Tensor Conv1d::forward(arena::ArenaSet& arenas, Tensor input,
                       tensor::ops::matmul::ProductPath path) const noexcept {
  if (input.rank != 2 && input.rank != 3) fatal("Conv1D only works for 2D and 3D inputs");
  if (stride == 0) fatal("attempt to divide by zero");
  // Shapes fill the last of four slots, so slot 3 is L for rank 2 and rank 3 alike.
  const auto ol_found = output_length(input.shape[3]);
  if (!ol_found) fatal("Conv1D kernel does not fit the padded input");
  const uint64_t ol = *ol_found;
  if (input.rank == 2) return conv1d_kernel(*this, arenas, std::move(input), ol, path);

  const uint64_t n = input.shape[1], c = input.shape[2], l = input.shape[3];
  const uint64_t o = out_channels;
  if (n == 1) {
    const conv2d::SampleSpan s = conv2d::sample_span(input, 0);
    // A batch of one needs no second tensor: the kernel's own heap result is given a leading
    // extent of 1 and returned, which saves the copy made by the loop below. Sample 0 starts at
    // offset 0, so the view begins at input.data.
    Tensor result =
        conv1d_kernel(*this, arenas, contiguous_view(input.data, s.count, c, l), ol, path);
    result.rank = 3;
    result.shape = shape::Shape::place({1, o, ol});
    result.strides = strides::Strides::contiguous(result.shape);
    input.release();
    return result;
  }
  Tensor out = arenas.heap.alloc_tensor({n, o, ol});
  const uint64_t per_sample = mul_or_stop(o, ol);
  // Each pass builds a heap result for one sample, and store_sample copies it to b * per_sample in
  // the batch result and releases it.
  for (uint64_t b = 0; b < n; ++b) {
    const conv2d::SampleSpan s = conv2d::sample_span(input, b);
    conv2d::store_sample(
        out, b, per_sample,
        conv1d_kernel(*this, arenas, contiguous_view(input.data + s.start, s.count, c, l), ol,
                      path));
  }
  input.release();
  return out;
}

Tensor conv1d_kernel(const Conv1d& layer, arena::ArenaSet& arenas, Tensor input,
                     uint64_t out_length, tensor::ops::matmul::ProductPath path) noexcept {
  const uint64_t o = layer.out_channels;
  Tensor out = arenas.heap.alloc_tensor({o, out_length});
  tensor::check_rank(input.rank);
  if (input.rank < 2) fatal_index(1, input.rank);
  const auto dims = input.dims();
  const uint64_t c = dims[0], l = dims[1];
  if (layer.mode == 0) {
    Tensor columns = im2col(arenas, std::move(input), layer.kernel_size, layer.stride,
                            layer.padding, layer.dilation, out_length);
    tensor::ops::matmul::matmul(layer.weight, columns.view(), out, path);
    columns.release();
  } else {
    const uint64_t g_count = layer.groups;
    if (g_count == 0) fatal("attempt to divide by zero");
    // Group g reads input rows g * cg onwards and writes output rows g * og onwards. With 6 input
    // channels, 4 output channels and 2 groups, cg is 3 and og is 2, so group 1 reads rows 3 to 5
    // and writes rows 2 and 3.
    const uint64_t cg = c / g_count, og = o / g_count;
    const uint64_t group_size = mul_or_stop(cg, l);
    for (uint64_t g = 0; g < g_count; ++g) {
      tensor::ops::detail::check_range_end((g + 1) * group_size, input.len);
      Tensor columns =
          im2col(arenas, contiguous_view(input.data + g * group_size, group_size, cg, l),
                 layer.kernel_size, layer.stride, layer.padding, layer.dilation, out_length);
      const Tensor rows = weight_rows(layer.weight, g * og, (g + 1) * og);
      // The group's product is formed in the stack arena and then copied into its own rows of the
      // result, after both ends of the copy have been checked.
      Tensor product = arenas.stack.alloc_2d(og, out_length);
      tensor::ops::matmul::matmul(rows, columns.view(), product, path);
      const uint64_t n = og * out_length;
      tensor::ops::detail::check_range_end(g * n + n, out.len);
      tensor::ops::detail::check_range_end(n, product.len);
      if (n > 0) std::memcpy(out.data + g * n, product.data, n * 4);
      product.release();
      columns.release();
    }
    input.release();
  }
  if (layer.bias != nullptr) {
    const Tensor& b = *layer.bias;
    const uint64_t rows = o < b.len ? o : b.len;
    for (uint64_t r = 0; r < rows; ++r) {
      const float v = b.data[r];
      float* row = out.data + r * out_length;
      for (uint64_t t = 0; t < out_length; ++t) row[t] = v + row[t];
    }
  }
  return out;
}

Tensor im2col(arena::ArenaSet& arenas, Tensor input, uint64_t kernel_size, uint64_t stride,
              uint64_t padding, uint64_t dilation, uint64_t out_length) noexcept {
  tensor::check_rank(input.rank);
  if (input.rank < 2) fatal_index(1, input.rank);
  const auto dims = input.dims();
  const uint64_t c = dims[0], l = dims[1];
  Tensor columns = arenas.stack.alloc_2d(mul_or_stop(c, kernel_size), out_length);
  for (uint64_t t = 0; t < out_length; ++t) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      for (uint64_t j = 0; j < kernel_size; ++j) {
        const uint64_t pos = t * stride + j * dilation;  // position in the padded signal
        float v = 0.0f;
        // The first test keeps the unsigned subtraction from wrapping, the second cuts off the
        // right padding. With padding 2 and L = 5, positions 0 and 1 and positions from 7 up stay
        // zero, so no padded copy of the signal is made.
        if (pos >= padding && pos - padding < l) {
          const uint64_t at = ch * l + (pos - padding);
          check_index(at, input.len);
          v = input.data[at];
        }
        // Rows are ordered by channel, then tap. With 2 channels, a kernel of 3 and 4 output
        // steps, channel 1, tap 2, step 3 lands at (3 + 2) * 4 + 3 = 23, the last of 24 values.
        const uint64_t dst = (ch * kernel_size + j) * out_length + t;
        check_index(dst, columns.len);
        columns.data[dst] = v;
      }
    }
  }
  input.release();
  return columns;
}

}  // namespace zirvo::layers::conv1d
