/*
 * Turns a spectrum window into per-frame band values in three steps: squared magnitudes are
 * written to a stack matrix with one row per frame, that matrix is multiplied by the stored band
 * weights, and the result is optionally log-compressed in place. The matrix check is meant for
 * load time; `erb_features` itself stops on bad shapes.
 */
#include "zirvo/src/custom_layers/dfn/erb_features.h"

#include <cmath>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/ops/unsqueeze.h"

namespace zirvo::custom_layers::dfn::erb_features {

using tensor::Tensor;

namespace {

// Element [0, plane, f, w] of a rank-4 tensor, checked against its len; formed in 128 bits
// so that no stride product can wrap into range.
float window_value(const Tensor& x, uint64_t plane, uint64_t f, uint64_t w) {
  const __int128 offset = static_cast<__int128>(plane) * x.strides[1] +
                          static_cast<__int128>(f) * x.strides[2] +
                          static_cast<__int128>(w) * x.strides[3];
  // A negative offset cannot be shown as an unsigned index, so it is reported as the largest one.
  if (offset < 0 || offset >= static_cast<__int128>(x.len)) {
    fatal_index(offset < 0 ? UINT64_MAX : static_cast<uint64_t>(offset), x.len);
  }
  return x.data[static_cast<uint64_t>(offset)];
}

}  // namespace

layers::ShapeProblem check_erb_feature_matrix(const Tensor& matrix, uint64_t bins) {
  // The band count is taken from the matrix itself, so zero bands must be refused here;
  // `check_matrix` only compares that count with itself.
  if (matrix.rank != 2 || matrix.shape[3] == 0) {
    return layers::shape_problem(
        "ERB feature matrix",
        "expected [" + std::to_string(bins) + ", bands], found " + layers::describe_shape(matrix));
  }
  return layers::check_matrix("ERB feature matrix", matrix, bins, matrix.shape[3]);
}

Tensor erb_features(const Tensor& erb_feature_matrix, bool log, arena::ArenaSet& arenas, Tensor x,
                    const tensor::ops::matmul::BandPlan* plan) noexcept {
  if (x.rank != 4) fatal_index(3, x.rank);
  // A single plane would let the imaginary reads run into the next batch.
  if (x.shape[1] != 2) fatal("ERB features need a complex spectrum window [B, 2, F, W]");
  const uint64_t bins = x.shape[2], frames = x.shape[3];
  // Frames become rows, the transpose of the window's [F, W], so that [W, F] times [F, E] yields
  // [W, E].
  Tensor power = arenas.stack.alloc_2d(frames, bins);
  const uint64_t count = power.element_count();
  // With 4 bins and 3 frames, both planes need 24 stored values. Bin 2 of frame 1 is then read at
  // 2 * 3 + 1 = 7, and its imaginary part at 12 + 7 = 19.
  if (x.is_contiguous() && 2 * bins * frames <= x.len) {
    // Row-major window: both planes lie in range as a whole, so the reads need no check each.
    const float* re_plane = x.data;
    const float* im_plane = x.data + bins * frames;
    for (uint64_t w = 0; w < frames; ++w) {
      float* row = power.data + w * bins;
      for (uint64_t f = 0; f < bins; ++f) {
        const float re = re_plane[f * frames + w];
        const float im = im_plane[f * frames + w];
        row[f] = re * re + im * im;
      }
    }
  } else {
    // Any other layout goes through the strides, with each read and write checked on its own.
    for (uint64_t w = 0; w < frames; ++w) {
      for (uint64_t f = 0; f < bins; ++f) {
        const float re = window_value(x, 0, f, w);
        const float im = window_value(x, 1, f, w);
        const uint64_t at = w * bins + f;
        check_index(at, count);
        power.data[at] = re * re + im * im;
      }
    }
  }
  x.release();

  if (erb_feature_matrix.rank < 2) fatal_index(1, erb_feature_matrix.rank);
  const uint64_t bands = erb_feature_matrix.shape[3];
  Tensor bands_out = arenas.heap.alloc_tensor({frames, bands});
  tensor::ops::matmul::matmul_banded(power, erb_feature_matrix, plan, bands_out);
  if (log) {
    const uint64_t n = bands_out.element_count();
    for (uint64_t i = 0; i < n; ++i) {
      // The offset keeps zero energy finite: log10(1e-10) = -10 gives -2.5, while an energy of 1
      // gives about 0. Regrouping the factors could change the rounding.
      bands_out.data[i] = std::log10(bands_out.data[i] + kEnergyOffset) * 10.0f / 40.0f;
    }
  }
  // Two leading axes of extent 1 turn [W, E] into [1, 1, W, E].
  tensor::ops::unsqueeze::unsqueeze(bands_out, 0);
  tensor::ops::unsqueeze::unsqueeze(bands_out, 0);
  power.release();
  return bands_out;
}

}  // namespace zirvo::custom_layers::dfn::erb_features
