// The operations of the five runner kinds. Every process and reset re-checks that the
// runner's network is one its kind was built for; the factory never pairs them otherwise, so
// those checks guard the pairing, not the model file.

#include <cinttypes>
#include <cstring>

#include "model-runner/src/networks.h"
#include "model-runner/src/runners/runner_records.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/tensor/fatal_format.h"

namespace model_runner::runners {

namespace {

using networks::EnhancedFrame;
using networks::network_entry;
using networks::NetworkEntry;
using zirvo::tensor::Tensor;

[[noreturn]] void unreachable(const char* what) noexcept {
  zirvo::fatal_format("internal error: entered unreachable code: %s", what);
}

template <typename R>
std::string_view model_id_of(const void* runner) noexcept {
  return static_cast<const R*>(runner)->model->identifier;
}

template <typename R>
const ModelMetadata& metadata_of(const void* runner) noexcept {
  return static_cast<const R*>(runner)->model->metadata;
}

template <typename R>
void release_runner(void* runner) noexcept {
  delete static_cast<R*>(runner);
}

void reset_network_state(const RunnerModel& model) noexcept {
  const NetworkEntry& entry = network_entry(model.kind());
  if (entry.reset_state != nullptr && model.raw() != nullptr) entry.reset_state(model.raw());
}

// Writes the enhanced frame back through the output's own strides, takes the voice-activity
// value, and releases the vad tensor, then the spectrum.
OptionalF32 finish_frame(EnhancedFrame& out, Bin* frame, std::uint64_t n) noexcept {
  const Tensor& s = out.spectrum;
  const auto component = static_cast<std::uint64_t>(s.strides[1]);
  const auto bin = static_cast<std::uint64_t>(s.strides[2]);
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t re = k * bin;
    const std::uint64_t im = component + k * bin;
    zirvo::check_index(re, s.len);
    zirvo::check_index(im, s.len);
    frame[k] = Bin(s.data[re], s.data[im]);
  }
  OptionalF32 value;
  if (out.vad.has_value()) {
    zirvo::check_index(0, out.vad->len);
    value = OptionalF32{1, out.vad->data[0]};
    out.vad->release();
  }
  out.spectrum.release();
  return value;
}

// --- Enhancement -----------------------------------------------------------------------------

OptionalF32 enhancement_process(void* p, Bin* frame, std::uint64_t n) noexcept {
  auto& r = *static_cast<EnhancementRunner*>(p);
  const RunnerModelKind kind = r.storage.model.kind();
  if (kind == RunnerModelKind::Passthrough) return {};
  push_history_frame(r.storage.history_values(), r.bins, r.frames, {frame, n});
  const NetworkEntry& entry = network_entry(kind);
  if ((kind != RunnerModelKind::Dfn && kind != RunnerModelKind::FastEnhancer) ||
      entry.enhance == nullptr) {
    unreachable("EnhancementRunner new was created with either a Dfn or FastEnhancer model");
  }
  const Tensor history = r.storage.history_view(r.bins, r.frames);
  EnhancedFrame out = entry.enhance(r.storage.model.raw(), *r.storage.arenas, history, nullptr);
  return finish_frame(out, frame, n);
}

void enhancement_reset(void* p) noexcept {
  auto& r = *static_cast<EnhancementRunner*>(p);
  r.storage.clear_history();
  const RunnerModelKind kind = r.storage.model.kind();
  if (kind != RunnerModelKind::Dfn && kind != RunnerModelKind::FastEnhancer &&
      kind != RunnerModelKind::Passthrough) {
    unreachable("EnhancementRunner new was created with valid enhancement model");
  }
  reset_network_state(r.storage.model);
}

// --- Target-speaker enhancement --------------------------------------------------------------

OptionalF32 tse_process(void* p, Bin* frame, std::uint64_t n) noexcept {
  auto& r = *static_cast<TseEnhancementRunner*>(p);
  std::optional<Tensor> embedding;
  if (r.embedding.has_value()) embedding = r.embedding->view();
  push_history_frame(r.storage.history_values(), r.bins, r.frames, {frame, n});
  const NetworkEntry& entry = network_entry(r.storage.model.kind());
  if (r.storage.model.kind() != RunnerModelKind::Dfn || entry.enhance == nullptr) {
    unreachable("TseEnhancementRunner was created with a Dfn model");
  }
  const Tensor history = r.storage.history_view(r.bins, r.frames);
  EnhancedFrame out = entry.enhance(r.storage.model.raw(), *r.storage.arenas, history,
                                    embedding.has_value() ? &*embedding : nullptr);
  return finish_frame(out, frame, n);
}

void tse_reset(void* p) noexcept {
  auto& r = *static_cast<TseEnhancementRunner*>(p);
  r.storage.clear_history();
  if (r.storage.model.kind() != RunnerModelKind::Dfn) {
    unreachable("TseEnhancementRunner new was created with valid enhancement model");
  }
  reset_network_state(r.storage.model);
}

SetEmbeddingResult tse_set_embedding(void* p, const SpeakerEmbedding& e) noexcept {
  auto& r = *static_cast<TseEnhancementRunner*>(p);
  const auto* tse = r.model->metadata.get<qormodel::metadata::TseEnhancement>();
  if (tse == nullptr) return {};
  if (e.model_identifier != tse->speaker_embedding_id) {
    return {SetEmbeddingTag::IdentifierMismatch, tse->speaker_embedding_id, e.model_identifier};
  }
  zirvo::tensor::check_rank(e.tensor.rank);
  const NetworkEntry& entry = network_entry(r.storage.model.kind());
  if (r.storage.model.kind() != RunnerModelKind::Dfn || entry.embedding_size == nullptr) return {};
  const std::uint64_t d = entry.embedding_size(r.storage.model.raw());
  if (d == 0) return {};
  if (e.tensor.rank != 2 || e.tensor.shape[2] != 1 || e.tensor.shape[3] != d) return {};
  Tensor copy = e.tensor.to_owned();
  r.embedding.reset();
  r.embedding.emplace(std::move(copy));
  return {SetEmbeddingTag::Stored, 0, 0};
}

EmbeddingView tse_embedding(const void* p) noexcept {
  const auto& r = *static_cast<const TseEnhancementRunner*>(p);
  if (!r.embedding.has_value()) return {};
  return {r.embedding->data, r.embedding->len};
}

// --- Voice activity --------------------------------------------------------------------------

float vad_process(void* p, const Bin* frame, std::uint64_t n) noexcept {
  auto& r = *static_cast<VadRunner*>(p);
  push_history_frame(r.storage.history_values(), r.bins, r.frames, {frame, n});
  const NetworkEntry& entry = network_entry(r.storage.model.kind());
  if (r.storage.model.kind() != RunnerModelKind::DfnVad || entry.detect == nullptr) {
    unreachable("VadRunner new was created with a DfnVad model");
  }
  const Tensor history = r.storage.history_view(r.bins, r.frames);
  return entry.detect(r.storage.model.raw(), *r.storage.arenas, history);
}

void vad_reset(void* p) noexcept {
  auto& r = *static_cast<VadRunner*>(p);
  r.storage.clear_history();
  if (r.storage.model.kind() != RunnerModelKind::DfnVad) {
    unreachable("VadRunner new was created with a DfnVad model");
  }
  reset_network_state(r.storage.model);
}

// --- Analysis and enrollment -----------------------------------------------------------------

void analyzer_process(void* p, const Bin* data, std::uint64_t count,
                      AnalyzerScores& out) noexcept {
  auto& r = *static_cast<AnalyzerRunner*>(p);
  const RunnerModelKind kind = r.storage.model.kind();
  const NetworkEntry& entry = network_entry(kind);
  if ((kind != RunnerModelKind::AudioInsightCrnn && kind != RunnerModelKind::ObservabilityUnet) ||
      entry.analyze == nullptr) {
    unreachable("AnalyzerRunner was created with an analysis model");
  }
  entry.analyze(r.storage.model.raw(), r.storage, r.bins, data, count, out);
}

void analyzer_reset(void* p) noexcept {
  // The buffered spectrogram is refilled by every process call; only kept states go.
  reset_network_state(static_cast<AnalyzerRunner*>(p)->storage.model);
}

Tensor enrollment_process(void* p, const Bin* data, std::uint64_t count) noexcept {
  auto& r = *static_cast<EnrollmentRunner*>(p);
  const NetworkEntry& entry = network_entry(r.storage.model.kind());
  if (r.storage.model.kind() != RunnerModelKind::TitaNet || entry.enroll == nullptr) {
    unreachable("EnrollmentRunner was created with a TitaNet model");
  }
  return entry.enroll(r.storage.model.raw(), r.storage, r.bins, data, count);
}

void enrollment_reset(void*) noexcept {}  // the network keeps no state

}  // namespace

ModelStorage& storage_of(const ModelRunner& runner) noexcept {
  zirvo::check(runner.object() != nullptr, "runner operation called on an empty runner");
  void* p = runner.object();
  switch (runner.kind()) {
    case RunnerKind::Enhancement: return static_cast<EnhancementRunner*>(p)->storage;
    case RunnerKind::TseEnhancement: return static_cast<TseEnhancementRunner*>(p)->storage;
    case RunnerKind::Vad: return static_cast<VadRunner*>(p)->storage;
    case RunnerKind::Analyzer: return static_cast<AnalyzerRunner*>(p)->storage;
    case RunnerKind::Enrollment: return static_cast<EnrollmentRunner*>(p)->storage;
  }
  zirvo::fatal("unknown runner kind");
}

const RunnerOps kEnhancementOps = {
    model_id_of<EnhancementRunner>, metadata_of<EnhancementRunner>, enhancement_process,
    nullptr, nullptr, nullptr, enhancement_reset, nullptr, nullptr,
    release_runner<EnhancementRunner>};

const RunnerOps kTseEnhancementOps = {
    model_id_of<TseEnhancementRunner>, metadata_of<TseEnhancementRunner>, tse_process,
    nullptr, nullptr, nullptr, tse_reset, tse_set_embedding, tse_embedding,
    release_runner<TseEnhancementRunner>};

const RunnerOps kVadOps = {
    model_id_of<VadRunner>, metadata_of<VadRunner>, nullptr, vad_process, nullptr, nullptr,
    vad_reset, nullptr, nullptr, release_runner<VadRunner>};

const RunnerOps kAnalyzerOps = {
    model_id_of<AnalyzerRunner>, metadata_of<AnalyzerRunner>, nullptr, nullptr,
    analyzer_process, nullptr, analyzer_reset, nullptr, nullptr,
    release_runner<AnalyzerRunner>};

const RunnerOps kEnrollmentOps = {
    model_id_of<EnrollmentRunner>, metadata_of<EnrollmentRunner>, nullptr, nullptr, nullptr,
    enrollment_process, enrollment_reset, nullptr, nullptr, release_runner<EnrollmentRunner>};

}  // namespace model_runner::runners
