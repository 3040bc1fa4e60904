#pragma once
// A matrix addressed as data + row * row_stride + column * col_stride, in elements. The two
// strides are distinct types, so a call or a record that swaps them does not compile; every
// product entry and kernel takes its operands as these records, never as loose integers.

#include <cstdint>
#include <type_traits>

namespace zirvo::kernels {

struct RowStride {
  int64_t value;
};
struct ColStride {
  int64_t value;
};

template <typename T>
struct MatrixViewOf {
  T* data = nullptr;
  int64_t rs = 0;  // row stride
  int64_t cs = 0;  // column stride

  constexpr MatrixViewOf() = default;
  constexpr MatrixViewOf(T* data, RowStride rows, ColStride cols)
      : data(data), rs(rows.value), cs(cols.value) {}
  // A writable view is also a readable one.
  template <typename U>
  requires(!std::is_same_v<U, T>) constexpr MatrixViewOf(const MatrixViewOf<U>& other)
      : data(other.data), rs(other.rs), cs(other.cs) {}

  T& at(int64_t row, int64_t col) const { return data[row * rs + col * cs]; }
};

using MatrixView = MatrixViewOf<float>;
using ConstMatrixView = MatrixViewOf<const float>;

// Extents of a product D (m x n) := L (m x k) * R (k x n).
struct GemmDims {
  uint64_t m = 0, n = 0, k = 0;
};

}  // namespace zirvo::kernels
