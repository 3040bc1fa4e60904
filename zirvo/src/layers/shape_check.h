#pragma once
// Build-time consistency checks between a layer's settings and its weights.
//
// The forward passes trust their records: a weight with too few rows or a wrong inner width
// would leave outputs unwritten or stop the program in the middle of a frame. A network builder
// calls a layer's `check_shapes` once, before anything runs, and refuses a model whose weights
// do not fit; the answer is the first inconsistency found, as a sentence, or nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers {

using ShapeProblem = std::optional<std::string>;

// "{what}: {detail}" as a problem.
ShapeProblem shape_problem(const char* what, const std::string& detail);

// The tensor as "[a, b, c]".
std::string describe_shape(const tensor::Tensor& t);

// A rank-2 matrix of exactly rows x columns whose elements all lie inside its len.
ShapeProblem check_matrix(const char* what, const tensor::Tensor& t, uint64_t rows,
                          uint64_t columns);

// At least `count` values, reachable at offsets c x (last stride) for c < count.
ShapeProblem check_per_channel(const char* what, const tensor::Tensor& t, uint64_t count);

// At least `count` values read as one contiguous run from the data.
ShapeProblem check_run(const char* what, const tensor::Tensor& t, uint64_t count);

// Output length of a convolution along one axis:
// (length + 2 padding - dilation (kernel - 1) - 1) / stride + 1. Nothing when the stride or the
// kernel is 0, when the sizes overflow, or when the padded input is shorter than the dilated
// kernel (the unsigned formula would wrap).
std::optional<uint64_t> conv_output_length(uint64_t length, uint64_t kernel, uint64_t stride,
                                           uint64_t padding, uint64_t dilation) noexcept;

// Value c of a per-channel parameter: the element at offset c x (last stride), checked
// against the len (fatal index error otherwise).
float channel_value(const tensor::Tensor& t, uint64_t c) noexcept;

}  // namespace zirvo::layers
