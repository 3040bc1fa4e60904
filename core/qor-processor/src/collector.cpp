// The collector/analyzer pair: creation, the collector's buffering and the analysis.

#include "core/qor-processor/src/collector.h"

#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "core/qor-sdk-telemetry/src/otel_settings.h"
#include "core/qor-processor/src/processor_core.h"
#include "model-runner/src/create_runner.h"
#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"

namespace qor_processor::collector {

namespace md = qormodel::metadata;
using model_pipeline::ModelPipeline;
using model_pipeline::PipelineError;

AnalysisScores combine(const model_runner::AnalyzerScores& raw,
                       const std::array<float, 3>& weights) noexcept {
  const auto& r = raw.values;
  AnalysisScores s;
  // The weights are not in the order of the raw values: w1 goes with R0, w0 with R2 and w2 with
  // R1. Weights {0.5, 0.25, 0.25} and R0, R1, R2 = 0.4, 0.8, 0.2 give 0.1 + 0.1 = 0.2 here and 0.2
  // + 0.2 = 0.4 as the risk. Float sums depend on grouping, so regrouping can change the last
  // bits.
  const float weighted = weights[1] * r[0] + weights[0] * r[2];
  s.risk_score = weights[2] * r[1] + weighted;
  s.speaker_reverb = r[3];
  s.speaker_loudness = r[4];
  // fmax ignores a NaN operand (and gives NaN only when both are).
  s.interfering_speech = std::fmax(r[6], r[7]);
  s.noise = r[5];
  s.codec_degradation = r[8];
  s.packet_loss = r[9];
  return s;
}

// --- Collector ------------------------------------------------------------------------------

CollectorCore::CollectorCore(ModelPipeline pipeline, std::shared_ptr<PairShared> shared) noexcept
    : pipeline_(std::move(pipeline)), shared_(std::move(shared)) {}

ProcessorResult CollectorCore::initialize(std::uint32_t sample_rate, std::size_t block_size,
                                          bool variable) {
  // Cleared first, so a refused configuration makes buffer() answer NotInitialized even if an
  // earlier one had succeeded.
  initialized_ = false;
  constexpr ProcessorError kUnsupported = ProcessorError::AudioConfigUnsupported;
  if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) return kUnsupported;
  // Multiplying before dividing keeps the fraction until the end: 22050 * 480 / 48000 is 220.5,
  // cut to 220. A model rate of zero is ruled out before the division.
  const auto hop_product = zirvo::checked_mul<std::uint64_t>(sample_rate, pipeline_.model_hop());
  if (!hop_product || pipeline_.model_rate() == 0) return kUnsupported;
  const std::uint64_t hop = *hop_product / pipeline_.model_rate();
  if (hop == 0 || hop > std::numeric_limits<std::size_t>::max()) return kUnsupported;

  // Sized aside first, so a refused configuration leaves the old buffers as they were.
  qor_dsp::ringbuffer::local::LocalRingBuffer<float> input_ring;
  block_adapter::BlockAdapter adapter;
  if (adapter.configure(input_ring, block_size, static_cast<std::size_t>(hop), variable)) {
    return kUnsupported;
  }
  if (!pipeline_.configure(sample_rate, adapter.latency()).ok()) return kUnsupported;
  // Hops are popped at the adapter's size and handed to the pipeline's STFT, so both must have
  // rounded the hop the same way.
  zirvo::check(pipeline_.hop_size() == hop, "pipeline hop differs from the block adapter's hop");
  input_ring_ = std::move(input_ring);
  adapter_ = std::move(adapter);
  initialized_ = true;
  return ProcessorResult::success();
}

// A pending reset is honoured before the length check, so it takes effect even when the block is
// then refused. An accepted block gives zero or more spectrum frames: with H = 220, a first block
// of 480 gives two and leaves 40 samples for the next call.
ProcessorResult CollectorCore::buffer(std::span<const float> samples) noexcept {
  if (!initialized_) return ProcessorError::NotInitialized;
  // Acquire pairs with the analyzer's request; the clear below is a release, so an analyzer
  // that sees the request gone also sees the empty window the reset published.
  if (shared_->reset_requested.load(std::memory_order_acquire)) {
    input_ring_.clear();
    pipeline_.dry_delay().clear();
    pipeline_.reset();
    shared_->reset_requested.store(false, std::memory_order_release);
  }

  // Variable blocks may be shorter, even empty; fixed ones must match exactly. The loop below
  // leaves less than one hop in the ring, which was sized for a full block plus the largest
  // remainder, so a block of allowed length fits.
  const std::size_t n = samples.size();
  const bool length_ok =
      adapter_.variable() ? n <= adapter_.block_size() : n == adapter_.block_size();
  if (!length_ok || !input_ring_.push(samples)) return ProcessorError::AudioConfigMismatch;

  const std::span<float> hop = adapter_.hop_buffer();
  auto& noise = pipeline_.noise();
  auto& window = pipeline_.analysis_window();
  zirvo::check(window.has_value(), "an analysis pipeline has a window store");
  // One buffer serves each hop, so a frame has to go into the window before the next analysis
  // overwrites it.
  const std::span<std::complex<float>> spectrum = pipeline_.model_spectrum();
  while (input_ring_.stored() >= hop.size()) {
    input_ring_.pop(hop);
    std::span<const float> analysed = hop;
    if (noise) analysed = noise->add(analysed);
    pipeline_.stft().analyze(analysed, spectrum);
    window->push(spectrum);
    window->publish();
  }
  return ProcessorResult::success();
}

// --- Analyzer -------------------------------------------------------------------------------

AnalyzerCore::AnalyzerCore(Model model, std::unique_ptr<telemetry::TelemetrySession> session,
                           Window::Reader reader, model_runner::ModelRunner runner,
                           std::shared_ptr<PairShared> shared, std::size_t window_length)
    : model_(std::move(model)), silent_(window_length), shared_(std::move(shared)),
      reader_(std::move(reader)), session_(std::move(session)), runner_(std::move(runner)),
      expected_length_(window_length) {
  const md::ModelMetadata& metadata = model_->metadata;
  const md::StftConfig stft = metadata.stft_config();
  fft_size_ = static_cast<std::size_t>(stft.fft_size);
  hop_ = static_cast<std::size_t>(stft.hop_size);
  rate_ = stft.sample_rate;
  // Limits and weights the model does not give become 0. With a maximum of 0, analyze() refuses a
  // window of one frame or more; with zero weights, finite raw values give a risk of 0.
  min_frames_ = metadata.min_frames().value_or(0);
  max_frames_ = metadata.max_frames().value_or(0);
  weights_ = metadata.risk_weights().value_or(std::array<float, 3>{});
}

AnalyzerCore::~AnalyzerCore() {
  // The runner views the model; the session ends before the window buffers go.
  runner_.release();
  if (session_) session_->terminate();
  session_.reset();
}

ProcessorResult AnalyzerCore::analyze(AnalysisScores& out) noexcept {
  const std::complex<float>* data = nullptr;
  std::size_t length = 0;
  // Until the collector's next buffer call the published window may still hold audio from before
  // the reset, so a pending request is scored as silence instead.
  if (shared_->reset_requested.load(std::memory_order_acquire)) {
    data = silent_.data();
    length = silent_.size();
  } else {
    const Window::Window* window = reader_.read();
    if (window == nullptr) return ProcessorError::Internal;
    data = window->values.data();
    length = window->length;
  }

  // For an FFT size of 960 a frame has 481 bins, so 100 frames make 48100 values; a length that is
  // not a whole number of frames is refused.
  const std::size_t bins = fft_size_ / 2 + 1;
  if (length != expected_length_ || rate_ == 0 || hop_ == 0 || length % bins != 0) {
    return ProcessorError::Internal;
  }
  const std::uint64_t frames = length / bins;
  if (frames < min_frames_ || frames > max_frames_) return ProcessorError::Internal;

  // The whole window counts on each call, overlap with earlier windows included: 100 frames of hop
  // 480 add 48000 samples, one second at 48 kHz. Product and sum both stop at the largest 64-bit
  // value; the sum is tested by subtraction because adding first could wrap.
  const auto added = zirvo::checked_mul<std::uint64_t>(frames, hop_);
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t step = added.value_or(kMax);
  processed_ = processed_ > kMax - step ? kMax : processed_ + step;

  model_runner::AnalyzerScores raw;
  runner_.process_analysis(data, length, raw);

  if (session_) {
    telemetry::CallMetrics metrics;
    metrics.processed_ms = samples_to_ms(processed_, rate_);
    metrics.not_processed_ms = 0;
    metrics.vad_active = false;
    metrics.snr_speech_threshold = session_->settings().snr_speech_threshold;
    session_->publish(metrics);
  }
  out = combine(raw, weights_);
  return ProcessorResult::success();
}

// --- Creation -------------------------------------------------------------------------------

PairResult create_pair(AnalyzerCore::Model model, telemetry::SessionOpener& sessions) {
  zirvo::check(model != nullptr, "an analyzer pair needs a model");
  // The runner views the model object. Moving the shared_ptr on passes ownership without moving
  // that object, so the view stays valid.
  model_runner::CreateRunnerResult made = model_runner::create_runner(*model);
  auto* runner = std::get_if<model_runner::ModelRunner>(&made);
  if (runner == nullptr) return ProcessorError::ModelTypeUnsupported;
  return create_pair_with_runner(std::move(model), std::move(*runner), sessions);
}

PairResult create_pair_with_runner(AnalyzerCore::Model model, model_runner::ModelRunner runner,
                                   telemetry::SessionOpener& sessions) {
  zirvo::check(model != nullptr && static_cast<bool>(runner), "a pair needs a model and a runner");
  std::unique_ptr<telemetry::TelemetrySession> session =
      sessions.open(model->identifier, qor_sdk_telemetry::settings::analyzer_pair_otel_settings());
  if (session == nullptr) {
    runner.release();
    return ProcessorError::Internal;
  }
  // Every refusal from here ends the session just opened, then releases the runner.
  auto refuse = [&](ProcessorError error) -> PairResult {
    // Session and runner are captured by reference, so refuse() may be used only until they are
    // moved into the analyzer.
    session->terminate();
    session.reset();
    runner.release();
    return error;
  };

  const md::ModelMetadata& metadata = model->metadata;
  if (runner.kind() != model_runner::RunnerKind::Analyzer ||
      metadata.kind() != md::ModelKind::Analysis) {
    return refuse(ProcessorError::ModelTypeUnsupported);
  }
  model_pipeline::PipelineOptions options;
  // The window is sized for the model's largest frame count, the upper limit analyze() accepts.
  options.frame_count = metadata.max_frames();
  auto built = ModelPipeline::create(metadata, options);
  if (std::holds_alternative<PipelineError>(built)) {
    return refuse(model_pipeline::to_processor_error(std::get<PipelineError>(built)));
  }
  ModelPipeline pipeline = std::get<ModelPipeline>(std::move(built));
  // The store belongs to the pipeline, so the reader and the capacity have to be taken before the
  // pipeline moves into the collector.
  auto& store = pipeline.analysis_window();
  zirvo::check(store.has_value(), "an analysis pipeline has a window store");
  std::optional<Window::Reader> reader = store->take_reader();
  zirvo::check(reader.has_value(), "the window reader is taken once");
  const std::size_t window_length = store->capacity();

  // The collector gets a copy of the pointer and the analyzer the original, so the record lives
  // until both halves are gone.
  auto shared = std::make_shared<PairShared>();
  Pair pair;
  pair.collector = std::make_unique<CollectorCore>(std::move(pipeline), shared);
  pair.analyzer =
      std::make_unique<AnalyzerCore>(std::move(model), std::move(session), std::move(*reader),
                                     std::move(runner), std::move(shared), window_length);
  return pair;
}

}  // namespace qor_processor::collector
