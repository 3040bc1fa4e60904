// Construction and initialisation of the processor core; the process call is in
// processor_core_process.cpp.

#include "core/qor-processor/src/processor_core.h"

#include <limits>
#include <utility>
#include <variant>

#include "model-runner/src/create_runner.h"
#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"

namespace qor_processor {

namespace {

namespace md = qormodel::metadata;
using model_pipeline::ModelPipeline;
using model_pipeline::PipelineError;
using model_runner::RunnerKind;

bool role_accepts(CoreRole role, md::ModelKind kind) noexcept {
  switch (role) {
    case CoreRole::Processor:
      return kind == md::ModelKind::Enhancement || kind == md::ModelKind::FixedEnhancement;
    case CoreRole::Vad: return kind == md::ModelKind::Vad;
  }
  return false;
}

// The core drives the enhancement, target-speaker and voice-activity runners, and only over a
// model of the matching kind: the process call picks its path by the runner kind and relies on
// the pipeline built from the metadata having the stages of that path.
bool runner_fits(RunnerKind runner, md::ModelKind model) noexcept {
  switch (runner) {
    case RunnerKind::Enhancement:
      return model == md::ModelKind::Enhancement || model == md::ModelKind::FixedEnhancement;
    case RunnerKind::TseEnhancement: return model == md::ModelKind::TseEnhancement;
    case RunnerKind::Vad: return model == md::ModelKind::Vad;
    case RunnerKind::Analyzer:
    case RunnerKind::Enrollment: return false;
  }
  return false;
}

}  // namespace

std::uint64_t rescale_count(std::uint64_t count, std::uint32_t new_rate,
                            std::uint32_t old_rate) noexcept {
  if (old_rate == 0) return count;
  // 128 bits hold any uint64_t count times any uint32_t rate exactly.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(count) * new_rate / old_rate;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return scaled > kMax ? kMax : static_cast<std::uint64_t>(scaled);
}

std::uint64_t samples_to_ms(std::uint64_t samples, std::uint32_t rate) noexcept {
  return rate == 0 ? 0 : rescale_count(samples, 1000, rate);
}

CoreCreateResult ProcessorCore::create(CoreRole role, Model model, const QorOtelConfig* otel,
                                       telemetry::SessionOpener& sessions) {
  zirvo::check(model != nullptr, "a core needs a model");
  if (!role_accepts(role, model->metadata.kind())) return ProcessorError::ModelTypeUnsupported;
  model_runner::CreateRunnerResult made = model_runner::create_runner(*model);
  auto* runner = std::get_if<model_runner::ModelRunner>(&made);
  if (runner == nullptr) return ProcessorError::ModelTypeUnsupported;
  // Without a caller's record the session reads every setting from the environment itself.
  std::optional<telemetry::OtelSettings> settings;
  if (otel != nullptr) settings = qor_sdk_telemetry::settings::otel_settings_for(otel);
  return create_with_runner(std::move(model), std::move(*runner), std::move(settings), sessions);
}

CoreCreateResult ProcessorCore::create_with_runner(Model model, model_runner::ModelRunner runner,
                                                   std::optional<telemetry::OtelSettings> settings,
                                                   telemetry::SessionOpener& sessions) {
  zirvo::check(model != nullptr && static_cast<bool>(runner), "a core needs a model and a runner");
  std::unique_ptr<telemetry::TelemetrySession> session = sessions.open(model->identifier, settings);
  if (session == nullptr) {
    runner.release();
    return ProcessorError::Internal;
  }
  // Every refusal from here ends the session just opened, then releases the runner.
  auto refuse = [&](ProcessorError error) -> CoreCreateResult {
    session.reset();
    runner.release();
    return error;
  };

  const md::ModelMetadata& metadata = model->metadata;
  if (!runner_fits(runner.kind(), metadata.kind()))
    return refuse(ProcessorError::ModelTypeUnsupported);

  // The model's initial level and its scale are taken as they are, also outside the range a
  // context may set: the mix is linear in the effective level. Only values that could carry
  // audio within full scale out of the f32 range are refused: NaN, infinities and magnitudes
  // beyond the mix bound, for each of them, their product (the effective level) and the
  // level's product with the smooth mixer's dry/wet share (the weight of the wet signal there).
  const float level = metadata.default_enhancement_level().value_or(1.0f);
  const float scale = metadata.enhancement_level_scale().value_or(1.0f);
  const auto mixer = metadata.dynamic_oa_config();
  using model_pipeline::within_mix_bound;
  if (!within_mix_bound(level) || !within_mix_bound(scale) || !within_mix_bound(level * scale) ||
      (mixer && !within_mix_bound(level * mixer->max_dry_wet))) {
    return refuse(ProcessorError::ModelTypeUnsupported);
  }

  model_pipeline::PipelineOptions options;
  // Only the smooth mixer needs to know whether the network reports a speech probability;
  // asking runs one frame through the network, so it is done only for models that have one.
  if (metadata.dynamic_oa_config().has_value() &&
      (runner.kind() == RunnerKind::Enhancement || runner.kind() == RunnerKind::TseEnhancement)) {
    const auto bins = metadata.stft_config().num_bins();
    options.speech_probability =
        model_pipeline::reports_speech_probability(runner, static_cast<std::size_t>(bins));
  }
  auto built = ModelPipeline::create(metadata, options);
  if (std::holds_alternative<PipelineError>(built)) {
    return refuse(model_pipeline::to_processor_error(std::get<PipelineError>(built)));
  }

  return std::unique_ptr<ProcessorCore>(
      new ProcessorCore(std::move(model), std::move(session), std::move(runner), metadata,
                        std::get<ModelPipeline>(std::move(built)), level, scale));
}

ProcessorCore::ProcessorCore(Model model, std::unique_ptr<telemetry::TelemetrySession> session,
                             model_runner::ModelRunner runner, md::ModelMetadata metadata,
                             ModelPipeline pipeline, float initial_level, float level_scale)
    : model_(std::move(model)), session_(std::move(session)), runner_(std::move(runner)),
      metadata_(std::move(metadata)), pipeline_(std::move(pipeline)), level_scale_(level_scale) {
  // Before the first initialisation the pipeline is at the model's own rate, so its delay is
  // N - H + H x F of the model: what contexts report until a stream rate is chosen.
  total_delay_ = pipeline_.algorithmic_delay();
  block_size_ = pipeline_.model_hop();
  sample_rate_ = pipeline_.model_rate();
  shared_ = std::make_shared<ProcessorShared>(total_delay_, initial_level);
  energy_shared_ = pipeline_.energy_vad_shared();
  vad_shared_ = pipeline_.vad_shared();
}

ProcessorCore::~ProcessorCore() = default;

ProcessorResult ProcessorCore::initialize(std::uint32_t sample_rate, std::size_t block_size,
                                          bool variable) {
  initialized_ = false;
  constexpr ProcessorError kUnsupported = ProcessorError::AudioConfigUnsupported;
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) return kUnsupported;

  // Everything is sized and allocated aside first; the core changes only once nothing can fail
  // any more, so a refused configuration leaves rate, block size, rings and pipeline as they
  // were (and the counters keep their scale for the next good initialisation).
  const auto hop_product = zirvo::checked_mul<std::uint64_t>(sample_rate, pipeline_.model_hop());
  if (!hop_product) return kUnsupported;
  const std::uint64_t hop = *hop_product / pipeline_.model_rate();
  if (hop == 0 || block_size == 0 || hop > std::numeric_limits<std::size_t>::max())
    return kUnsupported;

  qor_dsp::ringbuffer::local::LocalRingBuffer<float> input_ring;
  block_adapter::BlockAdapter adapter;
  if (adapter.configure(input_ring, block_size, static_cast<std::size_t>(hop), variable)) {
    return kUnsupported;
  }
  const std::size_t latency = adapter.latency();
  const auto output_capacity = zirvo::checked_add(block_size, latency);
  qor_dsp::ringbuffer::local::LocalRingBuffer<float> output_ring;
  if (!output_capacity || !output_ring.try_resize(*output_capacity, latency)) return kUnsupported;

  // The pipeline refuses a rate before it changes anything; after it succeeds nothing fails.
  if (!pipeline_.configure(sample_rate, latency).ok()) return kUnsupported;
  zirvo::check(pipeline_.hop_size() == hop, "pipeline hop differs from the block adapter's hop");

  input_ring_ = std::move(input_ring);
  output_ring_ = std::move(output_ring);
  adapter_ = std::move(adapter);
  // latency < H and the pipeline's delay is bounded in seconds, so the sum cannot wrap.
  total_delay_ = latency + pipeline_.algorithmic_delay();
  shared_->audio_delay.store(total_delay_, std::memory_order_relaxed);
  runner_.reset();

  if (sample_rate != sample_rate_) {
    // The counters always count samples at the current rate, so their durations stay
    // continuous across a change of rate.
    counters_.processed = rescale_count(counters_.processed, sample_rate, sample_rate_);
    counters_.not_processed = rescale_count(counters_.not_processed, sample_rate, sample_rate_);
    counters_.speech = rescale_count(counters_.speech, sample_rate, sample_rate_);
  }
  sample_rate_ = sample_rate;
  block_size_ = block_size;
  initialized_ = true;
  return ProcessorResult::success();
}

void ProcessorCore::terminate_session() noexcept {
  if (session_) session_->terminate();
}

bool ProcessorCore::stop_session() noexcept { return session_ != nullptr && session_->stop(); }

}  // namespace qor_processor
