/*
 * Reduces a variable number of frames to one fixed-size vector per batch entry by letting the
 * network weigh the frames. forward first takes the plain mean and deviation of each channel and
 * stacks them under the frames, so the attention sees global context at every time step. Two 1x1
 * convolutions turn that into one logit per channel and frame, softmax makes them weights, and a
 * second pass over the original frames gives the weighted statistics.
 */
#include "zirvo/src/custom_layers/titanet/attentive_pool_layer.h"

#include <cmath>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/softmax.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::custom_layers::titanet::attentive_pool_layer {

using layers::ShapeProblem;
using layers::batch_norm_1d::BatchNorm1d;
using layers::conv1d::Conv1d;
using tensor::Tensor;

namespace {

using tensor::optional_ptr;

// The fields are positional: after the channels come one group and no padding, and the 1 just
// before the bias is the kernel. Each frame is therefore mapped on its own and T does not change.
Conv1d pointwise(const qormodel::network::LinearParams& p, uint64_t in, uint64_t out) {
  return Conv1d{p.weight, in, out, 1, 0, 1, 1, 1, optional_ptr(p.bias), 0};
}

// sqrt(max(v, floor)), where a NaN variance gives the floor.
float floored_sqrt(float v) noexcept { return std::sqrt(std::fmax(v, kVarianceFloor)); }

}  // namespace

// The first convolution reads 3C channels because forward stacks frames, means and deviations;
// mul_or_stop keeps that product from wrapping.
AttentivePoolLayer::AttentivePoolLayer(const qormodel::network::TitaNetParams& params, uint64_t c,
                                       uint64_t a) noexcept
    : channels(c),
      attention_norm(BatchNorm1d::from_params(params.attention_norm, a, kAttentionNormEps)),
      tdnn_conv(pointwise(params.tdnn_conv, mul_or_stop(c, 3), a)),
      attention_conv(pointwise(params.attention_conv, a, c)), eps(kVarianceFloor) {}

ShapeProblem AttentivePoolLayer::check_shapes() const {
  for (const Conv1d* conv : {&tdnn_conv, &attention_conv}) {
    const char* what = conv == &tdnn_conv ? "tdnn convolution" : "attention convolution";
    if (auto p = conv->check_shapes()) return layers::shape_problem(what, *p);
    // The bias is optional, and when present it must hold one value per output channel.
    if (conv->bias != nullptr) {
      if (auto p = layers::check_run("bias", *conv->bias, conv->out_channels)) {
        return layers::shape_problem(what, *p);
      }
    }
  }
  if (auto p = attention_norm.check_shapes()) return layers::shape_problem("attention norm", *p);
  return std::nullopt;
}

Tensor AttentivePoolLayer::forward(arena::ArenaSet& arenas, const Tensor& e) const noexcept {
  tensor::check_rank(e.rank);
  // A rank-3 tensor fills the last three of four shape slots, which is why B, C and T are read
  // from slots 1 to 3.
  if (e.rank < 3) fatal_index(2, e.rank);
  const uint64_t b_count = e.shape[1], c = e.shape[2], t_count = e.shape[3];
  check(c == channels, "attentive pooling input has the wrong channel count");
  check(e.is_contiguous(), "attentive pooling input must be contiguous");
  // The loops below index raw pointers up to B * C * T, so the product must be formed without
  // overflow and fit the buffer before any read.
  tensor::ops::detail::check_range_end(mul_or_stop(mul_or_stop(b_count, c), t_count), e.len);
  const float frames = static_cast<float>(t_count);

  // Plain statistics per channel (population variance).
  Tensor mean = arenas.stack.alloc({b_count * c});
  Tensor std_dev = arenas.stack.alloc({b_count * c});
  // i runs over all rows of all batch entries, so i equals b * c + ch in the later loops. A row of
  // 1 and 3 gives mean 2, squares 2, variance 1 and deviation 1.
  for (uint64_t i = 0; i < b_count * c; ++i) {
    const float* row = e.data + i * t_count;
    float sum = 0.0f;
    for (uint64_t t = 0; t < t_count; ++t) sum += row[t];
    const float m = sum / frames;
    float squares = 0.0f;
    for (uint64_t t = 0; t < t_count; ++t) {
      const float d = row[t] - m;
      squares += d * d;
    }
    mean.data[i] = m;
    std_dev.data[i] = floored_sqrt(squares / frames);
  }

  // [B, 3C, T]: the frames, the means and the deviations repeated over time.
  Tensor joined = arenas.stack.alloc({b_count, 3 * c, t_count});
  for (uint64_t b = 0; b < b_count; ++b) {
    float* out = joined.data + b * 3 * c * t_count;
    for (uint64_t ch = 0; ch < c; ++ch) {
      const float* row = e.data + (b * c + ch) * t_count;
      const float m = mean.data[b * c + ch], s = std_dev.data[b * c + ch];
      for (uint64_t t = 0; t < t_count; ++t) {
        // With C = 2 and T = 4, channel 1 at frame 3 writes its value to out[7], its mean to
        // out[15] and its deviation to out[23].
        out[ch * t_count + t] = row[t];
        out[(c + ch) * t_count + t] = m;
        out[(2 * c + ch) * t_count + t] = s;
      }
    }
  }

  Tensor hidden = tdnn_conv.forward(arenas, joined.view());
  tensor::ops::activations::relu(hidden);
  Tensor normed = attention_norm.forward(arenas, std::move(hidden));
  tensor::ops::activations::tanh(normed);
  Tensor weights = attention_conv.forward(arenas, std::move(normed));
  tensor::ops::softmax::softmax(weights);
  // The weights are read through raw pointers too, so their length is checked; the product is
  // known not to overflow from the check on e.
  tensor::ops::detail::check_range_end(b_count * c * t_count, weights.len);

  // Weighted mean and deviation per channel; no division, the weights sum to 1.
  Tensor pooled = arenas.heap.alloc_tensor({b_count, 2 * c, 1});
  for (uint64_t b = 0; b < b_count; ++b) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      const float* x = e.data + (b * c + ch) * t_count;
      const float* w = weights.data + (b * c + ch) * t_count;
      float mu = 0.0f;
      for (uint64_t t = 0; t < t_count; ++t) mu += x[t] * w[t];
      float q = 0.0f;
      for (uint64_t t = 0; t < t_count; ++t) {
        const float d = x[t] - mu;
        // Values 1 and 3 with weights 0.25 and 0.75 give mu = 2.5 and q = 0.5625 + 0.1875 = 0.75,
        // a deviation of about 0.866.
        q += (w[t] * d) * d;
      }
      pooled.data[b * 2 * c + ch] = mu;
      pooled.data[b * 2 * c + c + ch] = floored_sqrt(q);
    }
  }
  weights.release();
  // The three stack tensors go back in the reverse of their allocation order; pooled lives on the
  // heap and outlasts them.
  joined.release();
  std_dev.release();
  mean.release();
  return pooled;
}

}  // namespace zirvo::custom_layers::titanet::attentive_pool_layer
