#include "model-runner/src/runner.h"

#include "zirvo/src/base/fatal.h"

namespace model_runner {

std::string_view name(RunnerModelKind kind) noexcept {
  switch (kind) {
    case RunnerModelKind::Dfn: return "Dfn";
    case RunnerModelKind::DfnVad: return "DfnVad";
    case RunnerModelKind::FastEnhancer: return "FastEnhancer";
    case RunnerModelKind::AudioInsightCrnn: return "AudioInsightCrnn";
    case RunnerModelKind::ObservabilityUnet: return "ObservabilityUnet";
    case RunnerModelKind::TitaNet: return "TitaNet";
    case RunnerModelKind::Passthrough: return "Passthrough";
  }
  return "unknown network";
}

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

RunnerModel& RunnerModel::operator=(RunnerModel&& other) noexcept {
  if (this != &other) {
    reset();
    kind_ = other.kind_;
    network_ = std::exchange(other.network_, nullptr);
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void RunnerModel::reset() noexcept {
  if (network_ != nullptr && release_ != nullptr) release_(network_);
  network_ = nullptr;
  release_ = nullptr;
}

ModelRunner& ModelRunner::operator=(ModelRunner&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    runner_ = std::exchange(other.runner_, nullptr);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  return *this;
}

void ModelRunner::release() noexcept {
  if (runner_ != nullptr) ops_->release(runner_);
  runner_ = nullptr;
  ops_ = nullptr;
}

namespace {
// The pipeline reads the kind before it calls a slot, so a missing slot or runner is its own
// fault, never the model file's.
template <typename Slot>
void need(const void* runner, Slot slot) noexcept {
  zirvo::check(runner != nullptr, "runner operation called on an empty runner");
  zirvo::check(slot != nullptr, "runner operation not provided by this runner kind");
}
}  // namespace

std::string_view ModelRunner::model_id() const noexcept {
  need(runner_, ops_ ? ops_->model_id : nullptr);
  return ops_->model_id(runner_);
}

const ModelMetadata& ModelRunner::metadata() const noexcept {
  need(runner_, ops_ ? ops_->metadata : nullptr);
  return ops_->metadata(runner_);
}

OptionalF32 ModelRunner::process_frame(Bin* frame, std::uint64_t n) noexcept {
  need(runner_, ops_ ? ops_->process_frame : nullptr);
  return ops_->process_frame(runner_, frame, n);
}

float ModelRunner::process_vad(const Bin* frame, std::uint64_t n) noexcept {
  need(runner_, ops_ ? ops_->process_vad : nullptr);
  return ops_->process_vad(runner_, frame, n);
}

void ModelRunner::process_analysis(const Bin* data, std::uint64_t count,
                                   AnalyzerScores& out) noexcept {
  need(runner_, ops_ ? ops_->process_analysis : nullptr);
  ops_->process_analysis(runner_, data, count, out);
}

zirvo::tensor::Tensor ModelRunner::process_enrollment(const Bin* data,
                                                      std::uint64_t count) noexcept {
  need(runner_, ops_ ? ops_->process_enrollment : nullptr);
  return ops_->process_enrollment(runner_, data, count);
}

void ModelRunner::reset() noexcept {
  need(runner_, ops_ ? ops_->reset : nullptr);
  ops_->reset(runner_);
}

SetEmbeddingResult ModelRunner::set_embedding(const SpeakerEmbedding& embedding) noexcept {
  need(runner_, ops_ ? ops_->set_embedding : nullptr);
  return ops_->set_embedding(runner_, embedding);
}

EmbeddingView ModelRunner::embedding() const noexcept {
  need(runner_, ops_ ? ops_->embedding : nullptr);
  return ops_->embedding(runner_);
}

}  // namespace model_runner
