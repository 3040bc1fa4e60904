/*
 * Computes 2-D convolutions in standard, grouped and depthwise modes. Conv2d::forward derives the
 * output extents and passes single [C, H, W] samples to conv2d_kernel, which picks a path from the
 * mode and kernel shape, fills a flat [O, plane] heap tensor, adds the bias and only then relabels
 * it to three dimensions. Standard and grouped paths multiply the weight by an im2col column
 * matrix, or by the input itself for a plain 1x1 kernel. Depthwise layers use direct kernels for a
 * few shapes and dot products per channel otherwise. Samples and groups are borrowed views, so
 * their input must stay alive until they have been read.
 */
#include "zirvo/src/layers/conv2d.h"

#include <cinttypes>
#include <cstring>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/layers/depthwise.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/ops/pad.h"
#include "zirvo/src/tensor/ops/view.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::layers::conv2d {

using tensor::Tensor;
namespace shape = tensor::shape;
namespace strides = tensor::strides;

namespace {

// A Borrowed row-major tensor of the given extents over `count` elements at `data`.
Tensor contiguous_view(float* data, uint64_t count, std::initializer_list<uint64_t> extents) {
  const shape::Shape s = shape::Shape::place(extents);
  return Tensor::borrowed(data, count, extents.size(), s, strides::Strides::contiguous(s));
}

// Relabels a heap result with new row-major extents, keeping its block.
void relabel(Tensor& t, std::initializer_list<uint64_t> extents) {
  // Rank, shape and strides change together because they describe one layout. The new extents must
  // multiply to the same element count, as when [O, plane] becomes [O, OH, OW], since no data is
  // moved.
  t.rank = extents.size();
  t.shape = shape::Shape::place(extents);
  t.strides = strides::Strides::contiguous(t.shape);
}

// Output length for one axis; a zero stride is the division by zero, a kernel the padded input
// cannot hold a stop of its own (the unsigned formula would wrap).
uint64_t axis_output(uint64_t length, uint64_t kernel, uint64_t stride, uint64_t padding,
                     uint64_t dilation) {
  if (stride == 0) fatal("attempt to divide by zero");
  const auto n = conv_output_length(length, kernel, stride, padding, dilation);
  if (!n) fatal("Conv2D kernel does not fit the padded input");
  return *n;
}

// An unpadded 1x1 kernel at unit stride and dilation: its column matrix is the input.
bool unit_pointwise(const Conv2dGeometry& g) {
  // Stride counts here, although the Direct1x1 choice in conv2d_path ignores it: at stride 2 the
  // columns would be a subset of the input and the input could not stand in for them.
  return g.kernel.h == 1 && g.kernel.w == 1 && g.dilation.h == 1 && g.dilation.w == 1 &&
         g.stride.h == 1 && g.stride.w == 1 && g.padding.h == 0 && g.padding.w == 0;
}

// The values of that column matrix, C x plane, after the checks that the input holds exactly
// them.
uint64_t pointwise_column_count(const Tensor& input, uint64_t plane) {
  tensor::check_rank(input.rank);
  if (input.rank == 0) fatal_index(0, 0);
  const uint64_t c = input.dims()[0];
  // The output plane has to match the input plane for the input to serve as the column matrix: 3
  // channels and a plane of 20 require exactly 60 elements, both by the shape and within the
  // stored length.
  const uint64_t n = mul_or_stop(c, plane);
  check_slice_lengths(input.element_count(), n);
  tensor::ops::detail::check_range_end(n, input.len);
  return n;
}

// The pair of paddings as pad() takes them.
tensor::ops::pad::Padding padding_of(uint64_t padding_h, uint64_t padding_w) {
  // The width pair goes first and the height pair second, the opposite of the parameter order.
  // Both sides of an axis get the same amount.
  return tensor::ops::pad::Padding{padding_w, padding_w, padding_h, padding_h};
}

}  // namespace

void store_sample(Tensor& out, uint64_t n, uint64_t per_sample, Tensor result) noexcept {
  // The element count proves that the result has the expected size, and the two range checks prove
  // that the raw copy stays inside both buffers. The result is consumed here, so a batch loop
  // holds one sample result at a time.
  check_slice_lengths(result.element_count(), per_sample);
  tensor::ops::detail::check_range_end((n + 1) * per_sample, out.len);
  tensor::ops::detail::check_range_end(per_sample, result.len);
  if (per_sample > 0) std::memcpy(out.data + n * per_sample, result.data, per_sample * 4);
  result.release();
}

SampleSpan sample_span(const Tensor& input, uint64_t n) noexcept {
  tensor::check_rank(input.rank);
  // Extents and strides fill the last slots, so the batch axis is slot 0 for rank 4 and slot 1 for
  // rank 3. That lets the 1-D and 2-D layers share this function.
  const uint64_t first = 4 - input.rank;
  // The arithmetic is signed and 128 bits wide because strides may be negative and the products
  // may exceed 64 bits.
  __int128 start = static_cast<__int128>(n) * input.strides[first];
  __int128 lo = 0, hi = 0;
  uint64_t count = 1;
  for (uint64_t k = first + 1; k < 4; ++k) {
    count = mul_or_stop(count, input.shape[k]);
    // An empty axis reaches nothing, and its extent minus one would wrap. The count is already
    // zero by then and stays so.
    if (input.shape[k] == 0) continue;
    const __int128 reach = static_cast<__int128>(input.shape[k] - 1) * input.strides[k];
    if (reach < 0) lo += reach;
    else hi += reach;
  }
  const __int128 len = input.len;
  if (count > 0) {
    // Two things must fit in the tensor: the offsets the strides can reach, and the block of count
    // elements from start that callers view as row-major. For a contiguous [2, 3, 5] input, sample
    // 1 starts at 15 and reaches 15 + 14 = 29, inside the 30 elements.
    if (start + lo < 0 || start + hi >= len) {
      fatal_index(static_cast<uint64_t>(start + hi), input.len);
    }
    if (start + count > len) fatal_index(static_cast<uint64_t>(start + count - 1), input.len);
  }
  // An empty sample reports start 0, so the caller's pointer stays at the beginning of the data.
  return SampleSpan{count > 0 ? static_cast<uint64_t>(start) : 0, count};
}

namespace {

// The channel counts that leave output channels without a value; `c` is the input's channel
// count (the record's at construction, the input's in the forward pass).
void refuse_unwritten_outputs(const Conv2d& layer, uint64_t c) {
  const uint64_t o = layer.out_channels;
  // Integer division would drop the remainder: 10 output channels in 4 groups give 2 rows per
  // group, so 8 rows are written and 2 are left without values. Zero groups is left to the stop in
  // grouped_sample.
  if (layer.mode == Conv2dMode::Grouped && layer.groups != 0 && o % layer.groups != 0) {
    fatal_format("Conv2D grouped layer: %" PRIu64 " output channels are not a multiple of %" PRIu64
                 " groups",
                 o, layer.groups);
  }
  // The same holds per input channel: 7 outputs over 3 inputs give a multiplier of 2 and fill 6
  // rows, and fewer outputs than inputs give a multiplier of 0. Only the PerChannel path is tested
  // here, and zero channels is left to the stop in that path.
  if (layer.mode == Conv2dMode::Depthwise && c != 0 && (o < c || o % c != 0) &&
      conv2d_path(layer) == Conv2dPath::PerChannel) {
    fatal_format("Conv2D depthwise layer: %" PRIu64
                 " output channels are not a positive multiple"
                 " of %" PRIu64 " input channels",
                 o, c);
  }
}

}  // namespace

Conv2d::Conv2d(const Tensor& weight, uint64_t in_channels, uint64_t out_channels, uint64_t groups,
               std::array<uint64_t, 2> padding, std::array<uint64_t, 2> dilation,
               std::array<uint64_t, 2> stride, std::array<uint64_t, 2> kernel_size,
               const Tensor* bias, Conv2dMode mode) noexcept
    : weight(weight), in_channels(in_channels), out_channels(out_channels), groups(groups),
      padding(padding), dilation(dilation), stride(stride), kernel_size(kernel_size), bias(bias),
      mode(mode) {
  // Runs once the members are set, because the test reads them through the layer. A bad channel
  // count therefore stops at construction, before there is any input.
  refuse_unwritten_outputs(*this, in_channels);
}

Conv2dPath conv2d_path(const Conv2d& layer) noexcept {
  switch (layer.mode) {
    case Conv2dMode::Standard: return Conv2dPath::Standard;
    case Conv2dMode::Grouped: return Conv2dPath::Grouped;
    default: break;
  }
  // Whatever is neither standard nor grouped is treated as depthwise here, so conv2d_kernel
  // rejects unknown mode values before it asks for the path.
  const auto& k = layer.kernel_size;
  const bool unit_dilation = layer.dilation[0] == 1 && layer.dilation[1] == 1;
  // Of the direct shapes, only 1x1 requires zero padding; 1x3 and 3x3 accept any padding. All
  // three need unit dilation, so a 3x3 kernel with dilation 2 goes to PerChannel. Stride plays no
  // part in the choice.
  if (k[0] == 1 && k[1] == 1 && layer.padding[0] == 0 && layer.padding[1] == 0 && unit_dilation) {
    return Conv2dPath::Direct1x1;
  }
  if (k[0] == 1 && k[1] == 3 && unit_dilation) return Conv2dPath::Direct1x3;
  if (k[0] == 3 && k[1] == 3 && unit_dilation) return Conv2dPath::Direct3x3;
  return Conv2dPath::PerChannel;
}

ShapeProblem Conv2d::check_shapes() const {
  if (stride[0] == 0 || stride[1] == 0) return shape_problem("Conv2D", "zero stride");
  if (kernel_size[0] == 0 || kernel_size[1] == 0) {
    return shape_problem("Conv2D", "zero kernel extent");
  }
  const auto taps = checked_mul(kernel_size[0], kernel_size[1]);
  if (!taps) return shape_problem("Conv2D", "kernel too large");
  const uint64_t c = in_channels, o = out_channels;
  // Holds the number of values in one weight row, which depends on the mode. For a 3x3 kernel with
  // 8 input channels it is 72 in standard mode, 36 with 2 groups and 9 in depthwise mode. It stays
  // empty when the product overflows, which is reported after the switch.
  std::optional<uint64_t> inner;
  switch (mode) {
    case Conv2dMode::Standard: inner = checked_mul(c, *taps); break;
    case Conv2dMode::Grouped:
      if (groups == 0) return shape_problem("Conv2D", "zero groups");
      if (c % groups != 0 || o % groups != 0) {
        return shape_problem("Conv2D", std::to_string(groups) + " groups do not divide " +
                                           std::to_string(c) + " input and " + std::to_string(o) +
                                           " output channels");
      }
      inner = checked_mul(c / groups, *taps);
      break;
    case Conv2dMode::Depthwise:
      if (c == 0 || o < c || o % c != 0) {
        return shape_problem("Conv2D", "depthwise output channels " + std::to_string(o) +
                                           " are not a positive multiple of " + std::to_string(c) +
                                           " input channels");
      }
      // The direct depthwise kernels receive the weight as a bare pointer and length without
      // strides, so a strided view would be read in the wrong order.
      if (!weight.is_contiguous()) {
        return shape_problem("Conv2D weight", "depthwise weights must be contiguous");
      }
      inner = taps;
      break;
    default:
      return shape_problem("Conv2D", "unknown mode " + std::to_string(static_cast<unsigned>(mode)));
  }
  if (!inner) return shape_problem("Conv2D", "kernel too large");
  if (weight.rank > 4) return shape_problem("Conv2D weight", "rank above 4");
  if (auto p = check_matrix("Conv2D weight", weight, o, *inner)) return p;
  if (bias != nullptr && bias->rank > 4) return shape_problem("Conv2D bias", "rank above 4");
  return std::nullopt;
}

std::optional<std::array<uint64_t, 2>> Conv2d::output_size(uint64_t height,
                                                           uint64_t width) const noexcept {
  const auto oh = conv_output_length(height, kernel_size[0], stride[0], padding[0], dilation[0]);
  const auto ow = conv_output_length(width, kernel_size[1], stride[1], padding[1], dilation[1]);
  if (!oh || !ow) return std::nullopt;
  return std::array<uint64_t, 2>{*oh, *ow};
}

Tensor Conv2d::forward(arena::ArenaSet& arenas, Tensor input, tensor::ops::matmul::ProductPath path,
                       BiasAdd bias) const noexcept {
  if (input.rank != 3 && input.rank != 4) fatal("Conv2D only works for 3D and 4D inputs");
  const uint64_t h = input.shape[2], w = input.shape[3];
  // Both strides are tested before either axis is computed. Otherwise a kernel too tall for the
  // input would be reported first, even when the width stride is zero.
  if (stride[0] == 0 || stride[1] == 0) fatal("attempt to divide by zero");
  const uint64_t oh = axis_output(h, kernel_size[0], stride[0], padding[0], dilation[0]);
  const uint64_t ow = axis_output(w, kernel_size[1], stride[1], padding[1], dilation[1]);
  if (input.rank == 3) return conv2d_kernel(*this, arenas, std::move(input), oh, ow, path, bias);

  const uint64_t n = input.shape[0], c = input.shape[1];
  const uint64_t o = out_channels;
  if (n == 1) {
    const SampleSpan s = sample_span(input, 0);
    Tensor result = conv2d_kernel(*this, arenas, contiguous_view(input.data, s.count, {c, h, w}),
                                  oh, ow, path, bias);
    // The single sample's heap result becomes the batch result by gaining a leading 1, which
    // avoids another allocation and a copy. The input is released after the kernel has finished
    // with the borrowed view.
    relabel(result, {1, o, oh, ow});
    input.release();
    return result;
  }
  Tensor out = arenas.heap.alloc_tensor({n, o, oh, ow});
  const uint64_t per_sample = mul_or_stop(mul_or_stop(o, oh), ow);
  // Every sample uses the same output extents, so result i always occupies per_sample values
  // starting at i * per_sample.
  for (uint64_t i = 0; i < n; ++i) {
    const SampleSpan s = sample_span(input, i);
    Tensor sample = contiguous_view(input.data + s.start, s.count, {c, h, w});
    store_sample(out, i, per_sample,
                 conv2d_kernel(*this, arenas, std::move(sample), oh, ow, path, bias));
  }
  input.release();
  return out;
}

namespace {

using kernels::MapExtent;
using tensor::ops::matmul::ProductPath;

// The input's [C, H, W] extents (a rank-3 tensor's shape sits in its last three slots).
MapExtent map_extent(const Tensor& input) {
  return MapExtent{.channels = input.shape[1], .height = input.shape[2], .width = input.shape[3]};
}

// Standard mode: one column matrix and one product. An unpadded 1x1 kernel at unit stride has
// the input as its column matrix (see im2col), which the product reads in place.
void standard_sample(const Conv2d& layer, arena::ArenaSet& arenas, Tensor input,
                     const Conv2dGeometry& g, Tensor& out, ProductPath product) {
  // The result is still the flat rank-2 [O, plane] tensor at this point, which puts the plane size
  // in the last slot.
  const uint64_t plane = out.shape[3];
  if (unit_pointwise(g)) {
    const uint64_t n = pointwise_column_count(input, plane);
    const uint64_t rows = input.dims()[0];
    // The product reads the input's memory directly, so the input may be released only after it
    // returns.
    tensor::ops::matmul::matmul(layer.weight, contiguous_view(input.data, n, {rows, plane}), out,
                                product);
    input.release();
    return;
  }
  Tensor columns = im2col(arenas, std::move(input), g);
  tensor::ops::matmul::matmul(layer.weight, columns.view(), out, product);
  columns.release();
}

// Grouped mode: a column matrix and a product per group, each product written straight into
// its group's rows of the (row-major) result; the in-place 1x1 case as in standard mode.
void grouped_sample(const Conv2d& layer, arena::ArenaSet& arenas, Tensor input,
                    const Conv2dGeometry& g, Tensor& out, ProductPath product) {
  const MapExtent in = map_extent(input);
  const uint64_t plane = out.shape[3];
  const uint64_t g_count = layer.groups;
  if (g_count == 0) fatal("attempt to divide by zero");
  const uint64_t cg = in.channels / g_count, og = layer.out_channels / g_count;
  const uint64_t group_plane = mul_or_stop(mul_or_stop(cg, in.height), in.width);
  const bool in_place = unit_pointwise(g);
  for (uint64_t group = 0; group < g_count; ++group) {
    // Groups are consecutive blocks of whole channels. With 6 channels of 4x5 in 3 groups, a block
    // is 2 * 20 = 40 values and group 2 starts at 80.
    const uint64_t start = group * group_plane;
    tensor::ops::detail::check_range_end(start + group_plane, input.len);
    Tensor group_input =
        contiguous_view(input.data + start, group_plane, {cg, in.height, in.width});
    // Holds either a borrowed view of the group's input or a stack arena matrix; the code after
    // the branch treats both alike. The borrowed case relies on the input being released after the
    // last group.
    Tensor columns;
    if (in_place) {
      const uint64_t n = pointwise_column_count(group_input, plane);
      columns = contiguous_view(group_input.data, n, {cg, plane});
    } else {
      columns = im2col(arenas, std::move(group_input), g);
    }
    const Tensor rows = tensor::ops::view::slice_view(
        layer.weight, {{static_cast<int64_t>(group * og), static_cast<int64_t>((group + 1) * og)},
                       {0, tensor::ops::view::kEnd}});
    // For 6 output channels, 3 groups and a plane of 20, group 2 starts at 2 * 2 * 20 = 80 and
    // ends at 120, the end of the result. The groups' ranges do not overlap, so no temporary
    // product is needed.
    const uint64_t dst = group * og * plane;
    tensor::ops::detail::check_range_end(dst + og * plane, out.len);
    Tensor group_out = contiguous_view(out.data + dst, og * plane, {og, plane});
    tensor::ops::matmul::matmul(rows, columns.view(), group_out, product);
    columns.release();
  }
  input.release();
}

// The depthwise kernels' record for one sample; the kernels check every extent against the
// spans.
DepthwiseArgs depthwise_args(const Conv2d& layer, const Tensor& input, const Conv2dGeometry& g,
                             Tensor& out) {
  return DepthwiseArgs{
      .input = {.data = input.data, .count = input.len},
      .weight = {.data = layer.weight.data, .count = layer.weight.len},
      .output = {.data = out.data, .count = out.len},
      .in = map_extent(input),
      .out = {.channels = layer.out_channels, .height = g.output.h, .width = g.output.w},
      .stride = g.stride,
      .padding = g.padding,
  };
}

// Depthwise mode on the direct kernels of the path's shape.
void direct_sample(const Conv2d& layer, Tensor input, const Conv2dGeometry& g, Tensor& out,
                   Conv2dPath path) {
  // The record holds raw pointers into the input, the weight and the result, so the input is
  // released only after the kernel returns.
  const DepthwiseArgs args = depthwise_args(layer, input, g, out);
  switch (path) {
    case Conv2dPath::Direct1x1: depthwise_1x1(args); break;
    case Conv2dPath::Direct1x3: depthwise_1x3(args); break;
    default: depthwise_3x3(args); break;
  }
  input.release();
}

// Depthwise mode for any other kernel: a column matrix per input channel, and per output
// channel of it (channel oc reads input channel oc / m) a dot product of its taps per value.
void per_channel_sample(const Conv2d& layer, arena::ArenaSet& arenas, Tensor input,
                        const Conv2dGeometry& g, Tensor& out) {
  const MapExtent in = map_extent(input);
  if (in.channels == 0) fatal("attempt to divide by zero");
  // Output channels per input channel. With 3 inputs and 6 outputs it is 2, and input channel 1
  // produces output channels 2 and 3.
  const uint64_t m = layer.out_channels / in.channels;
  const uint64_t plane = out.shape[3];
  const uint64_t in_plane = mul_or_stop(in.height, in.width);
  const uint64_t taps = mul_or_stop(g.kernel.h, g.kernel.w);
  for (uint64_t ca = 0; ca < in.channels; ++ca) {
    tensor::ops::detail::check_range_end((ca + 1) * in_plane, input.len);
    // The matrix has one row per tap and one column per output position. It is built once per
    // input channel and reused for all m output channels that read it.
    Tensor columns = im2col(
        arenas, contiguous_view(input.data + ca * in_plane, in_plane, {1, in.height, in.width}), g);
    for (uint64_t j = 0; j < m; ++j) {
      const uint64_t oc = ca * m + j;
      const Tensor row = tensor::ops::view::slice_view(
          layer.weight,
          {{static_cast<int64_t>(oc), static_cast<int64_t>(oc + 1)}, {0, tensor::ops::view::kEnd}});
      // The weight row is walked by its own last stride, so the taps need not be adjacent in
      // memory.
      const uint64_t ws = static_cast<uint64_t>(row.strides[3]);
      for (uint64_t q = 0; q < plane; ++q) {
        float acc = 0.0f;
        for (uint64_t t = 0; t < taps; ++t) {
          const uint64_t wo = t * ws;
          // Tap t of position q lies t rows down in column q: with a plane of 20, tap 2 of
          // position 5 is element 45.
          const uint64_t co = t * plane + q;
          check_index(wo, row.len);
          check_index(co, columns.len);
          acc = acc + row.data[wo] * columns.data[co];
        }
        const uint64_t at = oc * plane + q;
        check_index(at, out.len);
        out.data[at] = acc;
      }
    }
    columns.release();
  }
  input.release();
}

// Adds bias value oc to every value of output row oc; a short bias covers the first rows only.
void add_bias(const Tensor& b, Tensor& out) {
  // Reads the flat [O, plane] layout. After the relabel to [O, OH, OW] slot 2 would hold the
  // height instead of the channel count, so this has to run first.
  const uint64_t o = out.shape[2], plane = out.shape[3];
  const uint64_t channels = o < b.len ? o : b.len;
  for (uint64_t oc = 0; oc < channels; ++oc) {
    const float v = b.data[oc];
    float* row = out.data + oc * plane;
    for (uint64_t q = 0; q < plane; ++q) row[q] = row[q] + v;
  }
}

}  // namespace

Tensor conv2d_kernel(const Conv2d& layer, arena::ArenaSet& arenas, Tensor input,
                     uint64_t out_height, uint64_t out_width, ProductPath product,
                     BiasAdd bias) noexcept {
  tensor::check_rank(input.rank);
  if (input.rank < 3) fatal_index(2, input.rank);
  const uint64_t o = layer.out_channels;
  const uint64_t plane = mul_or_stop(out_height, out_width);
  // The record's fields may have changed since it was built, and the input decides C.
  refuse_unwritten_outputs(layer, input.shape[1]);
  Tensor out = arenas.heap.alloc_tensor({o, plane});
  const Conv2dGeometry geometry = geometry_of(layer, out_height, out_width);
  // This must come before conv2d_path, which would send an unknown mode down a depthwise path.
  if (static_cast<uint8_t>(layer.mode) > static_cast<uint8_t>(Conv2dMode::Depthwise)) {
    fatal("Conv2D mode is not one of standard, grouped and depthwise");
  }
  switch (const Conv2dPath path = conv2d_path(layer)) {
    case Conv2dPath::Standard:
      standard_sample(layer, arenas, std::move(input), geometry, out, product);
      break;
    case Conv2dPath::Grouped:
      grouped_sample(layer, arenas, std::move(input), geometry, out, product);
      break;
    case Conv2dPath::Direct1x1:
    case Conv2dPath::Direct1x3:
    case Conv2dPath::Direct3x3: direct_sample(layer, std::move(input), geometry, out, path); break;
    case Conv2dPath::PerChannel:
      per_channel_sample(layer, arenas, std::move(input), geometry, out);
      break;
  }
  // Any other BiasAdd value returns the convolution without its bias, even when the layer has one.
  if (layer.bias != nullptr && bias == BiasAdd::InConvolution) add_bias(*layer.bias, out);
  relabel(out, {o, out_height, out_width});
  return out;
}

Conv2dGeometry geometry_of(const Conv2d& layer, uint64_t out_height, uint64_t out_width) noexcept {
  return Conv2dGeometry{
      KernelExtent{layer.kernel_size[0], layer.kernel_size[1]},
      ConvStride{layer.stride[0], layer.stride[1]}, ConvPadding{layer.padding[0], layer.padding[1]},
      ConvDilation{layer.dilation[0], layer.dilation[1]}, OutputExtent{out_height, out_width}};
}

namespace {

using Wide = unsigned __int128;

// The offset of column ox of a row that starts at `row`, computed without wrapping; stops with
// the index error unless it lies below `limit`.
uint64_t column_offset(Wide row, uint64_t ox, uint64_t stride_w, uint64_t limit) {
  const Wide at = row + static_cast<Wide>(ox) * stride_w;
  // An offset too large for 64 bits is reported as the largest 64-bit value, so the error never
  // shows a wrapped index that looks valid.
  if (at >= limit) fatal_index(at > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(at), limit);
  return static_cast<uint64_t>(at);
}

// One output row of one column-matrix row. The offsets grow with the column, so when the last
// one lies below `limit` every one does: one wide check for the row, then plain copies (one
// contiguous block at unit stride). A row that reaches beyond the limit is walked column by
// column, so the index error names the first offset outside, as it always has.
void gather_row(float* dst, const float* source, Wide row, uint64_t out_width, uint64_t stride_w,
                uint64_t limit) {
  // Leaves before out_width - 1 can wrap.
  if (out_width == 0) return;
  // Starting at 5 with a width of 4 and a stride of 2, the columns read 5, 7, 9 and 11, so last is
  // 11. A limit of 12 permits the whole row, while a limit of 10 stops at 11.
  const Wide last = row + static_cast<Wide>(out_width - 1) * stride_w;
  if (last >= limit) {
    for (uint64_t ox = 0; ox < out_width; ++ox) {
      dst[ox] = source[column_offset(row, ox, stride_w, limit)];
    }
    return;
  }
  // Narrowing is lossless here: row is no greater than last, which was just shown to lie below a
  // 64-bit limit.
  const float* src = source + static_cast<uint64_t>(row);
  if (stride_w == 1) {
    std::memcpy(dst, src, out_width * sizeof(float));
    return;
  }
  for (uint64_t ox = 0; ox < out_width; ++ox) dst[ox] = src[ox * stride_w];
}

}  // namespace

Tensor im2col(arena::ArenaSet& arenas, Tensor input, const Conv2dGeometry& g) noexcept {
  // The shortcuts below cover kernels of height 1 only: a plain copy for the unpadded unit 1x1
  // case and a simpler loop for 1x3 at unit dilation. Everything else takes the general route.
  if (g.kernel.h != 1) return im2col_general(arenas, std::move(input), g);
  const uint64_t out_height = g.output.h, out_width = g.output.w;
  const uint64_t plane = mul_or_stop(out_height, out_width);
  const bool unit_dilation = g.dilation.h == 1 && g.dilation.w == 1;
  if (unit_pointwise(g)) {
    const uint64_t n = pointwise_column_count(input, plane);
    const uint64_t c = input.dims()[0];
    Tensor columns = arenas.stack.alloc_2d(c, plane);
    if (n > 0) std::memcpy(columns.data, input.data, n * 4);
    input.release();
    return columns;
  }
  if (g.kernel.w == 3 && unit_dilation) {
    tensor::check_rank(input.rank);
    if (input.rank < 3) fatal_index(2, input.rank);
    const uint64_t c = input.dims()[0];
    const bool padded = g.padding.h != 0 || g.padding.w != 0;
    Tensor padded_copy;
    if (padded)
      padded_copy = tensor::ops::pad::pad(input, padding_of(g.padding.h, g.padding.w), arenas);
    // Refers to the padded copy or to the input without copying either, so both are released only
    // after the loops.
    const Tensor& source = padded ? padded_copy : input;
    const uint64_t hp = source.shape[2], wp = source.shape[3];
    Tensor columns = arenas.stack.alloc_2d(mul_or_stop(c, 3), plane);
    for (uint64_t ch = 0; ch < c; ++ch) {
      for (uint64_t kx = 0; kx < 3; ++kx) {
        // Each of the three taps owns a full row of plane values, so channel 1, tap 2 fills row 5.
        float* dst = columns.data + (ch * 3 + kx) * plane;
        for (uint64_t oy = 0; oy < out_height; ++oy) {
          // Flat offset of the window's tap kx at the left edge of output row oy. With padded
          // planes of 4x6, channel 1, oy 1, a vertical stride of 2 and kx 2 it is (4 + 2) * 6 + 2
          // = 38. Widening before multiplying keeps large strides from wrapping.
          const Wide row =
              (static_cast<Wide>(ch) * hp + static_cast<Wide>(oy) * g.stride.h) * wp + kx;
          gather_row(dst + oy * out_width, source.data, row, out_width, g.stride.w, source.len);
        }
      }
    }
    if (padded) padded_copy.release();
    input.release();
    return columns;
  }
  return im2col_general(arenas, std::move(input), g);
}

Tensor im2col_general(arena::ArenaSet& arenas, Tensor input, const Conv2dGeometry& g) noexcept {
  tensor::check_rank(input.rank);
  if (input.rank < 3) fatal_index(2, input.rank);
  const auto dims = input.dims();
  const uint64_t c = dims[0];
  const bool padded = g.padding.h != 0 || g.padding.w != 0;
  Tensor padded_copy;
  if (padded)
    padded_copy = tensor::ops::pad::pad(input, padding_of(g.padding.h, g.padding.w), arenas);
  const Tensor& source = padded ? padded_copy : input;
  // The padded extents are worked out from the input, while the offsets below index the padded
  // copy; with no padding they equal the input's own extents.
  const uint64_t hp = dims[1] + 2 * g.padding.h;
  const uint64_t wp = dims[2] + 2 * g.padding.w;
  // Offsets are checked against what the padded planes hold and what the tensor really has.
  const uint64_t limit = std::min(mul_or_stop(mul_or_stop(c, hp), wp), source.len);
  const uint64_t kernel_h = g.kernel.h, kernel_w = g.kernel.w;
  const uint64_t taps = mul_or_stop(kernel_h, kernel_w);
  const uint64_t rows = mul_or_stop(c, taps);
  const uint64_t out_height = g.output.h, out_width = g.output.w;
  const uint64_t plane = mul_or_stop(out_height, out_width);
  Tensor columns = arenas.stack.alloc_2d(rows, plane);
  // A kernel extent of zero makes rows zero, so the divisions by taps and kernel_w in this loop
  // are not reached.
  for (uint64_t r = 0; r < rows; ++r) {
    // Splits the row number into channel and tap. For a 3x2 kernel there are 6 taps, and row 10 is
    // channel 1, ky (10 / 2) % 3 = 2, kx 0, which recombines as 6 + 2 * 2 + 0.
    const uint64_t ch = r / taps;
    const uint64_t ky = (r / kernel_w) % kernel_h;
    const uint64_t kx = r % kernel_w;
    float* dst = columns.data + r * plane;
    for (uint64_t oy = 0; oy < out_height; ++oy) {
      // Counts rows from the start of the first padded plane: with hp 5, channel 1, oy 1, stride
      // 2, ky 2 and dilation 1 it is 5 + 2 + 2 = 9. With wp 6, kx 1 and a horizontal dilation of
      // 2, the row then starts at 9 * 6 + 2 = 56.
      const Wide y = static_cast<Wide>(ch) * hp + static_cast<Wide>(oy) * g.stride.h +
                     static_cast<Wide>(ky) * g.dilation.h;
      const Wide row = y * wp + static_cast<Wide>(kx) * g.dilation.w;
      gather_row(dst + oy * out_width, source.data, row, out_width, g.stride.w, limit);
    }
  }
  if (padded) padded_copy.release();
  input.release();
  return columns;
}

}  // namespace zirvo::layers::conv2d
