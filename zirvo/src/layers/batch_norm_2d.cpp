#include "zirvo/src/layers/batch_norm_2d.h"

#include <algorithm>
#include <cmath>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/kernels/kernel_table.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::layers::batch_norm_2d {

using tensor::Tensor;

ChannelAffine BatchNormStatistics::affine(uint64_t c) const noexcept {
  const float w = channel_value(weight, c);
  const float b = channel_value(bias, c);
  const float mean = channel_value(running_mean, c);
  const float var = channel_value(running_var, c);
  const float scale = (1.0f / std::sqrt(var + eps)) * w;
  return ChannelAffine{scale, b - mean * scale};
}

ShapeProblem BatchNormStatistics::check_shapes() const {
  if (auto p = check_per_channel("batch norm weight", weight, num_features)) return p;
  if (auto p = check_per_channel("batch norm bias", bias, num_features)) return p;
  if (auto p = check_per_channel("batch norm running mean", running_mean, num_features)) return p;
  return check_per_channel("batch norm running variance", running_var, num_features);
}

Tensor BatchNorm2d::forward(arena::ArenaSet& arenas, Tensor input) const noexcept {
  tensor::check_rank(input.rank);
  if (input.rank < 4) fatal_index(3, input.rank);
  const uint64_t n = input.shape[0], c = input.shape[1], h = input.shape[2], w = input.shape[3];
  Tensor out = arenas.heap.alloc_tensor({n, c, h, w});
  const uint64_t plane = h * w;  // fits: the allocation above checked the product
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      const ChannelAffine a = affine(ch);
      const uint64_t start = (i * c + ch) * plane;
      tensor::ops::detail::check_range_end(start + plane, input.len);
      const float* x = input.data + start;
      float* y = out.data + start;
      for (uint64_t k = 0; k < plane; ++k) y[k] = x[k] * a.scale + a.shift;
    }
  }
  input.release();
  return out;
}

void BatchNorm2d::forward_in_place(Tensor& t,
                                   tensor::ops::activations::Activation then) const noexcept {
  forward_in_place(t, nullptr, then);
}

namespace {

// Whether channel values 0 .. channels - 1 of a statistic all lie inside it, so the pass can
// read them without a check each.
bool covers(const Tensor& s, uint64_t channels) {
  if (channels == 0) return true;
  if (s.strides[3] < 0) return false;
  return static_cast<__int128>(channels - 1) * s.strides[3] < static_cast<__int128>(s.len);
}

}  // namespace

void BatchNorm2d::forward_in_place(Tensor& t, const Tensor* conv_bias,
                                   tensor::ops::activations::Activation then) const noexcept {
  using tensor::ops::activations::Activation;
  tensor::check_rank(t.rank);
  if (t.rank < 4) fatal_index(3, t.rank);
  const uint64_t n = t.shape[0], c = t.shape[1];
  const uint64_t count = tensor::ops::detail::slot_count(t.shape);  // as forward's allocation
  const uint64_t plane = t.shape[2] * t.shape[3];
  const uint64_t bias_count = conv_bias == nullptr ? 0 : std::min(c, conv_bias->len);
  if (count <= t.len && covers(weight, c) && covers(bias, c) && covers(running_mean, c) &&
      covers(running_var, c)) {
    // Every read and write lies inside its tensor: one vector pass per sample, the per-channel
    // scale and shift computed from the statistics there with the operations of affine().
    const bool relu = then == Activation::ReLU;
    kernels::ChannelNormArgs args{nullptr,
                                  c,
                                  plane,
                                  weight.data,
                                  bias.data,
                                  running_mean.data,
                                  running_var.data,
                                  static_cast<uint64_t>(weight.strides[3]),
                                  static_cast<uint64_t>(bias.strides[3]),
                                  static_cast<uint64_t>(running_mean.strides[3]),
                                  static_cast<uint64_t>(running_var.strides[3]),
                                  eps,
                                  bias_count > 0 ? conv_bias->data : nullptr,
                                  bias_count,
                                  relu};
    const kernels::KernelTable& table = kernels::current_table();
    for (uint64_t i = 0; i < n; ++i) {
      args.data = t.data + i * c * plane;
      table.channel_norm(args);
    }
    // The other activations act value by value, so one pass over the map after the
    // normalisation gives what one pass per plane did.
    if (!relu && then != Activation::Linear) {
      tensor::ops::activations::apply_values(std::span<float>(t.data, count), then);
    }
    return;
  }
  // Something lies outside: the checked walk stops at the first such read, as it always has.
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      const ChannelAffine a = affine(ch);
      const uint64_t start = (i * c + ch) * plane;
      tensor::ops::detail::check_range_end(start + plane, t.len);
      float* x = t.data + start;
      if (ch < bias_count) {
        const float v = conv_bias->data[ch];
        for (uint64_t k = 0; k < plane; ++k) x[k] = x[k] + v;
      }
      for (uint64_t k = 0; k < plane; ++k) x[k] = x[k] * a.scale + a.shift;
      tensor::ops::activations::apply_values(std::span<float>(x, plane), then);
    }
  }
}

}  // namespace zirvo::layers::batch_norm_2d
