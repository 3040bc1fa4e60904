// One five-second analysis window at 48 kHz (500 frames of 481 bins) through the analyzer
// runner, for each analysis network, on models with random weights written by the test model
// writer ("audio-insight-crnn-48k", "observability-unet-48k"). Reports the time per window and
// "of_window", its fraction of the window's duration (0.01: the analysis costs 1% of the audio
// it covers, on one core).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <variant>

#include "model-runner/src/create_runner.h"
#include "bench/preset_model.h"

namespace {

constexpr std::uint64_t kFrames = 500;
constexpr std::uint64_t kBins = 481;
constexpr double kWindowSeconds = 5.0;

void BM_AnalysisWindow(benchmark::State& state, const char* preset) {
  qor_bench::PresetModel loaded = qor_bench::load_preset(preset);
  if (!loaded.model) {
    state.SkipWithError("the model writer failed");
    return;
  }
  model_runner::CreateRunnerResult created = model_runner::create_runner(*loaded.model);
  if (const auto* why = std::get_if<model_runner::Refusal>(&created)) {
    state.SkipWithError(std::string(why->text()).c_str());
    return;
  }
  model_runner::ModelRunner& runner = std::get<model_runner::ModelRunner>(created);
  std::vector<std::complex<float>> spectrogram(kFrames * kBins);
  for (std::size_t i = 0; i < spectrogram.size(); ++i) {
    spectrogram[i] = {static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f,
                      static_cast<float>((i * 104729) % 997) / 997.0f - 0.5f};
  }
  model_runner::AnalyzerScores scores;
  for (auto _ : state) {
    runner.process_analysis(spectrogram.data(), spectrogram.size(), scores);
    benchmark::DoNotOptimize(scores.values.data());
    benchmark::ClobberMemory();
  }
  // elapsed / (iterations x 5 s): the share of real time one window costs.
  state.counters["of_window"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kWindowSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_AnalysisWindow, audio_insight_crnn, "audio-insight-crnn-48k")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AnalysisWindow, observability_unet, "observability-unet-48k")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
