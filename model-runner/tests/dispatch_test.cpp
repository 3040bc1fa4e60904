// The runner factory's dispatch over every pair of model kind and network kind: the pairings of
// the network rows, and the sizes derived for each.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "model-runner/src/create_runner.h"
#include "model-runner/tests/model_loading.h"
#include "tests/support/cpp/alloc_counter.h"

using model_runner_testing::refusal_of;

namespace model_runner {
namespace {

namespace md = qormodel::metadata;
namespace nw = qormodel::network;

// FFT size of every kind's own framing in these descriptions: 257 bins.
constexpr std::uint64_t kFft = 512;

// Among these values it is the FFT size that sets the expected bins: 512 / 2 + 1 = 257.
md::StftConfig stft() {
  return md::StftConfig{16000, kFft, kFft, md::WindowType::Hann, md::WindowSymmetry::Periodic, 256};
}

// The defaults of 100 and 7 frames are the ones the expected table is worked out from, so changing
// them means changing its analysis and enrollment rows too.
md::ModelMetadata metadata_of(ModelKind kind, std::uint64_t max_frames = 100,
                              std::uint64_t enrollment_frames = 7) {
  switch (kind) {
    case ModelKind::Enhancement: {
      md::Enhancement e;
      e.stft = stft();
      return md::ModelMetadata(e);
    }
    case ModelKind::TseEnhancement: {
      md::TseEnhancement e;
      e.stft = stft();
      return md::ModelMetadata(e);
    }
    case ModelKind::Vad: {
      md::Vad v;
      v.stft = stft();
      return md::ModelMetadata(v);
    }
    case ModelKind::Analysis: {
      md::Analysis a;
      a.stft = stft();
      a.max_frames = max_frames;
      a.min_frames = 10;
      return md::ModelMetadata(a);
    }
    // This kind is given no framing, which is why its rows in the table expect 481 bins and not
    // 257.
    case ModelKind::FixedEnhancement: return md::ModelMetadata(md::FixedEnhancement{});
    case ModelKind::Enrollment: {
      md::Enrollment e;
      e.stft = stft();
      e.enrollment_frames = enrollment_frames;
      return md::ModelMetadata(e);
    }
  }
  // Reached only for a value outside the listed kinds, which gets default metadata.
  return {};
}

// A network description of the kind with the frame counts the table reads: df_taps 2 for
// both DeepFilterNet records, filter_taps 3 for the FastEnhancer.
nw::ModelNetwork network_of(NetworkKind kind, std::optional<std::uint64_t> taps = std::nullopt) {
  // The tag and the payload are set separately, so a description can carry a tag with no matching
  // record; the last test makes use of that.
  nw::ModelNetwork n;
  n.kind = kind;
  switch (kind) {
    case NetworkKind::Passthrough: break;
    case NetworkKind::Dfn: {
      auto p = std::make_unique<nw::DeepFilterNetParams>();
      // An optional keeps zero apart from absent: passing 0 really stores 0 taps, while passing
      // nothing stores 2.
      p->df_taps = taps.value_or(2);
      n.payload = std::move(p);
      break;
    }
    case NetworkKind::DfnVad: {
      auto p = std::make_unique<nw::DfnVadParams>();
      p->df_taps = taps.value_or(2);
      n.payload = std::move(p);
      break;
    }
    case NetworkKind::FastEnhancer: {
      auto p = std::make_unique<nw::FastEnhancerParams>();
      p->filter_taps = taps.value_or(3);
      n.payload = std::move(p);
      break;
    }
    // The remaining kinds ignore taps. Their expected frame counts follow the metadata instead:
    // max_frames for the two analysis networks and enrollment_frames for TitaNet.
    case NetworkKind::AudioInsightCrnn:
      n.payload = std::make_unique<nw::AudioInsightCrnnParams>();
      break;
    case NetworkKind::ObservabilityUnet:
      n.payload = std::make_unique<nw::ObservabilityUnetParams>();
      break;
    case NetworkKind::TitaNet: n.payload = std::make_unique<nw::TitaNetParams>(); break;
  }
  return n;
}

// No weights are set here, so the result suits tests that end at dispatch or at a refusal, not
// ones that run a network.
ModelDescription description(ModelKind m, NetworkKind n) {
  ModelDescription d;
  d.identifier = "dispatch";
  d.memory_plan = md::MemoryPlan{64, 64, 64};
  d.network = network_of(n);
  d.metadata = metadata_of(m);
  return d;
}

// The first two fields are the key and the rest is the expected outcome. In the table, history is
// 2 * F * T for spectra, as in 2 * 257 * 2 = 1028, but F * T for the analyzers, as in 257 * 100 =
// 25700. Passthrough reads no frames and keeps no history.
struct Row {
  ModelKind metadata;
  NetworkKind network;
  RunnerModelKind model;
  RunnerKind kind;
  std::uint64_t bins, frames, history;
};

// Every supported pair, with F, T and n worked out by hand for FFT 512 (257 bins), the fixed
// framing (481 bins), df_taps 2, filter_taps 3, 100 analysis frames and 7 enrollment frames.
const Row kSupported[] = {
    {ModelKind::Enhancement, NetworkKind::Passthrough, RunnerModelKind::Passthrough,
     RunnerKind::Enhancement, 257, 0, 0},
    {ModelKind::Enhancement, NetworkKind::Dfn, RunnerModelKind::Dfn, RunnerKind::Enhancement, 257,
     2, 1028},
    {ModelKind::Enhancement, NetworkKind::FastEnhancer, RunnerModelKind::FastEnhancer,
     RunnerKind::Enhancement, 257, 3, 1542},
    {ModelKind::FixedEnhancement, NetworkKind::Passthrough, RunnerModelKind::Passthrough,
     RunnerKind::Enhancement, 481, 0, 0},
    {ModelKind::FixedEnhancement, NetworkKind::Dfn, RunnerModelKind::Dfn, RunnerKind::Enhancement,
     481, 2, 1924},
    {ModelKind::FixedEnhancement, NetworkKind::FastEnhancer, RunnerModelKind::FastEnhancer,
     RunnerKind::Enhancement, 481, 3, 2886},
    {ModelKind::TseEnhancement, NetworkKind::Dfn, RunnerModelKind::Dfn, RunnerKind::TseEnhancement,
     257, 2, 1028},
    {ModelKind::Vad, NetworkKind::DfnVad, RunnerModelKind::DfnVad, RunnerKind::Vad, 257, 2, 1028},
    {ModelKind::Analysis, NetworkKind::AudioInsightCrnn, RunnerModelKind::AudioInsightCrnn,
     RunnerKind::Analyzer, 257, 100, 25700},
    {ModelKind::Analysis, NetworkKind::ObservabilityUnet, RunnerModelKind::ObservabilityUnet,
     RunnerKind::Analyzer, 257, 100, 25700},
    {ModelKind::Enrollment, NetworkKind::TitaNet, RunnerModelKind::TitaNet, RunnerKind::Enrollment,
     257, 7, 3598},
};

// Null means the pair is expected to be refused. This table is the test's own list, so the refusal
// test does not rely on the factory to say what is supported.
const Row* find_supported(ModelKind m, NetworkKind n) {
  for (const Row& r : kSupported) {
    if (r.metadata == m && r.network == n) return &r;
  }
  return nullptr;
}

std::string pair_name(ModelKind m, NetworkKind n) {
  return "metadata " + std::to_string(static_cast<int>(m)) + ", network " +
         std::to_string(static_cast<int>(n));
}

TEST(DispatchTable, EverySupportedPairGivesItsKindBinsFramesAndHistory) {
  for (const Row& r : kSupported) {
    SCOPED_TRACE(pair_name(r.metadata, r.network));
    // The lookup needs just the two kinds, while dispatch takes the whole description and adds the
    // sizes. Both are checked, so they cannot disagree about the model or the runner kind.
    const auto pair = supported_pair(r.metadata, r.network);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->model, r.model);
    EXPECT_EQ(pair->kind, r.kind);
    const ModelDescription d = description(r.metadata, r.network);
    const auto dispatched = dispatch(d);
    // The refusal text is fetched only when the assertion fails, which is when the variant holds
    // something other than a row.
    ASSERT_TRUE(std::holds_alternative<DispatchRow>(dispatched))
        << std::get<Refusal>(dispatched).text();
    const DispatchRow& row = std::get<DispatchRow>(dispatched);
    EXPECT_EQ(row.model, r.model);
    EXPECT_EQ(row.kind, r.kind);
    EXPECT_EQ(row.bins, r.bins);
    EXPECT_EQ(row.frames, r.frames);
    EXPECT_EQ(row.history_length, r.history);
  }
}

TEST(DispatchTable, EveryOtherPairIsRefusedWithoutAllocating) {
  // Where counting is not available the counts stay at their zero default, so the allocation check
  // passes without measuring and the refusals alone are tested.
  const bool counting = qor_testing::alloc_counting_available();
  int refused = 0;
  // The bounds cover six model kinds and the network kinds up to the last one, so a new model kind
  // needs a higher limit here.
  for (std::uint32_t m = 0; m <= 5; ++m) {
    for (std::uint32_t n = 0; n <= nw::kLastNetworkKind; ++n) {
      const auto mk = static_cast<ModelKind>(m);
      const auto nk = static_cast<NetworkKind>(n);
      if (find_supported(mk, nk) != nullptr) continue;
      SCOPED_TRACE(pair_name(mk, nk));
      ++refused;
      EXPECT_FALSE(supported_pair(mk, nk).has_value());
      const ModelDescription d = description(mk, nk);
      std::optional<qor_testing::CountingScope> scope;
      // Counting starts after the description is built, since building it allocates a payload for
      // most networks.
      if (counting) scope.emplace();
      CreateRunnerResult result = create_runner(d);
      // The counts are read and the scope closed before the assertions, whose strings may allocate
      // and would otherwise be charged to create_runner.
      const auto counts = counting ? scope->counts() : qor_testing::AllocCounts{};
      scope.reset();
      ASSERT_TRUE(std::holds_alternative<Refusal>(result));
      EXPECT_EQ(refusal_of(result), "the model kind and the network kind form no supported pair");
      EXPECT_EQ(counts.allocations, 0u);
    }
  }
  // Of 6 * 7 = 42 pairs 11 are supported, which leaves 31. The total catches a loop that skipped
  // pairs or a table that gained a row unnoticed.
  EXPECT_EQ(refused, 6 * 7 - 11);
}

TEST(DispatchTable, SizesFromTheFileAreCheckedBeforeAnythingIsBuilt) {
  struct Case {
    const char* what;
    ModelKind metadata;
    NetworkKind network;
    // Left empty, the network keeps the default from network_of; the analysis cases do this
    // because their frames come from the metadata.
    std::optional<std::uint64_t> taps;  // frame count of the network record
    std::uint64_t fft;                  // FFT size of the metadata
    std::uint64_t max_frames;           // analysis frames
    const char* reason;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Values sit close to the limit they test. With 2^63 / 257 + 1 taps, F * T is just over 2^63 and
  // still fits 64 bits, so only the doubling overflows. With 2^20 taps nothing overflows, but 2 *
  // 257 * 2^20 is about 539 million values, more than 1 GiB at four bytes each. The huge FFT gives
  // 2^63 bins, which two frames push past the range.
  const Case cases[] = {
      {"no frames", ModelKind::Enhancement, NetworkKind::Dfn, 0, kFft, 100,
       "the network reads 0 frames"},
      {"F x T overflows", ModelKind::Vad, NetworkKind::DfnVad, kMax / 2, kFft, 100,
       "the model's bin and frame counts overflow"},
      {"2 F T overflows", ModelKind::Enhancement, NetworkKind::FastEnhancer,
       (std::uint64_t{1} << 63) / 257 + 1, kFft, 100, "the model's bin and frame counts overflow"},
      {"history over the cap", ModelKind::Enhancement, NetworkKind::Dfn, std::uint64_t{1} << 20,
       kFft, 100, "the model's frame history would exceed 1 GiB"},
      {"huge FFT",
       ModelKind::Analysis,
       NetworkKind::AudioInsightCrnn,
       {},
       kMax,
       2,
       "the model's bin and frame counts overflow"},
      {"no analysis frames",
       ModelKind::Analysis,
       NetworkKind::ObservabilityUnet,
       {},
       kFft,
       0,
       "the network reads 0 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelDescription d = description(c.metadata, c.network);
    if (c.taps) d.network = network_of(c.network, c.taps);
    // Only the analysis cases replace the metadata, so fft and max_frames have no effect on the
    // others, which keep the framing from description.
    if (c.metadata == ModelKind::Analysis) {
      md::Analysis a;
      a.stft = stft();
      a.stft.fft_size = c.fft;
      a.max_frames = c.max_frames;
      d.metadata = md::ModelMetadata(a);
    }
    // The call goes through create_runner and not dispatch, to check that the size refusal reaches
    // the caller as a value with its text unchanged.
    const CreateRunnerResult result = create_runner(d);
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    EXPECT_EQ(refusal_of(result), c.reason);
  }
}

TEST(DispatchTable, ANetworkTagWithoutItsRecordIsRefused) {
  ModelDescription d = description(ModelKind::Vad, NetworkKind::DfnVad);
  // The tag still says DfnVad, so the pair itself is supported and the refusal must come from the
  // empty payload. Reading the frame count needs that record.
  d.network.payload = std::monostate{};
  const CreateRunnerResult result = create_runner(d);
  ASSERT_TRUE(std::holds_alternative<Refusal>(result));
  EXPECT_EQ(refusal_of(result), "the network description has no parameter record");
}

}  // namespace
}  // namespace model_runner
