#pragma once
// Walks the feature-map sizes of a convolutional network once, when the network is built, so
// that a model whose sizes disagree is refused before anything runs: every convolution must
// read the channels the previous layer writes and fit its input, every batch norm must cover
// its channels, and no map or column matrix may exceed the element budget (a model file must
// not make a forward pass ask for more memory than a runner can ever own).

#include <cstdint>

#include "zirvo/src/layers/batch_norm_2d.h"
#include "zirvo/src/layers/conv2d.h"
#include "zirvo/src/layers/shape_check.h"

namespace zirvo::custom_layers::common::feature_map_plan {

struct MapSize {
  uint64_t channels = 0;
  uint64_t height = 0;
  uint64_t width = 0;
};

// Checks the convolution's weight and bias, that it reads map.channels channels and fits an
// input of map's height and width, and that its column matrix and output stay within
// max_elements; on success map becomes the output size.
layers::ShapeProblem plan_conv(const char* what, const layers::conv2d::Conv2d& conv, MapSize& map,
                               uint64_t max_elements);

// Checks the batch norm's statistics and that it covers map.channels channels.
layers::ShapeProblem plan_norm(const char* what, const layers::batch_norm_2d::BatchNorm2d& norm,
                               const MapSize& map);

// Channels x height x width within max_elements, computed without wrapping.
layers::ShapeProblem plan_budget(const char* what, const MapSize& map, uint64_t max_elements);

}  // namespace zirvo::custom_layers::common::feature_map_plan
