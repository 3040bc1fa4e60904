#pragma once
// The one place where a runner kind is made over a network: a switch over the kinds the
// network's row pairs it with. Each runner kind requires of its network the work of that kind
// (networks::Enhances, Detects, Analyses, Enrolls), so a row that lists a pairing whose work
// it lacks fails to compile here.

#include <array>
#include <cstdint>
#include <memory>

#include "model-runner/src/create_runner.h"
#include "model-runner/src/model_storage.h"
#include "model-runner/src/networks/network.h"
#include "model-runner/src/runners/runner_records.h"
#include "zirvo/src/base/fatal.h"

namespace model_runner::runners {

// The runner of `row`'s kind over `net`, which `storage` owns. Only the kinds the network's row
// serves are made; dispatch took the kind from that row, so no other kind reaches here.
template <typename Net>
ModelRunner make_runner(const ModelDescription& m, const DispatchRow& row, ModelStorage storage,
                        Net& net) {
  const std::uint64_t f = row.bins;
  const std::uint64_t t = row.frames;
  switch (row.kind) {
    case RunnerKind::Enhancement:
      if constexpr (networks::serves<Net>(RunnerKind::Enhancement)) {
        return ModelRunner(
            std::make_unique<EnhancementRunner<Net>>(m, std::move(storage), f, t, net));
      }
      break;
    case RunnerKind::TseEnhancement:
      if constexpr (networks::serves<Net>(RunnerKind::TseEnhancement)) {
        return ModelRunner(
            std::make_unique<TseEnhancementRunner<Net>>(m, std::move(storage), f, t, net));
      }
      break;
    case RunnerKind::Vad:
      if constexpr (networks::serves<Net>(RunnerKind::Vad)) {
        return ModelRunner(std::make_unique<VadRunner<Net>>(m, std::move(storage), f, t, net));
      }
      break;
    case RunnerKind::Analyzer:
      if constexpr (networks::serves<Net>(RunnerKind::Analyzer)) {
        return ModelRunner(std::make_unique<AnalyzerRunner<Net>>(
            m, std::move(storage), f, m.metadata.min_frames().value_or(0), t, net));
      }
      break;
    case RunnerKind::Enrollment:
      if constexpr (networks::serves<Net>(RunnerKind::Enrollment)) {
        const auto further =
            m.metadata.enrollment_further_values().value_or(std::array<std::uint64_t, 3>{});
        return ModelRunner(std::make_unique<EnrollmentRunner<Net>>(m, std::move(storage), f,
                                                                   further[0], t, further[1], net));
      }
      break;
  }
  zirvo::fatal("runner kind not served by the network");
}

}  // namespace model_runner::runners
