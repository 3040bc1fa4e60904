/*
 * Runs the whole path from a spectrum to a speaker embedding: mel features, encoder, attentive
 * pooling, batch normalisation, a final convolution and scaling to unit length. The constructor
 * ties the layout's widths to the stored parameters, and check reports mismatches as a reason
 * where construction or a forward pass would stop the program, so it belongs before both. In
 * forward each stage consumes or releases the tensor before it, and only the final embedding lives
 * outside the arenas.
 */
#include "zirvo/src/custom_layers/titanet/titanet.h"

#include <cmath>
#include <cstring>
#include <string>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/custom_layers/titanet/mel_features.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::custom_layers::titanet {

using layers::ShapeProblem;
using layers::batch_norm_1d::BatchNorm1d;
using layers::conv1d::Conv1d;
using tensor::Tensor;

namespace {

using tensor::optional_ptr;

// Pooling yields two statistics per channel, so the last block's 3072 channels become 6144. The
// normalisation and the final convolution must both use this width.
uint64_t pooled_width(const TitaNetLayout& layout) noexcept {
  return mul_or_stop(layout.blocks[conv_asr_encoder::kBlockSlots - 1].out_channels, 2);
}

// M and F must match exactly, but the leading extent may be anything from 1 up because only the
// first slice is used.
ShapeProblem check_filterbank(const Tensor& fb, uint64_t mels, uint64_t bins) {
  if (fb.rank != 3 || fb.shape[1] == 0 || fb.shape[2] != mels || fb.shape[3] != bins) {
    return layers::shape_problem("mel filterbank", "expected [n, " + std::to_string(mels) + ", " +
                                                       std::to_string(bins) + "], found " +
                                                       layers::describe_shape(fb));
  }
  // Matching extents do not bound the reads by themselves, since the strides come with the tensor
  // and decide which elements are addressed.
  if (!fb.addresses_within_len()) {
    return layers::shape_problem("mel filterbank", "strides reach beyond the stored values");
  }
  return std::nullopt;
}

}  // namespace

// Members are initialised in the order the struct declares them. The encoder has to stay declared
// before the pool, which reads encoder.output_channels. The filterbank is kept as a reference, so
// params must outlive the network.
TitaNet::TitaNet(const TitaNetParams& params, const TitaNetLayout& layout) noexcept
    : filterbank(params.filterbank), encoder(layout.blocks, params.blocks),
      final_norm(BatchNorm1d::from_params(params.final_norm, pooled_width(layout), kFinalNormEps)),
      pool(params, encoder.output_channels, layout.attention_channels),
      final_conv{params.final_conv.weight,
                 pooled_width(layout),
                 layout.embedding_size,
                 1,
                 0,
                 1,
                 1,
                 1,
                 optional_ptr(params.final_conv.bias),
                 0} {}

ShapeProblem TitaNet::check(const TitaNetParams& params, uint64_t bins,
                            const TitaNetLayout& layout) {
  for (uint64_t i = 0; i < conv_asr_encoder::kBlockSlots; ++i) {
    const auto& row = layout.blocks[i];
    const std::string what = "Jasper block " + std::to_string(i);
    // This test has to precede the dereference of the block record further down.
    if (!params.blocks[i]) return layers::shape_problem(what.c_str(), "missing");
    // Each block feeds the next directly; block 0 of the standard layout puts out 1024 channels
    // and block 1 takes 1024.
    if (i > 0 && row.in_channels != layout.blocks[i - 1].out_channels) {
      return layers::shape_problem(what.c_str(), "input width differs from the previous output");
    }
    if (auto p = jasper_block::JasperBlock::check(row, *params.blocks[i])) {
      return layers::shape_problem(what.c_str(), *p);
    }
  }
  // The mel rows become the encoder's input channels, which is why M is compared with the first
  // block's input width.
  if (auto p = check_filterbank(params.filterbank, layout.blocks[0].in_channels, bins)) return p;
  const uint64_t c = layout.blocks[conv_asr_encoder::kBlockSlots - 1].out_channels;
  // Bounding the count by a third of the range also covers the doubling in pooled_width, so an
  // oversized layout is returned as a reason here instead of stopping the program there.
  if (c > UINT64_MAX / 3) return layers::shape_problem("TitaNet", "channel count overflows");
  const attentive_pool_layer::AttentivePoolLayer pool(params, c, layout.attention_channels);
  if (auto p = pool.check_shapes()) return p;
  const BatchNorm1d norm =
      BatchNorm1d::from_params(params.final_norm, pooled_width(layout), kFinalNormEps);
  if (auto p = norm.check_shapes()) return layers::shape_problem("final norm", *p);
  // Must repeat the constructor's settings for final_conv, otherwise the check would approve a
  // different layer from the one that runs.
  const Conv1d conv{params.final_conv.weight,
                    pooled_width(layout),
                    layout.embedding_size,
                    1,
                    0,
                    1,
                    1,
                    1,
                    optional_ptr(params.final_conv.bias),
                    0};
  if (auto p = conv.check_shapes()) return layers::shape_problem("final convolution", *p);
  if (conv.bias != nullptr) {
    if (auto p = layers::check_run("bias", *conv.bias, conv.out_channels)) {
      return layers::shape_problem("final convolution", *p);
    }
  }
  return std::nullopt;
}

Tensor TitaNet::forward(arena::ArenaSet& arenas, const float* spectrum, uint64_t spectrum_len,
                        uint64_t bins, uint64_t frames) const noexcept {
  Tensor features = mel_features::compute(arenas, filterbank, spectrum, spectrum_len, bins, frames);
  Tensor encoded = encoder.forward(arenas, std::move(features));
  // The pool borrows the encoder output instead of taking it over, so it is released by hand
  // afterwards; the other stages receive theirs by move.
  Tensor pooled = pool.forward(arenas, encoded);
  encoded.release();
  Tensor normed = final_norm.forward(arenas, std::move(pooled));
  Tensor y = final_conv.forward(arenas, std::move(normed));  // [B, D, 1]

  tensor::check_rank(y.rank);
  const uint64_t b_count = y.shape[1], d = y.shape[2];
  // The embedding is allocated outside the arenas, so it stays valid when they are reused.
  Tensor embedding = Tensor::zeros({b_count, d});
  tensor::ops::detail::check_range_end(embedding.len, y.len);
  // memcpy must not be given a null pointer even for zero bytes, hence the test for an empty
  // embedding.
  if (embedding.len > 0) std::memcpy(embedding.data, y.data, embedding.len * sizeof(float));
  y.release();
  // All elements are scaled as one vector. That equals a per-row scaling because the features, and
  // so the embedding, have a batch extent of 1.
  normalize_length(embedding);
  return embedding;
}

// The values 3 and 4 give a sum of 25 and a norm of 5, and become 0.6 and 0.8. Squares of finite
// floats neither overflow nor vanish in double precision, so the early return below is taken only
// for all-zero data or data holding an infinity or NaN.
void normalize_length(Tensor& t) noexcept {
  if (t.len == 0) return;
  double sum = -0.0;
  for (uint64_t i = 0; i < t.len; ++i) {
    const double v = t.data[i];
    sum += v * v;
  }
  const double norm = std::sqrt(sum);
  if (sum == 0.0 || !std::isfinite(norm)) return;
  for (uint64_t i = 0; i < t.len; ++i) {
    t.data[i] = static_cast<float>(static_cast<double>(t.data[i]) / norm);
  }
}

}  // namespace zirvo::custom_layers::titanet
