#pragma once
// The spatial settings of a 2-D convolution as the layer and its kernels both take them.

#include <cstdint>

namespace zirvo::kernels {

// A pair of values along the two spatial axes (height, width). Each role has its own type, so a
// geometry written with two roles swapped does not compile.
template <int Role>
struct Axes2 {
  uint64_t h = 0;
  uint64_t w = 0;
};
using KernelExtent = Axes2<0>;
using ConvStride = Axes2<1>;
using ConvPadding = Axes2<2>;
using ConvDilation = Axes2<3>;
using OutputExtent = Axes2<4>;

// `count` values from `data`.
template <typename T>
struct SpanOf {
  T* data = nullptr;
  uint64_t count = 0;
};

// Channels, rows and columns of a [C, H, W] map.
struct MapExtent {
  uint64_t channels = 0;
  uint64_t height = 0;
  uint64_t width = 0;
};

}  // namespace zirvo::kernels
