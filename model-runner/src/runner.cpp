/*
 * Gives the log names of both kind enums, networks from their table rows and runners from a
 * switch.
 */
#include "model-runner/src/runner.h"

#include "model-runner/src/networks/networks.h"

namespace model_runner {

std::string_view name(RunnerModelKind kind) noexcept { return networks::network_name(kind); }

std::string_view name(RunnerKind kind) noexcept {
  switch (kind) {
    case RunnerKind::Enhancement: return "Enhancement";
    case RunnerKind::TseEnhancement: return "TseEnhancement";
    case RunnerKind::Vad: return "Vad";
    case RunnerKind::Analyzer: return "Analyzer";
    case RunnerKind::Enrollment: return "Enrollment";
  }
  // Reached only by a value outside the five enumerators, such as a cast integer.
  return "unknown runner";
}

}  // namespace model_runner
