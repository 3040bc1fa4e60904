/*
 * Turns a speaker vector into one scale and one shift per feature and applies them to all time
 * frames of an embedding. The width helpers serve both check and the constructor, so the sizes
 * that were checked are the sizes that get built. The constructor tests nothing itself, hence
 * check has to come first. In forward the two linear layers run once per call, and each batch row
 * of their result is reused for all frames of that batch entry.
 */
#include "zirvo/src/custom_layers/common/film_fusion.h"

#include <string>
#include <utility>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/activation_ops.h"

namespace zirvo::custom_layers::common::film_fusion {

using layers::shape_problem;
using layers::ShapeProblem;
using layers::linear::Linear;
using tensor::Tensor;

namespace {

uint64_t hidden_width(const SpeakerFusionConfig& c) {
  return c.hidden_size.value_or(c.embedding_size);
}

// A doubling that overflows becomes 0, which check refuses together with a real zero, so one
// comparison covers both cases.
uint64_t shift_width(const SpeakerFusionConfig& c) {
  return checked_mul(c.features, uint64_t{2}).value_or(0);
}

// The bias pointer aims into the params record itself, so that record must stay in place as long
// as the layer is used.
Linear linear(const qormodel::layers::LinearParams& p, uint64_t in, uint64_t out) {
  return Linear{p.weight, in, out, p.bias ? &*p.bias : nullptr};
}

// The linear layer adds its bias in runs of the bias's own length, so a bias must hold
// exactly one value per output, stored contiguously.
ShapeProblem check_linear(const std::string& what, const qormodel::layers::LinearParams& p,
                          uint64_t in, uint64_t out) {
  if (auto q = layers::check_matrix((what + " weight").c_str(), p.weight, in, out)) return q;
  if (!p.bias) return std::nullopt;
  const std::string bias = what + " bias";
  if (p.bias->rank > 4) return shape_problem(bias.c_str(), "rank above 4");
  const auto n = p.bias->shape.checked_count();
  if (!n || *n != out) {
    return shape_problem(bias.c_str(), "expected " + std::to_string(out) + " values, found " +
                                           layers::describe_shape(*p.bias));
  }
  return layers::check_run(bias.c_str(), *p.bias, out);
}

}  // namespace

FilmFusion::FilmFusion(const SpeakerFusionConfig& c, const FilmFusionParams& p) noexcept
    : linear1(linear(p.linear1, c.embedding_size, hidden_width(c))),
      linear2(linear(p.linear2, hidden_width(c), shift_width(c))), features(c.features),
      embedding_size(c.embedding_size) {}

// The hidden width is the output of linear1 and the input of linear2, so both weights are tested
// against the same value. The zero test precedes them and also keeps the feature count at 1 or
// more, which the index arithmetic in forward relies on.
ShapeProblem FilmFusion::check(const SpeakerFusionConfig& c, const FilmFusionParams& p,
                               uint64_t emb_features) {
  const char* what = "speaker conditioner";
  if (c.features != emb_features) {
    return shape_problem(what, std::to_string(c.features) + " features for an embedding of " +
                                   std::to_string(emb_features));
  }
  if (c.embedding_size == 0 || hidden_width(c) == 0 || shift_width(c) == 0) {
    return shape_problem(what, "zero embedding, hidden or feature size");
  }
  if (auto q = check_linear("speaker conditioner linear1", p.linear1, c.embedding_size,
                            hidden_width(c))) {
    return q;
  }
  return check_linear("speaker conditioner linear2", p.linear2, hidden_width(c), shift_width(c));
}

Tensor FilmFusion::forward(arena::ArenaSet& arenas, const Tensor& emb,
                           Tensor speaker) const noexcept {
  Tensor h = linear1.forward(arenas, std::move(speaker));
  tensor::ops::activations::silu(h);
  Tensor g = linear2.forward(arenas, std::move(h));  // [B, 2P]

  const auto dims = emb.dims();
  if (dims.size() < 2) fatal_index(1, dims.size());
  const uint64_t b = dims[0], t = dims[1], p = features;
  Tensor out = arenas.heap.alloc_tensor({b, t, p});
  // A row of g holds the P scales first, then the P shifts. With P = 3 a row has 6 values, and
  // batch entry 1 starts at 6 and has its last index, 11, checked.
  const uint64_t g_row = 2 * p;
  for (uint64_t i = 0; i < b; ++i) {
    // Row b of g and row (b, t) of the embedding, each checked against its tensor.
    check_index((i + 1) * g_row - 1, g.len);
    const float* gi = g.data + i * g_row;
    for (uint64_t j = 0; j < t; ++j) {
      // Checking only the last element covers the whole row, as the row is contiguous. This needs
      // p >= 1: with p = 0 the first row's last index would wrap below zero.
      const uint64_t row = (i * t + j) * p;
      check_index(row + p - 1, emb.len);
      check_index(row + p - 1, out.len);
      const float* e = emb.data + row;
      float* o = out.data + row;
      // Adding 1 to the scale makes an all-zero g leave the embedding unchanged. A scale of 0.5, a
      // value of 2 and a shift of -1 give 1.5 * 2 - 1 = 2.
      for (uint64_t k = 0; k < p; ++k) o[k] = (gi[k] + 1.0f) * e[k] + gi[p + k];
    }
  }
  g.release();
  return out;
}

}  // namespace zirvo::custom_layers::common::film_fusion
