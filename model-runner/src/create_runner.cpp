#include "model-runner/src/create_runner.h"

#include <new>

#include "model-runner/src/model_storage.h"
#include "model-runner/src/networks.h"
#include "model-runner/src/runners/runner_records.h"
#include "model-runner/src/trial_pass.h"
#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"

namespace model_runner {

namespace {

using qormodel::metadata::MemoryPlan;
using model_storage::ModelStorage;

constexpr std::string_view kUnsupportedPair =
    "the model kind and the network kind form no supported pair";
constexpr std::string_view kMissingRecord = "the network description has no parameter record";
constexpr std::string_view kSizesOverflow = "the model's bin and frame counts overflow";
constexpr std::string_view kHistoryTooLarge =
    "the model's frame history would exceed 1 GiB";
constexpr std::string_view kNoFrames = "the network reads 0 frames";

// The frame count T each network takes from its own record or from the metadata; nothing
// when the network record is missing.
std::optional<std::uint64_t> frames_of(const ModelDescription& m, RunnerModelKind model) {
  const auto& net = m.network;
  switch (model) {
    case RunnerModelKind::Passthrough: return 0;
    case RunnerModelKind::Dfn:
      if (net.dfn() == nullptr) return std::nullopt;
      return net.dfn()->df_taps;
    case RunnerModelKind::DfnVad:
      if (net.dfn_vad() == nullptr) return std::nullopt;
      return net.dfn_vad()->df_taps;
    case RunnerModelKind::FastEnhancer:
      if (net.fast_enhancer() == nullptr) return std::nullopt;
      return net.fast_enhancer()->filter_taps;
    case RunnerModelKind::AudioInsightCrnn:
      if (net.audio_insight_crnn() == nullptr) return std::nullopt;
      return m.metadata.max_frames().value_or(0);
    case RunnerModelKind::ObservabilityUnet:
      if (net.observability_unet() == nullptr) return std::nullopt;
      return m.metadata.max_frames().value_or(0);
    case RunnerModelKind::TitaNet:
      if (net.titanet() == nullptr) return std::nullopt;
      return m.metadata.enrollment_frames().value_or(0);
  }
  return std::nullopt;
}

CreateRunnerResult refused(Refusal reason) noexcept {
  CreateRunnerResult r;
  r.reason = std::move(reason);
  return r;
}

template <typename Record>
ModelRunner own_runner(RunnerKind kind, Record* record, const RunnerOps& ops) noexcept {
  return ModelRunner(kind, record, &ops);
}

ModelRunner pack(const ModelDescription& m, const DispatchRow& row, ModelStorage storage) {
  using namespace runners;
  const std::uint64_t f = row.bins;
  const std::uint64_t t = row.frames;
  switch (row.kind) {
    case RunnerKind::Enhancement:
      return own_runner(row.kind, new EnhancementRunner{&m, std::move(storage), f, t},
                        kEnhancementOps);
    case RunnerKind::TseEnhancement:
      return own_runner(row.kind,
                        new TseEnhancementRunner{std::nullopt, &m, std::move(storage), f, t},
                        kTseEnhancementOps);
    case RunnerKind::Vad:
      return own_runner(row.kind, new VadRunner{&m, std::move(storage), f, t}, kVadOps);
    case RunnerKind::Analyzer:
      return own_runner(row.kind,
                        new AnalyzerRunner{&m, std::move(storage), f,
                                           m.metadata.min_frames().value_or(0), t},
                        kAnalyzerOps);
    case RunnerKind::Enrollment: {
      const auto further = m.metadata.enrollment_further_values().value_or(
          std::array<std::uint64_t, 3>{});
      return own_runner(row.kind,
                        new EnrollmentRunner{&m, std::move(storage), f, further[0], t, further[1]},
                        kEnrollmentOps);
    }
  }
  zirvo::fatal("unknown runner kind");
}

}  // namespace

std::optional<SupportedPair> supported_pair(ModelKind metadata, NetworkKind network) noexcept {
  using M = ModelKind;
  using N = NetworkKind;
  switch (metadata) {
    case M::Enhancement:
    case M::FixedEnhancement:
      if (network == N::Passthrough) return SupportedPair{RunnerModelKind::Passthrough, RunnerKind::Enhancement};
      if (network == N::Dfn) return SupportedPair{RunnerModelKind::Dfn, RunnerKind::Enhancement};
      if (network == N::FastEnhancer) return SupportedPair{RunnerModelKind::FastEnhancer, RunnerKind::Enhancement};
      return std::nullopt;
    case M::TseEnhancement:
      if (network == N::Dfn) return SupportedPair{RunnerModelKind::Dfn, RunnerKind::TseEnhancement};
      return std::nullopt;
    case M::Vad:
      if (network == N::DfnVad) return SupportedPair{RunnerModelKind::DfnVad, RunnerKind::Vad};
      return std::nullopt;
    case M::Analysis:
      if (network == N::AudioInsightCrnn) return SupportedPair{RunnerModelKind::AudioInsightCrnn, RunnerKind::Analyzer};
      if (network == N::ObservabilityUnet) return SupportedPair{RunnerModelKind::ObservabilityUnet, RunnerKind::Analyzer};
      return std::nullopt;
    case M::Enrollment:
      if (network == N::TitaNet) return SupportedPair{RunnerModelKind::TitaNet, RunnerKind::Enrollment};
      return std::nullopt;
  }
  return std::nullopt;
}

std::variant<DispatchRow, Refusal> dispatch(const ModelDescription& m) noexcept {
  const auto pair = supported_pair(m.metadata.kind(), m.network.kind);
  if (!pair) return Refusal::fixed(kUnsupportedPair);
  DispatchRow row;
  row.model = pair->model;
  row.kind = pair->kind;
  // FixedEnhancement stores no framing and always uses its built-in 960-point one.
  row.bins = m.metadata.stft_config().num_bins();
  const auto frames = frames_of(m, row.model);
  if (!frames) return Refusal::fixed(kMissingRecord);
  row.frames = *frames;
  if (row.model == RunnerModelKind::Passthrough) return row;  // n = 0: one unread value
  if (row.frames == 0) return Refusal::fixed(kNoFrames);
  // Every runner with a network keeps two halves, except the analyzer's single block.
  const std::uint64_t halves = row.kind == RunnerKind::Analyzer ? 1 : 2;
  const auto per_half = zirvo::checked_mul(row.bins, row.frames);
  const auto n = per_half ? zirvo::checked_mul(*per_half, halves) : std::nullopt;
  if (!n) return Refusal::fixed(kSizesOverflow);
  if (*n > model_storage::kMaxHistoryValues) return Refusal::fixed(kHistoryTooLarge);
  row.history_length = *n;
  return row;
}

CreateRunnerResult create_runner(const ModelDescription& m) noexcept {
  auto dispatched = dispatch(m);
  if (auto* why = std::get_if<Refusal>(&dispatched)) return refused(std::move(*why));
  const DispatchRow row = std::get<DispatchRow>(dispatched);

  if (const auto why = model_storage::check_memory_plan(m.memory_plan)) {
    return refused(Refusal::fixed(*why));
  }

  RunnerModel network;
  if (row.model != RunnerModelKind::Passthrough) {
    const networks::NetworkEntry& entry = networks::network_entry(row.model);
    if (entry.build == nullptr) return refused(Refusal::owned(networks::not_built_reason(row.model)));
    const networks::NetworkInput input{m, row};
    if (entry.check != nullptr) {
      if (auto why = entry.check(input)) return refused(Refusal::owned(std::move(*why)));
    }
    network = entry.build(input);
  }

  ModelStorage storage = ModelStorage::create(m.memory_plan, row.history_length, std::move(network));
  CreateRunnerResult result;
  result.runner = pack(m, row, std::move(storage));

  // One pass over zeros shows whether the plan holds what the network takes per frame; the
  // arenas report exhaustion as a value during it, and the reset leaves a fresh runner.
  if (row.model != RunnerModelKind::Passthrough) {
    if (auto why = trial::run_trial_pass(result.runner, row)) {
      return refused(std::move(*why));
    }
  }
  result.status = 0;
  result.kind = row.kind;
  return result;
}

}  // namespace model_runner
