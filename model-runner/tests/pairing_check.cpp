// Compiled, not run: a runner kind is made only over a network that does that kind's work.
// QOR_PAIRING_CASE selects the network row: 0 lists every pairing and does every kind's work,
// and must compile; each other case lists one pairing whose work the row lacks, and must not
// compile where the runner is made.

#include <array>
#include <cstdint>
#include <utility>

#include "model-runner/src/create_runner.h"
#include "model-runner/src/model_storage.h"
#include "model-runner/src/networks/network.h"
#include "model-runner/src/runners/make_runner.h"

namespace {

using namespace model_runner;
using networks::EnhancedFrame;
using networks::Pairing;
using qormodel::metadata::ModelKind;
using zirvo::arena::ArenaSet;
using zirvo::tensor::Tensor;

// One piece of work each; a row is the pieces it derives from.
struct Enhance {
  EnhancedFrame enhance(ArenaSet&, const Tensor&, const Tensor*) noexcept;
};
struct SpeakerSize {
  std::uint64_t embedding_size() const noexcept;
};
struct Detect {
  float detect(ArenaSet&, const Tensor&) noexcept;
};
struct Analyse {
  void analyze(model_storage::ModelStorage&, std::uint64_t, const Bin*, std::uint64_t,
               AnalyzerScores&) noexcept;
};
struct Enroll {
  Tensor enroll(model_storage::ModelStorage&, std::uint64_t, const Bin*, std::uint64_t) noexcept;
};

template <auto Pairings, typename... Work>
struct Row final : networks::Network, Work... {
  static constexpr RunnerModelKind kKind = RunnerModelKind::Dfn;
  static constexpr auto kPairings = Pairings;
  void reset_state() noexcept {}
};

constexpr Pairing kEnhancement{ModelKind::Enhancement, RunnerKind::Enhancement};
constexpr Pairing kSpeaker{ModelKind::TseEnhancement, RunnerKind::TseEnhancement};
constexpr Pairing kVad{ModelKind::Vad, RunnerKind::Vad};
constexpr Pairing kAnalysis{ModelKind::Analysis, RunnerKind::Analyzer};
constexpr Pairing kEnrollment{ModelKind::Enrollment, RunnerKind::Enrollment};

#if QOR_PAIRING_CASE == 0
using Checked = Row<std::array{kEnhancement, kSpeaker, kVad, kAnalysis, kEnrollment}, Enhance,
                    SpeakerSize, Detect, Analyse, Enroll>;
#elif QOR_PAIRING_CASE == 1
using Checked = Row<std::array{kEnhancement}, Detect>;  // pairs enhancement, only detects
#elif QOR_PAIRING_CASE == 2
using Checked = Row<std::array{kSpeaker}, Enhance>;  // target speaker without an embedding size
#elif QOR_PAIRING_CASE == 3
using Checked = Row<std::array{kVad}, Enhance, SpeakerSize>;  // pairs VAD, only enhances
#elif QOR_PAIRING_CASE == 4
using Checked = Row<std::array{kAnalysis}, Enroll>;  // pairs analysis, only enrolls
#elif QOR_PAIRING_CASE == 5
using Checked = Row<std::array{kEnrollment}, Analyse>;  // pairs enrollment, only analyses
#else
#error "QOR_PAIRING_CASE must be 0 to 5"
#endif

}  // namespace

ModelRunner qor_pairing_check(const ModelDescription& m, const DispatchRow& row,
                              model_storage::ModelStorage storage, Checked& net) {
  return runners::make_runner(m, row, std::move(storage), net);
}
