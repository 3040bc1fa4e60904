/*
 * Checks a chain of convolutions and batch norms by sizes alone, handing back the first problem as
 * a value. The caller threads one MapSize through the layers in running order: plan_conv tests it
 * against the convolution and then overwrites it with the output size, so the next call sees what
 * that layer writes. plan_norm only reads the map.
 */
#include "zirvo/src/custom_layers/common/feature_map_plan.h"

#include <string>

#include "zirvo/src/base/checked.h"

namespace zirvo::custom_layers::common::feature_map_plan {

using layers::shape_problem;
using layers::ShapeProblem;

namespace {

// An absent count stands for a product that overflowed, so it fails like a count above the budget.
bool within(std::optional<uint64_t> n, uint64_t max_elements) {
  return n.has_value() && *n <= max_elements;
}

// Passes an earlier overflow on, so a chain of factors needs only one test at its end.
std::optional<uint64_t> product(std::optional<uint64_t> a, uint64_t b) {
  return a ? checked_mul(*a, b) : std::nullopt;
}

}  // namespace

ShapeProblem plan_budget(const char* what, const MapSize& map, uint64_t max_elements) {
  const auto n = product(checked_mul(map.channels, map.height), map.width);
  if (!within(n, max_elements)) return shape_problem(what, "feature map too large");
  return std::nullopt;
}

ShapeProblem plan_conv(const char* what, const layers::conv2d::Conv2d& conv, MapSize& map,
                       uint64_t max_elements) {
  if (auto p = conv.check_shapes()) return shape_problem(what, *p);
  if (conv.bias != nullptr) {
    if (auto p = layers::check_run("bias", *conv.bias, conv.out_channels)) {
      return shape_problem(what, *p);
    }
  }
  if (conv.in_channels != map.channels) {
    return shape_problem(what, "reads " + std::to_string(conv.in_channels) +
                                   " channels, its input has " + std::to_string(map.channels));
  }
  const auto out = conv.output_size(map.height, map.width);
  if (!out) {
    return shape_problem(what, "kernel does not fit a " + std::to_string(map.height) + " x " +
                                   std::to_string(map.width) + " input");
  }
  // The column matrix has kernel height x kernel width x input channels values for each output
  // position. A 3 x 3 kernel over 16 channels with a 10 x 32 output needs 9 * 16 * 320 = 46080
  // elements, although the 16-channel output map itself would hold only 5120.
  const auto taps = checked_mul(conv.kernel_size[0], conv.kernel_size[1]);
  const auto columns = product(product(product(taps, map.channels), (*out)[0]), (*out)[1]);
  if (!within(columns, max_elements)) return shape_problem(what, "column matrix too large");
  map = MapSize{conv.out_channels, (*out)[0], (*out)[1]};
  return plan_budget(what, map, max_elements);
}

ShapeProblem plan_norm(const char* what, const layers::batch_norm_2d::BatchNorm2d& norm,
                       const MapSize& map) {
  if (auto p = norm.check_shapes()) return shape_problem(what, *p);
  if (norm.num_features != map.channels) {
    return shape_problem(what, "covers " + std::to_string(norm.num_features) +
                                   " channels, its input has " + std::to_string(map.channels));
  }
  return std::nullopt;
}

}  // namespace zirvo::custom_layers::common::feature_map_plan
