/*
 * Compares weight tensors with the sizes a layer expects and reports a mismatch as text instead of
 * stopping. The check functions return an empty optional on success and otherwise build their
 * sentence through shape_problem. channel_value is the run-time reader that matches
 * check_per_channel: both address value c through the last stride.
 */
#include "zirvo/src/layers/shape_check.h"

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal_format.h"

namespace zirvo::layers {

ShapeProblem shape_problem(const char* what, const std::string& detail) {
  return std::string(what) + ": " + detail;
}

std::string describe_shape(const tensor::Tensor& t) {
  std::string s = "[";
  // Such a rank exceeds the four shape slots, so the dimensions are not read and just the number
  // is reported.
  if (t.rank > 4) return "rank " + std::to_string(t.rank);
  const auto dims = t.dims();
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(dims[i]);
  }
  return s + "]";
}

ShapeProblem check_matrix(const char* what, const tensor::Tensor& t, uint64_t rows,
                          uint64_t columns) {
  // A rank-2 tensor keeps its rows and columns in the last two of the four slots.
  if (t.rank != 2 || t.shape[2] != rows || t.shape[3] != columns) {
    return shape_problem(what, "expected [" + std::to_string(rows) + ", " +
                                   std::to_string(columns) + "], found " + describe_shape(t));
  }
  if (!t.addresses_within_len()) {
    return shape_problem(what, "strides reach beyond the stored values");
  }
  return std::nullopt;
}

ShapeProblem check_per_channel(const char* what, const tensor::Tensor& t, uint64_t count) {
  // Returning early also keeps count - 1 from wrapping below.
  if (count == 0) return std::nullopt;
  if (t.rank > 4 || t.strides[3] < 0) return shape_problem(what, "unsupported layout");
  // The 128-bit product cannot overflow. Three values at stride 2 end at offset 4 and need a len
  // of 5; at stride 0 one stored value serves every channel.
  const __int128 last = static_cast<__int128>(count - 1) * t.strides[3];
  if (last >= static_cast<__int128>(t.len)) {
    return shape_problem(
        what, "needs " + std::to_string(count) + " values, holds " + std::to_string(t.len));
  }
  return std::nullopt;
}

ShapeProblem check_run(const char* what, const tensor::Tensor& t, uint64_t count) {
  // Just the stored length counts here; rank and strides are ignored.
  if (t.len < count) {
    return shape_problem(
        what, "needs " + std::to_string(count) + " values, holds " + std::to_string(t.len));
  }
  return std::nullopt;
}

std::optional<uint64_t> conv_output_length(uint64_t length, uint64_t kernel, uint64_t stride,
                                           uint64_t padding, uint64_t dilation) noexcept {
  if (stride == 0 || kernel == 0) return std::nullopt;
  const auto twice = checked_mul(padding, uint64_t{2});
  if (!twice) return std::nullopt;
  const auto padded = checked_add(length, *twice);
  const auto reach = checked_mul(dilation, kernel - 1);
  if (!padded || !reach) return std::nullopt;
  const auto field = checked_add(*reach, uint64_t{1});
  if (!field || *padded < *field) return std::nullopt;
  // Length 10, kernel 3, stride 2, padding 1, dilation 1: (12 - 3) / 2 + 1 = 5. The final + 1
  // cannot overflow because the field is at least 1.
  return (*padded - *field) / stride + 1;
}

float channel_value(const tensor::Tensor& t, uint64_t c) noexcept {
  const uint64_t offset = c * static_cast<uint64_t>(t.strides[3]);
  check_index(offset, t.len);
  return t.data[offset];
}

}  // namespace zirvo::layers
