#include "zirvo/src/custom_layers/common/conv2d_norm_act_pixelshuffle.h"

#include <string>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::custom_layers::common::conv2d_norm_act_pixelshuffle {

using layers::shape_problem;
using layers::ShapeProblem;
using tensor::Tensor;

namespace {

constexpr const char* kWhat = "Conv2dNormActPixelShuffle";

// dst[2 i] = a[i], dst[2 i + 1] = b[i] for i < n; dst never overlaps a or b.
void interleave_pair(float* __restrict dst, const float* __restrict a, const float* __restrict b,
                     uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    dst[2 * i] = a[i];
    dst[2 * i + 1] = b[i];
  }
}

}  // namespace

ShapeProblem Conv2dNormActPixelShuffle::check_shapes() const {
  if (auto p = conv.check_shapes()) return p;
  uint64_t channels = conv.out_channels;
  if (pointwise) {
    if (pointwise->in_channels != channels) {
      return shape_problem(kWhat,
                           "pointwise convolution reads " + std::to_string(pointwise->in_channels) +
                               " channels, the convolution writes " + std::to_string(channels));
    }
    if (auto p = pointwise->check_shapes()) return p;
    channels = pointwise->out_channels;
  }
  if (norm) {
    if (norm->num_features != channels) {
      return shape_problem(kWhat, "batch norm covers " + std::to_string(norm->num_features) +
                                      " channels, " + std::to_string(channels) + " reach it");
    }
    if (auto p = norm->check_shapes()) return p;
  }
  if (upscale == 0 || out_channels == 0) {
    return shape_problem(kWhat, "upscale and out_channels must be at least 1");
  }
  const auto shuffled = checked_mul(upscale, out_channels);
  if (!shuffled || *shuffled != channels) {
    return shape_problem(kWhat, std::to_string(channels) + " channels are not upscale " +
                                    std::to_string(upscale) + " x out_channels " +
                                    std::to_string(out_channels));
  }
  if (activation && *activation != Activation::ReLU && *activation != Activation::SiLU) {
    return std::string("Unsupported activation");
  }
  return std::nullopt;
}

std::optional<std::array<uint64_t, 2>> Conv2dNormActPixelShuffle::output_size(
    uint64_t frames, uint64_t bins) const noexcept {
  const auto size = conv2d_norm_act::padded_output_size(padding, conv, frames, bins);
  if (!size) return std::nullopt;
  const auto wide = checked_mul((*size)[1], upscale);
  if (!wide) return std::nullopt;
  return std::array<uint64_t, 2>{(*size)[0], *wide};
}

Tensor Conv2dNormActPixelShuffle::forward(arena::ArenaSet& arenas, Tensor x) const noexcept {
  // Only the two supported activations are fused into the normalisation's pass over the
  // convolution's fresh (contiguous) result, together with the last convolution's bias add;
  // any other is refused below, after the normalisation, as the separate passes always did.
  const bool fused =
      norm && (!activation || *activation == Activation::ReLU || *activation == Activation::SiLU);
  const conv2d_norm_act::BlockBias bias = conv2d_norm_act::block_bias(pointwise.has_value(), fused);
  // The padding step is never skipped, so the convolution always reads a fresh copy.
  Tensor y = conv2d_norm_act::padded_convolution(std::optional<BlockPadding>(padding), conv, arenas,
                                                 x, bias.main);
  if (pointwise) {
    y = pointwise->forward(arenas, std::move(y), tensor::ops::matmul::ProductPath::RealTime,
                           bias.pointwise);
  }
  if (fused) {
    norm->forward_in_place(y, pointwise ? pointwise->bias : conv.bias,
                           activation.value_or(Activation::Linear));
  } else if (norm) {
    y = norm->forward(arenas, std::move(y));
  }
  if (activation && !fused) {
    switch (*activation) {
      case Activation::ReLU: tensor::ops::activations::relu(y); break;
      case Activation::SiLU: tensor::ops::activations::silu(y); break;
      default: fatal("Unsupported activation");
    }
  }
  if (y.rank != 4) fatal_index(3, y.rank);
  const uint64_t b = y.shape[0], c = y.shape[1], t = y.shape[2], f = y.shape[3];
  if (c != mul_or_stop(upscale, out_channels)) {
    fatal("pixel shuffle channels differ from upscale x out_channels");
  }
  if (y.is_contiguous()) {
    // One pass straight into the result: channel k * oc + c of bin f becomes channel c of bin
    // f * u + k, the same moves as the two permutes below without the map between them.
    const uint64_t u = upscale, oc = out_channels;
    Tensor out = arenas.heap.alloc_tensor({b, oc, t, mul_or_stop(f, u)});
    tensor::ops::detail::check_range_end(mul_or_stop(mul_or_stop(b, c), mul_or_stop(t, f)), y.len);
    for (uint64_t bi = 0; bi < b; ++bi) {
      for (uint64_t ch = 0; ch < oc; ++ch) {
        for (uint64_t tt = 0; tt < t; ++tt) {
          float* dst = out.data + ((bi * oc + ch) * t + tt) * f * u;
          if (u == 2) {
            // The common doubling: two source rows interleaved in one sequential pass.
            interleave_pair(dst, y.data + ((bi * c + ch) * t + tt) * f,
                            y.data + ((bi * c + oc + ch) * t + tt) * f, f);
            continue;
          }
          for (uint64_t k = 0; k < u; ++k) {
            const float* src = y.data + ((bi * c + k * oc + ch) * t + tt) * f;
            for (uint64_t fi = 0; fi < f; ++fi) dst[fi * u + k] = src[fi];
          }
        }
      }
    }
    y.release();
    x.release();
    return out;
  }
  Tensor z = tensor::ops::permute::permute(y, arenas, {0, 2, 3, 1});  // [B, T', F', C]
  y.release();
  // [B, T', F', u * oc] read as [B, T', F' * u, oc]: channel k * oc + c of bin f becomes
  // channel c of bin f * u + k.
  z.shape = tensor::shape::Shape::place({b, t, mul_or_stop(f, upscale), out_channels});
  z.strides = tensor::strides::Strides::contiguous(z.shape);
  Tensor out = tensor::ops::permute::permute_to_heap(z, arenas, {0, 3, 1, 2});
  z.release();
  x.release();
  return out;
}

}  // namespace zirvo::custom_layers::common::conv2d_norm_act_pixelshuffle
