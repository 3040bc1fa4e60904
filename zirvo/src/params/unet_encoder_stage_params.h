#pragma once
// The stored weights of a UNet encoder stage: two convolutions, each with its batch
// normalisation.

#include "zirvo/src/params/batch_norm_2d_params.h"
#include "zirvo/src/params/linear_params.h"

namespace zirvo::custom_layers::observability_unet::unet_encoder_stage {

struct UnetEncoderStageParams {
  layers::conv2d::Conv2dParams conv1;
  layers::batch_norm_2d::BatchNorm2dParams bn1;
  layers::conv2d::Conv2dParams conv2;
  layers::batch_norm_2d::BatchNorm2dParams bn2;
};

}  // namespace zirvo::custom_layers::observability_unet::unet_encoder_stage
