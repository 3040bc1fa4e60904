#include "model-runner/src/create_runner.h"

#include <memory>
#include <type_traits>

#include "model-runner/src/model_storage.h"
#include "model-runner/src/networks/networks.h"
#include "model-runner/src/runners/make_runner.h"
#include "model-runner/src/runners/runner_records.h"
#include "model-runner/src/trial_pass.h"
#include "zirvo/src/base/checked.h"

namespace model_runner {

namespace {

using model_storage::ModelStorage;
using qormodel::metadata::MemoryPlan;

constexpr std::string_view kUnsupportedPair =
    "the model kind and the network kind form no supported pair";
constexpr std::string_view kMissingRecord = "the network description has no parameter record";
constexpr std::string_view kSizesOverflow = "the model's bin and frame counts overflow";
constexpr std::string_view kHistoryTooLarge = "the model's frame history would exceed 1 GiB";
constexpr std::string_view kNoFrames = "the network reads 0 frames";

// The frame count T the row's network reads; nothing when the description lacks the record
// the row's network is built from.
template <typename Row>
std::optional<std::uint64_t> frames_of(const ModelDescription& m) {
  if constexpr (std::is_same_v<typename Row::Params, std::monostate>) {
    return Row::frames(m, std::monostate{});
  } else {
    const auto* params = m.network.get<typename Row::Params>();
    if (params == nullptr) return std::nullopt;
    return Row::frames(m, *params);
  }
}

// Checks the row's network record, builds the network and its runner, and runs the trial pass.
template <typename Row>
CreateRunnerResult create_with(const ModelDescription& m, const DispatchRow& row) {
  if constexpr (std::is_same_v<Row, networks::Passthrough>) {
    ModelStorage storage = ModelStorage::create(m.memory_plan, row.history_length, RunnerModel());
    return ModelRunner(
        std::make_unique<runners::PassthroughRunner>(m, std::move(storage), row.bins, row.frames));
  } else {
    const auto& params = *m.network.get<typename Row::Params>();  // dispatch found it
    if (auto why = Row::check(params, row.bins, row.frames)) {
      return Refusal::owned(std::move(*why));
    }
    auto network = std::make_unique<Row>(params);
    Row& net = *network;
    ModelStorage storage =
        ModelStorage::create(m.memory_plan, row.history_length, RunnerModel(std::move(network)));
    ModelRunner runner = runners::make_runner(m, row, std::move(storage), net);
    // One pass over zeros shows whether the plan holds what the network takes per frame; the
    // arenas report exhaustion as a value during it, and the reset leaves a fresh runner.
    if (auto why = trial::run_trial_pass(runner)) return std::move(*why);
    return runner;
  }
}

}  // namespace

std::optional<SupportedPair> supported_pair(ModelKind metadata, NetworkKind network) noexcept {
  std::optional<SupportedPair> found;
  [&]<typename... Row>(networks::RowList<Row...>) {
    const auto accepts = [&]<typename R>() {
      if (R::kFileKind != network) return false;
      for (const networks::Pairing& p : R::kPairings) {
        if (p.model == metadata) {
          found = SupportedPair{R::kKind, p.runner};
          return true;
        }
      }
      return false;
    };
    (accepts.template operator()<Row>() || ...);
  }(networks::Rows{});
  return found;
}

std::variant<DispatchRow, Refusal> dispatch(const ModelDescription& m) noexcept {
  const auto pair = supported_pair(m.metadata.kind(), m.network.kind);
  if (!pair) return Refusal::fixed(kUnsupportedPair);
  DispatchRow row;
  row.model = pair->model;
  row.kind = pair->kind;
  // FixedEnhancement stores no framing and always uses its built-in 960-point one.
  row.bins = m.metadata.stft_config().num_bins();
  const auto frames = networks::with_row<std::optional<std::uint64_t>>(
      row.model, [&]<typename Row>() { return frames_of<Row>(m); }, std::nullopt);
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
  if (auto* why = std::get_if<Refusal>(&dispatched)) return std::move(*why);
  const DispatchRow row = std::get<DispatchRow>(dispatched);

  if (const auto why = model_storage::check_memory_plan(m.memory_plan)) {
    return Refusal::fixed(*why);
  }

  return networks::with_row<CreateRunnerResult>(
      row.model, [&]<typename Row>() { return create_with<Row>(m, row); },
      Refusal::fixed(kUnsupportedPair));
}

}  // namespace model_runner
