// Forward passes of the layers at per-frame sizes take all their memory from the arenas: no
// system allocation and no lock once the kept GRU state exists.

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/cpp/alloc_counter.h"
#include "zirvo/src/custom_layers/observability_unet/attention_pool.h"
#include "zirvo/src/layers/batch_norm_2d.h"
#include "zirvo/src/layers/conv1d.h"
#include "zirvo/src/layers/conv2d.h"
#include "zirvo/src/layers/gru.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

using zirvo::layers::conv2d::Conv2d;
using zirvo::layers::conv2d::Conv2dMode;
using zirvo::tensor::Tensor;

// The weights, the layers and the first GRU call are set up before counting starts, so only the
// three frames inside the scope are measured. The layer results are released in the frame that
// made them, apart from the GRU state, which is carried on to the next frame.
TEST(LayersRealtime, PerFrameForwardPassesAllocateNothing) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "allocation counting unavailable";
  auto set = zirvo_test::layer_arenas();
  // These 192 values feed all the layers through different extents: {1, 4, 3, 16} and {4, 3, 16}
  // use all of them, {4, 12} the first 48 and {1, 12} the first 12. The tensors only borrow the
  // vector, so it has to outlive them.
  const auto x = zirvo_test::random_values(4 * 3 * 16, 1);
  const auto w_std = zirvo_test::random_values(8 * 4 * 3, 2);
  const auto w_dw = zirvo_test::random_values(4 * 9, 3);
  const auto w_pc = zirvo_test::random_values(4 * 10, 4);
  const auto stats = zirvo_test::random_values(8, 5, 0.5f, 1.5f);
  // Twelve weights for each of the 8 outputs, 4 input channels times 3 kernel taps. The 1-D
  // convolution below borrows the same weights.
  const Tensor weight_std = Tensor::borrowed_contiguous(w_std.data(), {8, 12});
  const Tensor weight_dw = Tensor::borrowed_contiguous(w_dw.data(), {4, 9});
  const Tensor weight_pc = Tensor::borrowed_contiguous(w_pc.data(), {4, 10});
  const Tensor stat = Tensor::borrowed_contiguous(stats.data(), {8});
  const Conv2d standard{weight_std, 4,      8,      1,       {0, 1},
                        {1, 1},     {1, 2}, {1, 3}, nullptr, Conv2dMode::Standard};
  const Conv2d depthwise{weight_dw, 4,      4,      1,       {1, 1},
                         {1, 1},    {1, 1}, {3, 3}, nullptr, Conv2dMode::Depthwise};
  const Conv2d per_channel{weight_pc, 4,      4,      1,       {0, 1},
                           {1, 1},    {1, 1}, {2, 5}, nullptr, Conv2dMode::Depthwise};
  const zirvo::layers::batch_norm_2d::BatchNorm2d bn{stat, stat, stat, stat, 8, 1e-5f};
  const zirvo::layers::conv1d::Conv1d conv1d{weight_std, 4, 8, 1, 1, 1, 1, 3, nullptr, 0};

  zirvo::layers::gru::GruParams gru_params;
  const auto wih = zirvo_test::random_values(12 * 24, 6);
  const auto whh = zirvo_test::random_values(8 * 24, 7);
  const auto bias = zirvo_test::random_values(24, 8);
  gru_params.layers[0] =
      zirvo::layers::gru::GruLayerParams{Tensor::borrowed_contiguous(wih.data(), {12, 24}),
                                         Tensor::borrowed_contiguous(whh.data(), {8, 24}),
                                         Tensor::borrowed_contiguous(bias.data(), {24}),
                                         Tensor::borrowed_contiguous(bias.data(), {24})};
  const zirvo::layers::gru::Gru gru(zirvo::layers::gru::GruConfig{12, 8, 1, 0, 1}, gru_params);
  // The first call carves the kept state; its output is released with the temporary.
  std::optional<Tensor> kept =
      gru.forward(*set, Tensor::borrowed_contiguous(x.data(), {1, 12}), std::nullopt).state;

  qor_testing::CountingScope scope;
  for (int frame = 0; frame < 3; ++frame) {
    Tensor a = standard.forward(*set, Tensor::borrowed_contiguous(x.data(), {1, 4, 3, 16}));
    // The batch norm has 8 statistics to match the 8 channels the convolution puts out. The tensor
    // is moved in and a then names the result, so the release below gives back the batch norm's
    // output.
    a = bn.forward(*set, std::move(a));
    a.release();
    depthwise.forward(*set, Tensor::borrowed_contiguous(x.data(), {4, 3, 16})).release();
    per_channel.forward(*set, Tensor::borrowed_contiguous(x.data(), {4, 3, 16})).release();
    conv1d.forward(*set, Tensor::borrowed_contiguous(x.data(), {4, 12})).release();
    // The state is moved in, which leaves kept without a usable tensor until the new state is
    // stored in it at the end of the frame.
    auto out = gru.forward(*set, Tensor::borrowed_contiguous(x.data(), {1, 12}), std::move(kept));
    out.output.release();
    kept = std::move(out.state);
  }
  // The scope was opened before the loop, so these totals cover all three frames together.
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

}  // namespace
