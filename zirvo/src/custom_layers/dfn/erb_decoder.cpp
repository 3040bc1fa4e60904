/*
 * Assembles the decoder's layers from a config and borrowed parameters, works out beforehand
 * whether they fit together, and runs them. The config functions serve both the constructor and
 * `check`, so the two describe the same layers. `check` follows the map extents through the blocks
 * in the order `forward` uses, from e3 up to e0, and returns the first mismatch as text, whereas
 * the constructor stops on a missing record. It therefore has to run before construction wherever
 * parameters may be incomplete. In `forward` each stage adds the previous result to a projected
 * skip map, which is why equal extents matter so much.
 */
#include "zirvo/src/custom_layers/dfn/erb_decoder.h"

#include <string>
#include <utility>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/math.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/reshape.h"

namespace zirvo::custom_layers::dfn::erb_decoder {

using common::conv2d_norm_act::BlockPadding;
using common::conv2d_norm_act::Conv2dNormAct;
using common::conv2d_norm_act::Conv2dNormActConfig;
using common::conv2d_norm_act_pixelshuffle::Conv2dNormActPixelShuffle;
using layers::shape_problem;
using layers::ShapeProblem;
using layers::batch_norm_2d::BatchNorm2d;
using layers::conv2d::Conv2d;
using layers::conv2d::Conv2dMode;
using qormodel::layers::Conv2dNormActParams;
using squeezed_gru::SqueezedGru;
using squeezed_gru::SqueezedGruConfig;
using tensor::Tensor;

namespace {

// Both texts are used in two ways: passed to `fatal` while a layer is built, or returned by
// `check` behind the layer's name.
constexpr const char* kNoSeparable =
    "Conv2dNormAct is configured with a separable layer but no weights were provided";
constexpr const char* kNoNorm =
    "Conv2dNormAct is configured with a norm layer but no weights were provided";

using Extent = std::array<uint64_t, 2>;  // (frames, bins)

std::string extent(const Extent& e) { return std::to_string(e[0]) + " x " + std::to_string(e[1]); }

// The proj layers, conv3 and output_conv: batch norm, centred frequency padding, causal time
// padding without lookahead.
Conv2dNormActConfig block(std::array<uint64_t, 2> kernel, uint64_t in, uint64_t out,
                          std::optional<Activation> activation, bool separable) {
  // Blocks differ only in kernel, channels and activation, while `separable` comes from the
  // config; the other values are fixed here, so changing one affects the proj layers, conv3 and
  // output_conv together.
  return Conv2dNormActConfig{kernel, in, out, 0, 1, 1, activation, true, true, separable, true};
}

Conv2dNormActConfig proj_config(const ErbDecoderConfig& c) {
  return block({1, 1}, c.conv_channels, c.conv_channels, Activation::ReLU, c.separable);
}

Conv2dNormActConfig conv3_config(const ErbDecoderConfig& c) {
  return block(c.conv_kernel, c.conv_channels, c.conv_channels, Activation::ReLU, c.separable);
}

Conv2dNormActConfig output_config(const ErbDecoderConfig& c) {
  return block(c.conv_kernel, c.conv_channels, 1, c.output_activation.value_or(Activation::Sigmoid),
               c.separable);
}

SqueezedGruConfig gru_config(const ErbDecoderConfig& c) {
  // The two pixel shuffles multiply the bins by 4 on the way up, so the GRU has to supply a
  // quarter of E * C values per row. With E = 32 and C = 64 that is 2048 / 4 = 512, or 8 bins of
  // 64 channels. A product that overflows becomes width 0, and the division drops any remainder.
  const uint64_t width = checked_mul(c.erb_bands, c.conv_channels).value_or(0) / 4;
  return SqueezedGruConfig{width, c.gru_layers,      c.linear_groups,  1,
                           true,  c.gru_hidden_size, c.gru_hidden_size};
}

// The records a pixel-shuffle layer needs, in the order the constructor looks for them.
const char* missing_record(const ErbDecoderConfig& c, const Conv2dNormActParams& p) {
  // When both records are absent, the pointwise one is reported; a norm is required whether or not
  // the layer is separable.
  if (c.separable && !p.pointwise) return kNoSeparable;
  if (!p.norm) return kNoNorm;
  return nullptr;
}

// The upsampling layer: C -> 2C channels (through a depthwise and a pointwise convolution
// when separable), batch norm over 2C, ReLU, then C channels at twice the bins.
Conv2dNormActPixelShuffle pixel_shuffle(const ErbDecoderConfig& c, const Conv2dNormActParams& p) {
  // Has to precede everything below, because `p.pointwise` and `p.norm` are dereferenced without
  // another test.
  if (const char* missing = missing_record(c, p)) fatal(missing);
  const uint64_t ch = c.conv_channels;
  const uint64_t kt = c.conv_kernel[0], kf = c.conv_kernel[1];
  // The unsigned subtraction would wrap for a kernel extent of 0, hence the guard here and for the
  // time axis.
  const uint64_t pad_f = kf == 0 ? 0 : kf - 1;
  // Padding totals kernel - 1 on each axis. In frequency it is split with the odd one going
  // second: 3 bins give 1 and 1, 4 bins give 1 and 2. In time it is all on one side: a kernel of 2
  // frames gives 1 and 0. The convolutions below get {0, 0} because the block carries the padding.
  const BlockPadding padding{pad_f / 2, pad_f - pad_f / 2, kt == 0 ? 0 : kt - 1, 0};
  const Tensor* bias = p.conv.bias ? &*p.conv.bias : nullptr;
  std::optional<Conv2d> pointwise;
  const uint64_t doubled = checked_mul(ch, uint64_t{2}).value_or(0);
  if (c.separable) {
    // With a single channel, one group per channel is just an ordinary convolution, so the
    // standard mode is chosen.
    const Conv2dMode mode = ch == 1 ? Conv2dMode::Standard : Conv2dMode::Depthwise;
    // The depthwise convolution keeps C channels; this 1x1 convolution produces the 2C that the
    // shuffle by 2 folds into C channels at twice the bins.
    pointwise.emplace(p.pointwise->weight, ch, doubled, 1, Extent{0, 0}, Extent{1, 1}, Extent{1, 1},
                      Extent{1, 1}, p.pointwise->bias ? &*p.pointwise->bias : nullptr,
                      Conv2dMode::Standard);
    return Conv2dNormActPixelShuffle{
        padding,
        BatchNorm2d::from_params(*p.norm, doubled, 1e-5f),
        std::move(pointwise),
        2,
        ch,
        Conv2d(p.conv.weight, ch, ch, ch, {0, 0}, {1, 1}, {1, 1}, c.conv_kernel, bias, mode),
        Activation::ReLU};
  }
  return Conv2dNormActPixelShuffle{padding,
                                   BatchNorm2d::from_params(*p.norm, doubled, 1e-5f),
                                   std::nullopt,
                                   2,
                                   ch,
                                   Conv2d(p.conv.weight, ch, doubled, 1, {0, 0}, {1, 1}, {1, 1},
                                          c.conv_kernel, bias, Conv2dMode::Standard),
                                   Activation::ReLU};
}

// conv2 is declared (and built) before conv1, but conv1's records are looked for first.
Conv2dNormActPixelShuffle pixel_shuffle_after(const ErbDecoderConfig& c,
                                              const Conv2dNormActParams& looked_for_first,
                                              const Conv2dNormActParams& p) {
  // Decides which text is reported when the two layers lack different records. If conv1 has no
  // norm and conv2 no pointwise weights, this stops with the norm text; building conv2 straight
  // away would stop with the separable one.
  if (const char* missing = missing_record(c, looked_for_first)) fatal(missing);
  return pixel_shuffle(c, p);
}

// One block's own check and its output extents over `in`.
ShapeProblem run_block(const char* name, const Conv2dNormActConfig& config,
                       const Conv2dNormActParams& params, const Extent& in, Extent& out) {
  // The block is constructed only once its own check has passed, and `out` is written only on
  // success.
  if (auto q = Conv2dNormAct::check(config, params)) return std::string(name) + ": " + *q;
  const auto size = Conv2dNormAct(config, params).output_size(in[0], in[1]);
  if (!size || (*size)[0] == 0 || (*size)[1] == 0) {
    return shape_problem(name, "the kernel does not fit an input of " + extent(in));
  }
  out = *size;
  return std::nullopt;
}

ShapeProblem run_shuffle(const char* name, const ErbDecoderConfig& c,
                         const Conv2dNormActParams& params, const Extent& in, Extent& out) {
  // Unlike `run_block`, this builds the layer before checking its shapes, and building stops on a
  // missing record. Callers must have ruled that out first to get the problem back as a value.
  const Conv2dNormActPixelShuffle layer = pixel_shuffle(c, params);
  if (auto q = layer.check_shapes()) return std::string(name) + ": " + *q;
  const auto size = layer.output_size(in[0], in[1]);
  if (!size || (*size)[0] == 0 || (*size)[1] == 0) {
    return shape_problem(name, "the kernel does not fit an input of " + extent(in));
  }
  out = *size;
  return std::nullopt;
}

// The two maps of a sum must have the same extents (both have C channels).
ShapeProblem same(const char* what, const Extent& a, const Extent& b) {
  if (a == b) return std::nullopt;
  return shape_problem(what, "adds a map of " + extent(b) + " to one of " + extent(a));
}

}  // namespace

// Members are initialised in their declaration order in the header, so conv2 is built before conv1
// whatever the order written here.
ErbDecoder::ErbDecoder(const ErbDecoderConfig& c, const ErbDecoderParams& p) noexcept
    : gru(gru_config(c), p.gru), proj3(proj_config(c), p.proj3), proj2(proj_config(c), p.proj2),
      proj1(proj_config(c), p.proj1), proj0(proj_config(c), p.proj0),
      conv3(conv3_config(c), p.conv3), conv2(pixel_shuffle_after(c, p.conv1, p.conv2)),
      conv1(pixel_shuffle(c, p.conv1)), output_conv(output_config(c), p.output_conv) {}

ShapeProblem ErbDecoder::check(const ErbDecoderConfig& c, const ErbDecoderParams& p,
                               const encoder::DfnEncoderSizes& sizes) {
  const char* what = "ERB decoder";
  // Without this, zero channels would make both sides of the width comparison below 0 and pass it.
  if (c.conv_channels == 0) return shape_problem(what, "zero channels");
  const SqueezedGruConfig recurrent = gru_config(c);
  if (auto q = SqueezedGru::check(recurrent, p.gru)) return "ERB decoder gru: " + *q;
  const uint64_t t = sizes.frames;
  const Extent e0{t, sizes.erb_bins[0]}, e1{t, sizes.erb_bins[1]}, e2{t, sizes.erb_bins[2]},
      e3{t, sizes.erb_bins[3]};
  // The GRU's rows are re-described as [T3, F3, C] and laid over e3's map.
  const auto map3 = checked_mul(e3[1], c.conv_channels);
  const uint64_t width = SqueezedGru(recurrent, p.gru).output_width();
  // `forward` infers the channel count from the row width, so the width must be exactly F3 * C:
  // 512 fits 8 bins of 64 channels, but not 10.
  if (!map3 || width != *map3) {
    return shape_problem(what, "GRU rows of " + std::to_string(width) + " values are not " +
                                   std::to_string(e3[1]) + " bins x " +
                                   std::to_string(c.conv_channels) + " channels");
  }

  // Each stage's output extents feed the next. With a centred kernel, E = 32 and e3 of 8 bins,
  // conv3 keeps 8, conv2 gives 16 and conv1 gives 32, so e2, e1 and e0 need 8, 16 and 32 bins.
  Extent x3{}, y3{}, x2{}, y2{}, x1{}, y1{}, x0{}, m{};
  if (auto q = run_block("ERB decoder proj3", proj_config(c), p.proj3, e3, x3)) return q;
  // The GRU map is laid out with e3's own frames and bins, so proj3 must leave them unchanged for
  // the sum.
  if (auto q = same("ERB decoder proj3", x3, e3)) return q;
  if (auto q = run_block("ERB decoder conv3", conv3_config(c), p.conv3, x3, y3)) return q;
  if (auto q = run_block("ERB decoder proj2", proj_config(c), p.proj2, e2, x2)) return q;
  if (auto q = same("ERB decoder proj2", x2, y3)) return q;
  // Both shuffle layers are examined before either is built, conv1 first as in the constructor, so
  // a missing record comes back as a message instead of stopping inside `pixel_shuffle`.
  if (c.separable && !p.conv1.pointwise) return std::string("ERB decoder conv1: ") + kNoSeparable;
  if (!p.conv1.norm) return std::string("ERB decoder conv1: ") + kNoNorm;
  if (c.separable && !p.conv2.pointwise) return std::string("ERB decoder conv2: ") + kNoSeparable;
  if (!p.conv2.norm) return std::string("ERB decoder conv2: ") + kNoNorm;
  if (auto q = run_shuffle("ERB decoder conv2", c, p.conv2, x2, y2)) return q;
  if (auto q = run_block("ERB decoder proj1", proj_config(c), p.proj1, e1, x1)) return q;
  if (auto q = same("ERB decoder proj1", x1, y2)) return q;
  if (auto q = run_shuffle("ERB decoder conv1", c, p.conv1, x1, y1)) return q;
  if (auto q = run_block("ERB decoder proj0", proj_config(c), p.proj0, e0, x0)) return q;
  if (auto q = same("ERB decoder proj0", x0, y1)) return q;
  if (auto q = run_block("ERB decoder output_conv", output_config(c), p.output_conv, x0, m)) {
    return q;
  }
  // Extents compare as (frames, bins), so this demands a single frame as well as E bands.
  if (m != Extent{1, c.erb_bands}) {
    return shape_problem(what, "gives gains of " + extent(m) + " where 1 x " +
                                   std::to_string(c.erb_bands) + " bands are read");
  }
  return std::nullopt;
}

Tensor ErbDecoder::forward(arena::ArenaSet& arenas, const Tensor& emb, Tensor e0, Tensor e1,
                           Tensor e2, Tensor e3) noexcept {
  if (e3.rank != 4) fatal("Unexpected input shape");
  // Read now because e3 is moved into proj3 further down, while the GRU output still needs these
  // extents.
  const uint64_t b = e3.shape[0], t3 = e3.shape[2], f3 = e3.shape[3];

  // The GRU consumes its input, whereas `emb` belongs to the caller and must survive, so a copy is
  // handed over.
  Tensor rows = arenas.stack.alloc(emb.dims());
  tensor::ops::copy::copy_strided(rows, emb);
  Tensor u = gru.forward(arenas, std::move(rows));  // [B, T', (E * C) / 4]
  // The -1 is filled in from the element count: one batch, one frame and 512 values over 8 bins
  // leave 64 channels.
  tensor::ops::reshape::reshape(
      u, {static_cast<int64_t>(b), static_cast<int64_t>(t3), static_cast<int64_t>(f3), -1});
  // Channels come out as the last axis of each row, but the convolution maps have them second;
  // adding without this reordering would mix channels with bins.
  Tensor p = tensor::ops::permute::permute(u, arenas, {0, 3, 1, 2});  // [B, C, T3, F3]
  u.release();

  Tensor x3 = proj3.forward(arenas, std::move(e3));
  // The sum is written into the projected skip map, so `p` can be released before conv3 runs. The
  // later stages follow the same pattern.
  tensor::ops::math::add_assign(x3, p);
  p.release();
  Tensor y3 = conv3.forward(arenas, std::move(x3));

  Tensor x2 = proj2.forward(arenas, std::move(e2));
  tensor::ops::math::add_assign(x2, y3);
  y3.release();
  Tensor y2 = conv2.forward(arenas, std::move(x2));  // twice the bins

  Tensor x1 = proj1.forward(arenas, std::move(e1));
  tensor::ops::math::add_assign(x1, y2);
  y2.release();
  Tensor y1 = conv1.forward(arenas, std::move(x1));

  Tensor x0 = proj0.forward(arenas, std::move(e0));
  tensor::ops::math::add_assign(x0, y1);
  y1.release();
  // No sum follows the last block; its single output channel holds the gains themselves.
  return output_conv.forward(arenas, std::move(x0));
}

}  // namespace zirvo::custom_layers::dfn::erb_decoder
