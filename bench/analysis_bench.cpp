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

#include "model-runner/src/create_runner.h"
#include "qormodel/src/container/deserialization.h"

namespace {

constexpr std::uint64_t kFrames = 500;
constexpr std::uint64_t kBins = 481;
constexpr double kWindowSeconds = 5.0;

struct AlignedFree {
  void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t{64}); }
};

// A model file of the writer's preset, in a 64-byte-aligned buffer the description views.
struct LoadedModel {
  std::unique_ptr<std::uint8_t, AlignedFree> bytes;
  std::unique_ptr<qormodel::container::ModelDescription> model;
};

LoadedModel write_preset(const char* preset) {
  LoadedModel out;
  const char* source = std::getenv("QOR_SOURCE_DIR");
  const std::string root = source != nullptr ? source : QOR_DEFAULT_SOURCE_DIR;
  char path[] = "/tmp/qor-analysis-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return out;
  close(fd);
  const std::string cmd = "python3 '" + root + "/tests/support/qormodel.py' '" + path +
                          "' --preset " + preset;
  const int status = std::system(cmd.c_str());
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(path);
  if (status != 0 || file.empty()) return out;
  out.bytes.reset(static_cast<std::uint8_t*>(::operator new(file.size(), std::align_val_t{64})));
  std::copy(file.begin(), file.end(), out.bytes.get());
  auto decoded =
      qormodel::container::deserialization::read_model_container(out.bytes.get(), file.size());
  if (decoded.ok()) {
    out.model = std::make_unique<qormodel::container::ModelDescription>(std::move(decoded).value());
  }
  return out;
}

void BM_AnalysisWindow(benchmark::State& state, const char* preset) {
  LoadedModel loaded = write_preset(preset);
  if (!loaded.model) {
    state.SkipWithError("the model writer failed");
    return;
  }
  model_runner::CreateRunnerResult created = model_runner::create_runner(*loaded.model);
  if (!created.created()) {
    state.SkipWithError(std::string(created.reason.text()).c_str());
    return;
  }
  std::vector<std::complex<float>> spectrogram(kFrames * kBins);
  for (std::size_t i = 0; i < spectrogram.size(); ++i) {
    spectrogram[i] = {static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f,
                      static_cast<float>((i * 104729) % 997) / 997.0f - 0.5f};
  }
  model_runner::AnalyzerScores scores;
  for (auto _ : state) {
    created.runner.process_analysis(spectrogram.data(), spectrogram.size(), scores);
    benchmark::DoNotOptimize(scores.values.data());
    benchmark::ClobberMemory();
  }
  // elapsed / (iterations x 5 s): the share of real time one window costs.
  state.counters["of_window"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kWindowSeconds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_AnalysisWindow, audio_insight_crnn, "audio-insight-crnn-48k")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AnalysisWindow, observability_unet, "observability-unet-48k")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
