#include "model-runner/src/runner.h"

#include "model-runner/src/networks/networks.h"
#include "zirvo/src/base/fatal.h"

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
  return "unknown runner";
}

namespace {
// The pipeline reads the kind before it calls an operation, so a missing one is its own
// fault, never the model file's.
[[noreturn]] void not_provided() noexcept {
  zirvo::fatal("runner operation not provided by this runner kind");
}
}  // namespace

std::string_view Runner::model_id() const noexcept { not_provided(); }
const ModelMetadata& Runner::metadata() const noexcept { not_provided(); }
OptionalF32 Runner::process_frame(Bin*, std::uint64_t) noexcept { not_provided(); }
float Runner::process_vad(const Bin*, std::uint64_t) noexcept { not_provided(); }
void Runner::process_analysis(const Bin*, std::uint64_t, AnalyzerScores&) noexcept {
  not_provided();
}
zirvo::tensor::Tensor Runner::process_enrollment(const Bin*, std::uint64_t) noexcept {
  not_provided();
}
SetEmbeddingResult Runner::set_embedding(const SpeakerEmbedding&) noexcept { not_provided(); }
EmbeddingView Runner::embedding() const noexcept { not_provided(); }

}  // namespace model_runner
