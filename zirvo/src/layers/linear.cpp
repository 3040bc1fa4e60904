/*
 * Multiplies input rows by a weight matrix and then adds a bias to the output rows, in two forms.
 * Linear::forward allocates its result, folding leading dimensions into rows before the product
 * and unfolding them afterwards; linear_into writes into the caller's tensor and follows its
 * strides. In both, the bias step must come after matmul, since it adds to the product already
 * stored in the output, and the input is released once nothing reads it any more.
 */
#include "zirvo/src/layers/linear.h"

#include <cinttypes>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::layers::linear {

using tensor::Tensor;

namespace {

// output[chunk] = bias + output[chunk] for every whole chunk of c elements.
void add_bias_chunks(Tensor& out, const Tensor& bias) {
  const uint64_t c = bias.element_count();
  // A chunk of 0 would never advance start, so the loop below could not end.
  if (c == 0) fatal("chunk size must be non-zero");
  // When the bias stores fewer than c values, the remaining columns of each chunk keep the bare
  // product.
  const uint64_t used = c < bias.len ? c : bias.len;
  const uint64_t total = out.element_count();
  float* o = out.data;
  const float* b = bias.data;
  for (uint64_t start = 0; start + c <= total; start += c) {
    for (uint64_t j = 0; j < used; ++j) o[start + j] = b[j] + o[start + j];
  }
}

}  // namespace

Tensor Linear::forward(arena::ArenaSet& arenas, Tensor input,
                       tensor::ops::matmul::ProductPath path) const noexcept {
  const uint64_t r = input.rank;
  tensor::check_rank(r);
  uint64_t rows = 0;
  Tensor left;
  Tensor copy;
  bool copied = false;
  if (r <= 2) {
    if (r == 0) fatal_index(0, 0);  // no first dimension
    rows = input.dims()[0];
    left = input.view();
  } else {
    const auto dims = input.dims();
    rows = 1;
    // Multiplies the leading dimensions only: [2, 5, 64] gives 10 rows, while the matrix width
    // below comes from in_features.
    for (uint64_t d = 0; d + 1 < r; ++d) {
      const auto p = checked_mul(rows, dims[d]);
      if (!p) fatal_capacity_overflow();
      rows = *p;
    }
    const Tensor* source = &input;
    // Viewing the data as one rows x in_features matrix needs packed row-major elements, so any
    // other layout goes through a packed copy. left merely borrows that memory, which is why the
    // copy is released after the product.
    if (!input.is_contiguous()) {
      copy = arenas.stack.alloc(dims);
      tensor::ops::copy::copy_strided(copy, input);
      source = &copy;
      copied = true;
    }
    left = Tensor::borrowed(
        source->data, source->len, 2, tensor::shape::Shape::place({rows, in_features}),
        tensor::strides::Strides::contiguous(tensor::shape::Shape::place({rows, in_features})));
  }

  Tensor out = arenas.heap.alloc_tensor({rows, out_features});
  tensor::ops::matmul::matmul(left, weight, out, path);
  if (bias != nullptr) add_bias_chunks(out, *bias);

  // Only the shape, strides and rank are rewritten, as the row-major order of the values is the
  // same either way: [10, out_features] becomes [2, 5, out_features].
  if (r >= 3) {
    uint64_t extents[4];
    const auto dims = input.dims();
    for (uint64_t d = 0; d + 1 < r; ++d) extents[d] = dims[d];
    extents[r - 1] = out_features;
    out.rank = r;
    out.shape = tensor::shape::Shape::place(std::span<const uint64_t>(extents, r));
    out.strides = tensor::strides::Strides::contiguous(out.shape);
  }
  if (copied) copy.release();
  input.release();
  return out;
}

void linear_into(const Tensor& weight, const Tensor* bias, Tensor input, Tensor& output,
                 tensor::ops::matmul::ProductPath path) noexcept {
  if (input.rank != 2) {
    fatal_format("%" PRIu64 "-dimensional inputs are not supported", input.rank);
  }
  tensor::ops::matmul::matmul(input, weight, output, path);
  if (bias != nullptr) {
    // Shapes and strides sit right-aligned in four slots, so a rank-2 output has its rows in slot
    // 2 and its columns in slot 3.
    const uint64_t first = 4 - output.rank;
    const uint64_t rows = output.shape[first], cols = output.shape[first + 1];
    const int64_t rs = output.strides[first], cs = output.strides[first + 1];
    const int64_t bs = bias->strides[3];
    for (uint64_t i = 0; i < rows; ++i) {
      // A row whose bias and output offsets all lie in range (one check of each end) is
      // added without per-element checks; the adds are the same, in the same order.
      const uint64_t row = i * static_cast<uint64_t>(rs);
      if (cs == 1 && bs == 1 && tensor::ops::detail::row_in_range(0, cols, 1, bias->len) &&
          tensor::ops::detail::row_in_range(row, cols, 1, output.len)) {
        float* o = output.data + row;
        const float* b = bias->data;
        for (uint64_t j = 0; j < cols; ++j) o[j] = b[j] + o[j];
        continue;
      }
      for (uint64_t j = 0; j < cols; ++j) {
        // Offsets wrap to huge values when negative, so one unsigned check covers both ends.
        const uint64_t bo = j * static_cast<uint64_t>(bs);
        // The sum is taken modulo 2^64, so a negative column stride still lands correctly: with rs
        // = 4, cs = -1, i = 1 and j = 1 it is 4 + (2^64 - 1), which comes to 3.
        const uint64_t oo = i * static_cast<uint64_t>(rs) + j * static_cast<uint64_t>(cs);
        check_index(bo, bias->len);
        check_index(oo, output.len);
        output.data[oo] = bias->data[bo] + output.data[oo];
      }
    }
  }
  input.release();
}

}  // namespace zirvo::layers::linear
