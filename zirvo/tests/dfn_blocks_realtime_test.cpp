// Per-frame passes of the Dfn blocks take all their memory from the arenas: after a first
// pass (which carves the kept GRU state from the bump arena) nothing is allocated from the
// system and no lock is taken.

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/cpp/alloc_counter.h"
#include "zirvo/src/custom_layers/common/deep_filter.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act_pixelshuffle.h"
#include "zirvo/src/custom_layers/dfn/erb_features.h"
#include "zirvo/src/custom_layers/dfn/erb_mask.h"
#include "zirvo/src/custom_layers/dfn/grouped_linear.h"
#include "zirvo/src/custom_layers/dfn/squeezed_gru.h"
#include "zirvo/src/tensor/ops/view.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

namespace cna = zirvo::custom_layers::common::conv2d_norm_act;
namespace dfn = zirvo::custom_layers::dfn;
using zirvo::layers::batch_norm_2d::BatchNorm2d;
using zirvo::layers::batch_norm_2d::BatchNorm2dParams;
using zirvo::layers::conv2d::Conv2d;
using zirvo::layers::conv2d::Conv2dMode;
using zirvo::layers::gru::GruLayerParams;
using zirvo::layers::linear::LinearParams;
using zirvo::tensor::Tensor;

Tensor view(const std::vector<float>& v, std::initializer_list<uint64_t> extents) {
  return Tensor::borrowed_contiguous(v.data(), extents);
}

TEST(DfnBlocksRealtime, PerFramePassesAllocateNothingAndTakeNoLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "allocation counting unavailable";
  auto set = zirvo_test::layer_arenas();
  const auto w = zirvo_test::random_values(4096, 1, -0.5f, 0.5f);
  const auto stats = zirvo_test::random_values(64, 2, 0.5f, 1.5f);
  const auto frames = zirvo_test::random_values(2 * 16 * 4, 3);

  // A separable 4 -> 4 block (depthwise (2, 3), pointwise, norm, ELU-free ReLU).
  cna::Conv2dNormActParams conv_params;
  conv_params.conv = LinearParams{view(w, {4, 6}), view(stats, {4})};
  conv_params.pointwise = LinearParams{view(w, {4, 4}), std::nullopt};
  conv_params.norm =
      BatchNorm2dParams{view(stats, {4}), view(stats, {4}), view(stats, {4}), view(stats, {4})};
  const cna::Conv2dNormActConfig conv_config{{2, 3}, 4,    4,    0,   2, 1, cna::Activation::ReLU,
                                             true,   true, true, true};
  ASSERT_EQ(cna::Conv2dNormAct::check(conv_config, conv_params), std::nullopt);
  const cna::Conv2dNormAct block(conv_config, conv_params);

  const Tensor shuffle_w = view(w, {8, 4 * 2 * 3});
  const zirvo::custom_layers::common::conv2d_norm_act_pixelshuffle::Conv2dNormActPixelShuffle
      shuffle{
          cna::BlockPadding{1, 1, 1, 0},
          std::nullopt,
          std::nullopt,
          2,
          4,
          Conv2d{shuffle_w, 4, 8, 1, {0, 0}, {1, 1}, {1, 1}, {2, 3}, nullptr, Conv2dMode::Standard},
          cna::Activation::SiLU};
  ASSERT_EQ(shuffle.check_shapes(), std::nullopt);

  dfn::grouped_linear::GroupedLinearParams linear_params;
  for (int g = 0; g < 2; ++g) linear_params.groups[g] = LinearParams{view(w, {8, 4}), std::nullopt};
  const dfn::grouped_linear::GroupedLinear linear({16, 8, 2}, linear_params);

  dfn::squeezed_gru::SqueezedGruParams gru_params;
  for (int g = 0; g < 2; ++g)
    gru_params.linear_in.groups[g] = LinearParams{view(w, {4, 4}), std::nullopt};
  gru_params.gru.layers[0] =
      GruLayerParams{view(w, {8, 24}), view(w, {8, 24}), view(w, {24}), view(w, {24})};
  gru_params.linear_out.emplace();
  for (int g = 0; g < 2; ++g)
    gru_params.linear_out->groups[g] = LinearParams{view(w, {4, 3}), std::nullopt};
  const dfn::squeezed_gru::SqueezedGruConfig gru_config{6, 1, 2, 1, true, 8, 8};
  ASSERT_EQ(dfn::squeezed_gru::SqueezedGru::check(gru_config, gru_params), std::nullopt);
  dfn::squeezed_gru::SqueezedGru gru(gru_config, gru_params);

  const Tensor feature_matrix = view(w, {16, 4});
  const Tensor mask_matrix = view(w, {4, 16});

  const auto pass = [&] {
    block.forward(*set, view(frames, {1, 4, 2, 16})).release();
    shuffle.forward(*set, view(frames, {1, 4, 2, 16})).release();
    linear.forward(*set, view(frames, {1, 1, 16})).release();
    gru.forward(*set, view(frames, {1, 1, 8})).release();
    Tensor gains =
        dfn::erb_features::erb_features(feature_matrix, true, *set, view(frames, {1, 2, 16, 4}));
    Tensor one = zirvo::tensor::ops::view::slice_view(gains, {{0, 1}, {0, 1}, {3, 4}, {0, 4}});
    Tensor contiguous = set->heap.alloc_tensor({1, 1, 1, 4});
    for (int i = 0; i < 4; ++i) contiguous.data[i] = one.data[i];
    gains.release();
    dfn::erb_mask::apply_erb_mask(contiguous, mask_matrix, view(frames, {1, 2, 1, 16}), *set)
        .release();
    contiguous.release();
    zirvo::custom_layers::common::complex_spectrogram_filter::complex_spectrogram_filter(
        *set, view(frames, {1, 2, 16, 4}), view(frames, {1, 2, 16, 4}))
        .release();
  };
  pass();  // carves the kept GRU state
  qor_testing::CountingScope scope;
  for (int frame = 0; frame < 3; ++frame) pass();
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
  zirvo_test::expect_arenas_hold_only(*set, {});
}

}  // namespace
