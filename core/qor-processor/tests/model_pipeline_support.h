#pragma once
// Test-only: model metadata of each kind and runners for the model pipeline's tests: the
// factory's Passthrough runner, and scripted runners that scale the spectrum and report a
// chosen speech probability through the same runner interface.

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "core/qor-processor/src/model_pipeline.h"
#include "model-runner/src/create_runner.h"
#include "qormodel/src/container/deserialization.h"

namespace pipeline_testing {

namespace md = qormodel::metadata;
using qor_processor::model_pipeline::ModelPipeline;
using qor_processor::model_pipeline::PipelineError;
using qor_processor::model_pipeline::PipelineOptions;

inline md::StftConfig stft(std::uint32_t rate, std::uint64_t n, std::uint64_t length,
                           std::uint64_t hop, bool symmetric = false) {
  return {rate,
          n,
          length,
          md::WindowType::Hann,
          symmetric ? md::WindowSymmetry::Symmetric : md::WindowSymmetry::Periodic,
          hop};
}

inline md::DynamicOaConfig smoothing() {
  md::DynamicOaConfig mixer;
  mixer.smoothing_time = {0, 100'000'000};
  mixer.minimum_speech_duration = {0, 50'000'000};
  mixer.speech_hold_duration = {0, 200'000'000};
  mixer.vad_threshold_low_clip = 0.2f;
  mixer.vad_threshold_max = 0.6f;
  mixer.max_dry_wet = 0.8f;
  mixer.routing_probability_threshold = 0.65f;
  mixer.routing_duration = {0, 100'000'000};
  return mixer;
}

inline md::ModelMetadata enhancement(md::StftConfig s, std::uint64_t frames,
                                     std::optional<md::VadConfig> vad = std::nullopt,
                                     std::optional<md::DynamicOaConfig> mixer = std::nullopt) {
  md::Enhancement e;
  e.stft = s;
  e.lookahead_frames = frames;
  e.vad = vad;
  e.dynamic_oa = mixer;
  return md::ModelMetadata(e);
}

inline md::ModelMetadata vad_model(md::StftConfig s, std::uint64_t frames, md::VadConfig vad) {
  return md::ModelMetadata(md::Vad{s, frames, vad});
}

inline md::ModelMetadata fixed() { return md::ModelMetadata(md::FixedEnhancement{}); }

inline ModelPipeline make(const md::ModelMetadata& m, PipelineOptions options = {}) {
  auto result = ModelPipeline::create(m, options);
  if (auto* error = std::get_if<PipelineError>(&result)) {
    ADD_FAILURE() << "pipeline refused: " << static_cast<int>(*error);
    std::abort();
  }
  return std::get<ModelPipeline>(std::move(result));
}

// The factory's Passthrough runner over a description with the given metadata; the description
// must outlive the runner.
struct PassthroughModel {
  explicit PassthroughModel(md::ModelMetadata m) {
    description.identifier = "passthrough";
    description.metadata = std::move(m);
  }
  model_runner::ModelRunner runner() {
    auto made = model_runner::create_runner(description);
    auto* runner = std::get_if<model_runner::ModelRunner>(&made);
    EXPECT_NE(runner, nullptr);
    return runner != nullptr ? std::move(*runner) : model_runner::ModelRunner();
  }
  qormodel::container::ModelDescription description;
};

// A runner that multiplies bin k of Br by a gain and reports a probability when asked to.
struct ScriptedRunner {
  enum class Gain { Ramp, Constant, NotANumber };
  Gain gain = Gain::Constant;
  float constant = 1.0f;
  std::optional<float> probability;
  int frames = 0;
  int resets = 0;
  md::ModelMetadata metadata;

  // What the pipeline holds: a runner that answers from the script (owned by the test).
  struct Lent final : model_runner::EnhancementRole {
    explicit Lent(ScriptedRunner& script) : r(script) {}
    std::string_view model_id() const noexcept override { return "scripted"; }
    const md::ModelMetadata& metadata() const noexcept override { return r.metadata; }
    model_runner::OptionalF32 process_frame(model_runner::Bin* bins,
                                            std::uint64_t n) noexcept override {
      ++r.frames;
      for (std::uint64_t k = 0; k < n; ++k) {
        float g = r.constant;
        if (r.gain == Gain::Ramp)
          g = 0.25f + 0.75f * static_cast<float>(k) / static_cast<float>(n - 1);
        if (r.gain == Gain::NotANumber) g = std::nanf("");
        bins[k] *= g;
      }
      if (!r.probability) return {};
      return {1, *r.probability};
    }
    void reset() noexcept override { ++r.resets; }
    ScriptedRunner& r;
  };

  model_runner::ModelRunner runner() {
    return model_runner::ModelRunner(std::make_unique<Lent>(*this));
  }
};

}  // namespace pipeline_testing
