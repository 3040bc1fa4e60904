// The speech-enhancement network end to end: model file, factory, enhancement and
// target-speaker runners, against a double-precision NumPy reference written from the
// network's description (tests/support/reference/dfn_reference.py), over 100 frames and more
// of a noisy signal, so the three kept states matter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "model-runner/src/networks/dfn.h"
#include "model-runner/src/runners/runner_records.h"
#include "model-runner/tests/model_loading.h"
#include "tests/support/cpp/expect_fatal.h"
#include "tests/support/cpp/reference_data.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/dfn/deep_filter_net.h"

namespace model_runner {
namespace {

using model_runner_testing::as_bins;
using model_runner_testing::case_index;
using model_runner_testing::load_case_models;
using model_runner_testing::load_models;
using model_runner_testing::LoadedModel;
using model_runner_testing::made;
using model_runner_testing::ReferenceSuite;
using qor_testing::ReferenceCase;
using qor_testing::ReferenceCases;
using zirvo::custom_layers::dfn::deep_filter_net::DeepFilterNet;
using zirvo::tensor::Tensor;

constexpr double kBinTolerance = 1e-4;          // relative to the frame's peak magnitude
constexpr double kProbabilityTolerance = 1e-5;  // absolute

DeepFilterNet& network_of(const ModelRunner& runner) {
  auto* net = runners::storage_of(runner).model.get<networks::DfnNetwork>();
  if (net == nullptr) throw std::runtime_error("not a Dfn runner");
  return net->layers();
}

struct Pass {
  std::vector<Bin> frames;  // enhanced, frame after frame
  std::vector<OptionalF32> values;
};

// One process call per frame of `input` (F bins each), on copies of the frames.
Pass run(ModelRunner& runner, const std::vector<Bin>& input, std::uint64_t bins) {
  Pass out;
  out.frames = input;
  for (std::size_t at = 0; at + bins <= out.frames.size(); at += bins) {
    out.values.push_back(runner.process_frame(out.frames.data() + at, bins));
  }
  return out;
}

bool same_bits(const std::vector<Bin>& a, const std::vector<Bin>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Bin)) == 0;
}

// A [1, D] owned tensor holding `values`.
Tensor row_tensor(const std::vector<float>& values) {
  Tensor t = Tensor::zeros({1, values.size()});
  std::copy(values.begin(), values.end(), t.data);
  return t;
}

// Every band gain at its floor: the output convolution's batch norm gives -100 everywhere
// (written into the file's own weights, which the network views).
void floor_gains(const ModelDescription& model) {
  const auto& norm = *model.network.dfn()->erb_decoder.output_conv.norm;
  std::fill(norm.weight.data, norm.weight.data + norm.weight.len, 0.0f);
  std::fill(norm.bias.data, norm.bias.data + norm.bias.len, -100.0f);
}

class DfnReference : public ReferenceSuite<DfnReference> {
 public:
  static constexpr const char* kScript = "tests/support/reference/dfn_reference.py";

 protected:
  static void SetUpTestSuite() {
    ReferenceSuite::SetUpTestSuite();
    for (std::size_t i = 0; i < cases_->cases().size(); ++i) {
      if (cases_->cases()[i].count("floor") != 0 && (*models_)[i].model) {
        floor_gains(*(*models_)[i].model);
      }
    }
  }

  static std::vector<Bin> input(std::size_t i) {
    return as_bins(cases_->array<float>(at(i), "frames"));
  }

  // A runner of the case's kind; a target-speaker case with a speaker stores its embedding.
  static ModelRunner create(std::size_t i) {
    const ReferenceCase& c = at(i);
    const bool tse = c.text("kind") == "TseEnhancement";
    ModelRunner r = create_as(i, tse ? RunnerKind::TseEnhancement : RunnerKind::Enhancement);
    if (r && c.count("speaker") != 0) {
      const SpeakerEmbedding e{row_tensor(cases_->array<float>(c, "speaker")),
                               c.count("speaker_id")};
      EXPECT_EQ(r.set_embedding(e).tag, SetEmbeddingTag::Stored);
    }
    return r;
  }
};

TEST_F(DfnReference, EnhancedFramesAndProbabilitiesFollowTheReference) {
  ASSERT_TRUE(cases_->ok());
  ASSERT_EQ(models_->size(), cases_->cases().size());
  for (std::size_t i = 0; i < cases_->cases().size(); ++i) {
    const ReferenceCase& c = at(i);
    SCOPED_TRACE(c.name());
    ModelRunner created = create(i);
    ASSERT_TRUE(created);
    const std::uint64_t bins = c.count("bins");
    const std::vector<double> want = cases_->array<double>(c, "out");
    const Pass got = run(created, input(i), bins);
    ASSERT_GE(got.values.size(), 100u);
    ASSERT_EQ(want.size(), got.frames.size() * 2);
    std::vector<double> probs;
    if (c.count("vad") != 0) probs = cases_->array<double>(c, "probs");
    for (std::size_t n = 0; n < got.values.size(); ++n) {
      SCOPED_TRACE("frame " + std::to_string(n));
      const double* ref = want.data() + n * bins * 2;
      double peak = 0.0;
      for (std::uint64_t k = 0; k < bins; ++k)
        peak = std::max(peak, std::hypot(ref[2 * k], ref[2 * k + 1]));
      const double tolerance = kBinTolerance * std::max(peak, 1e-30);
      for (std::uint64_t k = 0; k < bins; ++k) {
        const Bin b = got.frames[n * bins + k];
        ASSERT_NEAR(b.real(), ref[2 * k], tolerance) << "bin " << k;
        ASSERT_NEAR(b.imag(), ref[2 * k + 1], tolerance) << "bin " << k;
      }
      ASSERT_EQ(got.values[n].has_value(), c.count("vad") != 0);
      if (got.values[n].has_value()) {
        ASSERT_NEAR(got.values[n].value, probs[n], kProbabilityTolerance);
      }
    }
  }
}

// With every gain at its floor the bins above the deep filter are the frame two hops back
// times 1e-4 (each bin lies in exactly one band of the writer's mask).
TEST_F(DfnReference, GainsAtTheFloorScaleTheFrameByTheFloor) {
  const std::size_t i = find("tiny_full_floor");
  ModelRunner created = create(i);
  ASSERT_TRUE(created);
  const DeepFilterNet& net = network_of(created);
  const std::uint64_t bins = at(i).count("bins");
  const std::vector<Bin> in = input(i);
  const Pass got = run(created, in, bins);
  int checked = 0;
  for (std::size_t n = 2; n < got.values.size(); ++n) {
    for (std::uint64_t k = net.df_bins; k < bins; ++k) {
      const Bin want = in[(n - 2) * bins + k] * 1e-4f;
      const Bin have = got.frames[n * bins + k];
      ASSERT_NEAR(have.real(), want.real(), 1e-5 * std::abs(want) + 1e-12) << n << " " << k;
      ASSERT_NEAR(have.imag(), want.imag(), 1e-5 * std::abs(want) + 1e-12) << n << " " << k;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

// T = 5, L = 2 and an input lookahead of 2 with a 3-frame input kernel: the window is history
// frames 2, 3 and 4 and the output is frame 2, two frames behind the newest.
TEST_F(DfnReference, TheOutputFrameIsTwoBehindTheNewest) {
  const std::size_t i = find("tiny_lookahead");
  ModelRunner created = create(i);
  ASSERT_TRUE(created);
  const DeepFilterNet& net = network_of(created);
  EXPECT_EQ(net.window.start, 2u);
  EXPECT_EQ(net.window.end, 5u);
  EXPECT_EQ(net.window.out_frame, 2u);
  // One frame with content, every other one silent: the high band answers two hops later only.
  const std::uint64_t bins = at(i).count("bins");
  std::vector<Bin> in(30 * bins, Bin(0.0f, 0.0f));
  for (std::uint64_t k = 0; k < bins; ++k) in[10 * bins + k] = Bin(1.0f, -0.5f);
  const Pass got = run(created, in, bins);
  for (std::size_t n = 0; n < got.values.size(); ++n) {
    bool any = false;
    for (std::uint64_t k = net.df_bins; k < bins; ++k) any |= got.frames[n * bins + k] != Bin(0, 0);
    EXPECT_EQ(any, n == 12) << "hop " << n;
  }

  const std::size_t r = find("realistic");
  ModelRunner realistic = create(r);
  ASSERT_TRUE(realistic);
  const DeepFilterNet& big = network_of(realistic);
  EXPECT_EQ(big.window.start, 2u);
  EXPECT_EQ(big.window.end, 5u);
  EXPECT_EQ(big.window.out_frame, 2u);
  EXPECT_EQ(big.window.scale, 1.0f / 960.0f);
}

// Without a stored embedding a conditioned network runs unconditioned (the reference case
// without a speaker); an embedding handed to a network without conditioner changes nothing.
TEST_F(DfnReference, AnEmbeddingWithoutConditionerIsIgnored) {
  auto files = load_models({"--preset dfn-tiny-full --set speaker_fusion=none"});
  ASSERT_NE(files[0].model, nullptr);
  ModelRunner plain = made(create_runner(*files[0].model));
  ModelRunner given = made(create_runner(*files[0].model));
  ASSERT_TRUE(plain && given);
  ASSERT_EQ(given.kind(), RunnerKind::TseEnhancement);
  EXPECT_FALSE(network_of(given).conditioner.has_value());
  // set_embedding refuses such a network, so the embedding is placed in the record directly.
  auto* record = dynamic_cast<runners::TseEnhancementRunner<networks::DfnNetwork>*>(given.get());
  ASSERT_NE(record, nullptr);
  record->speaker_embedding.emplace(row_tensor(std::vector<float>(6, 0.75f)));
  const std::size_t i = find("tiny_full_speaker");
  const std::vector<Bin> in = input(i);
  const std::uint64_t bins = at(i).count("bins");
  const Pass a = run(plain, in, bins);
  const Pass b = run(given, in, bins);
  EXPECT_TRUE(same_bits(a.frames, b.frames));

  // With the conditioner, the stored embedding does change the output.
  ModelRunner with = create(i);
  ModelRunner without = create(find("tiny_full_no_embedding"));
  ASSERT_TRUE(with && without);
  EXPECT_NE(without.embedding().data, with.embedding().data);
  EXPECT_EQ(without.embedding().data, nullptr);
  EXPECT_FALSE(same_bits(run(with, in, bins).frames, run(without, in, bins).frames));
}

TEST_F(DfnReference, ASecondPassDiffersUntilReset) {
  for (const char* name : {"tiny", "tiny_full_speaker"}) {
    SCOPED_TRACE(name);
    const std::size_t i = find(name);
    const std::vector<Bin> in = input(i);
    const std::uint64_t bins = at(i).count("bins");
    ModelRunner used = create(i);
    ModelRunner fresh = create(i);
    ASSERT_TRUE(used && fresh);
    const Pass first = run(used, in, bins);
    const Pass carried = run(used, in, bins);
    EXPECT_FALSE(same_bits(first.frames, carried.frames));
    used.reset();
    // A reset keeps the stored embedding.
    if (used.kind() == RunnerKind::TseEnhancement) {
      EXPECT_NE(used.embedding().data, nullptr);
    }
    EXPECT_TRUE(same_bits(run(used, in, bins).frames, first.frames));
    EXPECT_TRUE(same_bits(run(fresh, in, bins).frames, first.frames));
  }
}

TEST_F(DfnReference, RefusedEmbeddingsKeepTheStoredOne) {
  const std::size_t i = find("tiny_full_speaker");
  ModelRunner created = create(i);  // stores the case's embedding
  ASSERT_TRUE(created);
  ModelRunner& runner = created;
  const std::vector<float> stored = cases_->array<float>(at(i), "speaker");
  const std::uint64_t d = stored.size();
  ASSERT_EQ(d, 6u);
  auto expect_kept = [&] {
    const EmbeddingView view = runner.embedding();
    ASSERT_NE(view.data, nullptr);
    ASSERT_EQ(view.count, d);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), view.data));
  };
  expect_kept();

  struct Attempt {
    const char* what;
    std::vector<std::uint64_t> shape;
    std::uint64_t id;
    SetEmbeddingTag tag;
  };
  const Attempt attempts[] = {
      {"another model's embedding", {1, d}, 78, SetEmbeddingTag::IdentifierMismatch},
      {"rank 1", {d}, 77, SetEmbeddingTag::Unusable},
      {"one value too many", {1, d + 1}, 77, SetEmbeddingTag::Unusable},
      {"two rows", {2, d}, 77, SetEmbeddingTag::Unusable},
      {"rank 3", {1, 1, d}, 77, SetEmbeddingTag::Unusable},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    Tensor t = Tensor::zeros(a.shape);
    const SetEmbeddingResult r = runner.set_embedding({std::move(t), a.id});
    EXPECT_EQ(r.tag, a.tag);
    if (a.tag == SetEmbeddingTag::IdentifierMismatch) {
      EXPECT_EQ(r.expected, 77u);
      EXPECT_EQ(r.given, 78u);
    }
    expect_kept();
  }

  // A stored embedding is a copy: the caller's tensor may change or go at once.
  std::vector<float> next(d, 0.5f);
  {
    SpeakerEmbedding e{row_tensor(next), 77};
    EXPECT_EQ(runner.set_embedding(e).tag, SetEmbeddingTag::Stored);
    std::fill(e.tensor.data, e.tensor.data + d, -1.0f);
  }
  const EmbeddingView view = runner.embedding();
  ASSERT_NE(view.data, nullptr);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), view.data));

  // A network without conditioner takes no embedding, even with the right identifier; the
  // identifier is looked at first.
  auto files = load_models({"--preset dfn-tiny-full --set speaker_fusion=none"});
  ASSERT_NE(files[0].model, nullptr);
  ModelRunner plain = made(create_runner(*files[0].model));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.set_embedding({row_tensor(next), 77}).tag, SetEmbeddingTag::Unusable);
  EXPECT_EQ(plain.set_embedding({row_tensor(next), 5}).tag, SetEmbeddingTag::IdentifierMismatch);
  EXPECT_EQ(plain.embedding().data, nullptr);
}

// Built without the factory's check, the network stops where the description says; the
// factory refuses each of these files instead (refused_models_test.cpp).
TEST(DfnStops, SettingsTheNetworkStopsOn) {
  using zirvo::arena::OwnedArenaSet;
  auto files = load_models({
      "--preset dfn-tiny --set df_output_activation=0",
      "--preset dfn-tiny --set erb_output_activation=1",
      "--preset dfn-tiny-full --set vad_decoder=none",
      "--preset dfn-tiny-full --set film_fusion=none",
      "--preset dfn-tiny --set upsample_conv=1",
  });
  ASSERT_EQ(files.size(), 5u);
  for (const auto& f : files) ASSERT_NE(f.model, nullptr);
  auto first_pass = [](const ModelDescription& m) {
    DeepFilterNet net(*m.network.dfn());
    OwnedArenaSet arenas = OwnedArenaSet::create(1 << 16, 1 << 16, 1 << 20);
    std::vector<float> history(2 * 17 * 5, 0.25f);
    auto out = net.forward(*arenas, Tensor::borrowed_contiguous(history.data(), {1, 2, 17, 5}),
                           std::nullopt);
  };
  EXPECT_FATAL(first_pass(*files[0].model), "Unsupported activation ReLU in DfDecoder");
  EXPECT_FATAL(first_pass(*files[1].model),
               "LeakyReLU activation is not supported in Conv2dNormAct");
  EXPECT_FATAL(DeepFilterNet{*files[2].model->network.dfn()}, "Expected VAD decoder params");
  EXPECT_FATAL(DeepFilterNet{*files[3].model->network.dfn()}, "Expected conditioner params");
  EXPECT_FATAL(DeepFilterNet{*files[4].model->network.dfn()},
               "not implemented: Transposed upsampling convolution not supported yet");
}

// The network reads the runners' history in place; a history of another form stops instead of
// being read past its frames: a second batch, strides other than contiguous, fewer frames than
// the window reaches.
TEST(DfnStops, AHistoryUnlikeTheRunnersStops) {
  using zirvo::arena::OwnedArenaSet;
  auto files = load_models({"--preset dfn-tiny"});
  ASSERT_EQ(files.size(), 1u);
  ASSERT_NE(files[0].model, nullptr);
  const auto* params = files[0].model->network.dfn();
  ASSERT_EQ(DeepFilterNet::check(*params, 17, 5), std::nullopt);
  std::vector<float> history(2 * 2 * 17 * 5, 0.25f);
  auto pass = [&](const Tensor& view) {
    DeepFilterNet net(*params);
    OwnedArenaSet arenas = OwnedArenaSet::create(1 << 16, 1 << 16, 1 << 20);
    auto out = net.forward(*arenas, view, std::nullopt);
  };
  const std::string stop =
      "DeepFilterNet takes a contiguous [1, 2, F, T] history holding its frame positions";
  EXPECT_FATAL(pass(Tensor::borrowed_contiguous(history.data(), {2, 2, 17, 5})), stop);
  EXPECT_FATAL(pass(Tensor::borrowed(history.data(), 2 * 17 * 5, 4,
                                     zirvo::tensor::shape::Shape::place({1, 2, 17, 5}),
                                     zirvo::tensor::strides::Strides{{170, 85, 1, 17}})),
               stop);
  EXPECT_FATAL(pass(Tensor::borrowed_contiguous(history.data(), {1, 2, 17, 2})), stop);
}

}  // namespace
}  // namespace model_runner
