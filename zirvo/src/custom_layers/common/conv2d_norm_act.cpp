/*
 * Builds and runs a convolution block: padding, main convolution, optional pointwise convolution,
 * optional normalisation, activation. plan_of alone turns the configuration into padding, groups
 * and mode, and both the constructor and check use it, so they judge a configuration alike. check
 * returns as a problem what the constructor or forward would stop on, and should therefore run
 * first. In forward the bias of the last convolution is added either by that convolution or by the
 * normalisation, and block_bias decides which for both convolutions at once.
 */
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"

#include <string>
#include <utility>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/pad.h"

namespace zirvo::custom_layers::common::conv2d_norm_act {

using layers::shape_problem;
using layers::ShapeProblem;
using layers::batch_norm_2d::BatchNorm2d;
using layers::conv2d::BiasAdd;
using layers::conv2d::Conv2d;
using layers::conv2d::Conv2dMode;
using tensor::Tensor;

namespace {

// Shared by the constructor, which stops with this text, and check, which returns it.
constexpr const char* kNoSeparableWeights =
    "Conv2dNormAct is configured with a separable layer but no weights were provided";
constexpr const char* kNoNormWeights =
    "Conv2dNormAct is configured with a norm layer but no weights were provided";
constexpr const char* kLeakyRelu = "LeakyReLU activation is not supported in Conv2dNormAct";
constexpr float kNormEps = 1e-5f;

// Everything the configuration alone decides about the block.
struct Plan {
  const char* problem = nullptr;  // set when the configuration cannot be built
  // Padding applied as a separate step before the convolution; absent when there is none to apply.
  std::optional<BlockPadding> padding;
  uint64_t conv_freq_padding = 0;  // the convolution's own (symmetric) frequency padding
  uint64_t groups = 1;
  Conv2dMode mode = Conv2dMode::Standard;
  bool wants_pointwise = false;
};

// Kernel extents are ordered time, then frequency. When problem is set the function returns early
// and the remaining fields may still hold defaults, so problem has to be looked at before the plan
// is relied on.
Plan plan_of(const Conv2dNormActConfig& c) {
  Plan p;
  const uint64_t kt = c.kernel_size[0], kf = c.kernel_size[1];
  // Refused first because kt - 1 and kf - 1 below would wrap for a zero extent.
  if (kt == 0 || kf == 0) {
    p.problem = "zero kernel extent";
    return p;
  }
  uint64_t pad_low = 0, pad_high = 0;
  if (c.freq_padding) {
    // A kernel of 3 with dilation 2 needs 4 bins in total, split 2 and 2. A kernel of 4 with
    // dilation 1 needs 3, split 1 below and 2 above.
    const auto total = checked_mul(kf - 1, c.freq_dilation);
    if (!total) {
      p.problem = "frequency padding overflows";
      return p;
    }
    pad_low = *total / 2;
    pad_high = *total - pad_low;
  }
  // Equal halves can be left to the convolution's own padding, which saves a padded copy. Unequal
  // ones have to be applied explicitly.
  const bool symmetric = c.freq_padding && pad_low == pad_high;
  uint64_t before = 0, after = 0;
  if (c.time_padding) {
    // An unsigned kt - 1 - lookahead would wrap into an enormous padding.
    if (c.lookahead > kt - 1) {
      p.problem = "lookahead exceeds the kernel's time extent minus 1";
      return p;
    }
    // Together the two add kt - 1 frames, so the frame count is kept. With kt = 3, a lookahead of
    // 0 pads 2 before and 0 after, so no output frame depends on a later input frame; a lookahead
    // of 1 pads 1 and 1.
    before = kt - 1 - c.lookahead;
    after = c.lookahead;
  }
  const BlockPadding explicit_padding{symmetric ? 0 : pad_low, symmetric ? 0 : pad_high, before,
                                      after};
  if (explicit_padding.freq_left != 0 || explicit_padding.freq_right != 0 || before != 0 ||
      after != 0) {
    p.padding = explicit_padding;
  }
  p.conv_freq_padding = symmetric ? pad_low : 0;
  // Separable 16 to 32 channels gives 16 groups and Depthwise; 16 to 24 gives 8 groups and
  // Grouped. Coprime counts such as 3 and 4 give 1 group, which is a Standard convolution after
  // all. The zero test below keeps the modulo from dividing by zero when both counts are 0.
  p.groups = c.separable ? gcd(c.in_channels, c.out_channels) : 1;
  if (p.groups == 1) {
    p.mode = Conv2dMode::Standard;
  } else if (p.groups == c.in_channels && c.in_channels != 0 &&
             c.out_channels % c.in_channels == 0) {
    p.mode = Conv2dMode::Depthwise;
  } else {
    p.mode = Conv2dMode::Grouped;
  }
  // Groups do not exchange information, so a 1 x 1 convolution across all channels follows to mix
  // them. It is left out when there is one group or the main kernel is itself 1 x 1.
  p.wants_pointwise = p.groups != 1 && !(kt == 1 && kf == 1);
  return p;
}

// Time padding is 0 here because it is applied beforehand, and dilation and stride act on
// frequency only. The bias is held as a pointer into params, so the record must outlive the block.
Conv2d main_conv(const Conv2dNormActConfig& c, const Plan& p, const Conv2dNormActParams& params) {
  return Conv2d{params.conv.weight,
                c.in_channels,
                c.out_channels,
                p.groups,
                {0, p.conv_freq_padding},
                {1, c.freq_dilation},
                {1, c.freq_stride},
                c.kernel_size,
                params.conv.bias ? &*params.conv.bias : nullptr,
                p.mode};
}

Conv2d pointwise_conv(uint64_t channels, const layers::conv2d::Conv2dParams& params) {
  return Conv2d{params.weight,
                channels,
                channels,
                1,
                {0, 0},
                {1, 1},
                {1, 1},
                {1, 1},
                params.bias ? &*params.bias : nullptr,
                Conv2dMode::Standard};
}

uint64_t add_or_stop(uint64_t a, uint64_t b, uint64_t c) {
  const auto ab = checked_add(a, b);
  const auto abc = ab ? checked_add(*ab, c) : std::nullopt;
  if (!abc) fatal_capacity_overflow();
  return *abc;
}

}  // namespace

// Euclid's algorithm: (16, 24) goes to (24, 16), (16, 8), (8, 0) and gives 8. If one argument is 0
// the other is returned, and two zeros give 0.
uint64_t gcd(uint64_t a, uint64_t b) noexcept {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

// Predicts the size padded_convolution would produce without running it. Padding that overflows
// gives nullopt here, where the real run would stop.
std::optional<std::array<uint64_t, 2>> padded_output_size(
    const std::optional<BlockPadding>& padding, const Conv2d& conv, uint64_t frames,
    uint64_t bins) noexcept {
  if (padding) {
    const auto t = checked_add(frames, padding->time_before);
    const auto t2 = t ? checked_add(*t, padding->time_after) : std::nullopt;
    const auto f = checked_add(bins, padding->freq_left);
    const auto f2 = f ? checked_add(*f, padding->freq_right) : std::nullopt;
    if (!t2 || !f2) return std::nullopt;
    frames = *t2;
    bins = *f2;
  }
  return conv.output_size(frames, bins);
}

Tensor padded_convolution(const std::optional<BlockPadding>& padding, const Conv2d& conv,
                          arena::ArenaSet& arenas, Tensor& x, BiasAdd bias) noexcept {
  using tensor::ops::matmul::ProductPath;
  // Without padding x is moved into the convolution; with padding it is only read and stays with
  // the caller, who has to release it.
  if (!padding) return conv.forward(arenas, std::move(x), ProductPath::RealTime, bias);
  tensor::check_rank(x.rank);
  if (x.rank < 2) fatal_index(1, x.rank);
  uint64_t extents[4];
  const auto dims = x.dims();
  for (uint64_t d = 0; d < x.rank; ++d) extents[d] = dims[d];
  // The last axis is frequency and the one before it time, whatever axes come in front.
  extents[x.rank - 1] = add_or_stop(extents[x.rank - 1], padding->freq_left, padding->freq_right);
  extents[x.rank - 2] = add_or_stop(extents[x.rank - 2], padding->time_before, padding->time_after);
  Tensor padded = arenas.stack.alloc(std::span<const uint64_t>(extents, x.rank));
  tensor::ops::pad::pad_into(x, padded,
                             tensor::ops::pad::Padding{padding->freq_left, padding->freq_right,
                                                       padding->time_before, padding->time_after});
  Tensor y = conv.forward(arenas, padded.view(), ProductPath::RealTime, bias);
  padded.release();
  return y;
}

// Only the last convolution may leave its bias to the caller. With a pointwise stage the main bias
// must already be in the values the pointwise convolution mixes, so it is added there even when
// fusing.
BlockBias block_bias(bool has_pointwise, bool fuse_bias) noexcept {
  const BiasAdd last = fuse_bias ? BiasAdd::LeftToCaller : BiasAdd::InConvolution;
  return has_pointwise ? BlockBias{BiasAdd::InConvolution, last}
                       : BlockBias{last, BiasAdd::InConvolution};
}

// The member initialiser needs the plan before the body runs, so it is computed twice. A refused
// configuration is only noticed in the body, which stops before the block can be used.
Conv2dNormAct::Conv2dNormAct(const Conv2dNormActConfig& config,
                             const Conv2dNormActParams& params) noexcept
    : conv(main_conv(config, plan_of(config), params)), activation(config.activation) {
  const Plan p = plan_of(config);
  if (p.problem != nullptr) fatal_format("Conv2dNormAct: %s", p.problem);
  padding = p.padding;
  if (p.wants_pointwise) {
    if (!params.pointwise) fatal(kNoSeparableWeights);
    pointwise.emplace(pointwise_conv(config.out_channels, *params.pointwise));
  }
  if (config.batch_norm) {
    if (!params.norm) fatal(kNoNormWeights);
    norm.emplace(BatchNorm2d::from_params(*params.norm, config.out_channels, kNormEps));
  }
}

ShapeProblem Conv2dNormAct::check(const Conv2dNormActConfig& config,
                                  const Conv2dNormActParams& params) {
  const char* what = "Conv2dNormAct";
  const Plan p = plan_of(config);
  if (p.problem != nullptr) return shape_problem(what, p.problem);
  if (config.in_channels == 0 || config.out_channels == 0) {
    return shape_problem(what, "zero input or output channels");
  }
  // The constructor accepts this activation and forward would stop on it, so it has to be caught
  // here.
  if (config.activation == Activation::LeakyReLU) return std::string(kLeakyRelu);
  if (p.wants_pointwise && !params.pointwise) return std::string(kNoSeparableWeights);
  if (config.batch_norm && !params.norm) return std::string(kNoNormWeights);
  // Built only after the tests above, since the constructor would abort on those cases instead of
  // returning a problem.
  const Conv2dNormAct block(config, params);
  if (auto problem = block.conv.check_shapes()) return problem;
  if (block.pointwise) {
    if (auto problem = block.pointwise->check_shapes()) return problem;
  }
  if (block.norm) {
    if (auto problem = block.norm->check_shapes()) return problem;
  }
  return std::nullopt;
}

std::optional<std::array<uint64_t, 2>> Conv2dNormAct::output_size(uint64_t frames,
                                                                  uint64_t bins) const noexcept {
  return padded_output_size(padding, conv, frames, bins);
}

Tensor Conv2dNormAct::forward(arena::ArenaSet& arenas, Tensor x) const noexcept {
  // The normalisation runs in place on the convolution's fresh (contiguous) result, with the
  // last convolution's bias add before it and the activation after it in the same pass;
  // LeakyReLU is refused below, after the normalisation, as the separate passes always did.
  const Activation act = activation.value_or(Activation::Linear);
  // True for a block with a norm and any other activation, a missing one counting as Linear.
  const bool fused = norm && act != Activation::LeakyReLU;
  const BlockBias bias = block_bias(pointwise.has_value(), fused);
  Tensor y = padded_convolution(padding, conv, arenas, x, bias.main);
  x.release();
  if (pointwise) {
    y = pointwise->forward(arenas, std::move(y), tensor::ops::matmul::ProductPath::RealTime,
                           bias.pointwise);
  }
  if (fused) {
    // This must be the bias of the convolution that was told to leave it out: the pointwise one if
    // present, otherwise the main one. A mismatch would drop one bias and add another twice.
    norm->forward_in_place(y, pointwise ? pointwise->bias : conv.bias, act);
    return y;
  }
  // A norm reaches this line only together with LeakyReLU, which stops just below. A block without
  // a norm gets its activation from the switch.
  if (norm) y = norm->forward(arenas, std::move(y));
  if (activation) {
    switch (*activation) {
      case Activation::LeakyReLU: fatal(kLeakyRelu);
      case Activation::Linear: break;
      default: tensor::ops::activations::apply(y, *activation);
    }
  }
  return y;
}

}  // namespace zirvo::custom_layers::common::conv2d_norm_act
