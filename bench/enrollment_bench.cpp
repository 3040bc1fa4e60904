// Enrollment of a ten-second utterance (16 kHz, 10 ms hops: 1000 frames of 257 bins) with the
// full-size speaker-embedding network; the counter gives the time as a fraction of the
// utterance's duration. The model file comes from the test model writer (shared random
// weights of the fixed layout).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <variant>

#include "model-runner/src/create_runner.h"
#include "bench/preset_model.h"

namespace {

constexpr std::uint64_t kBins = 257;
constexpr std::uint64_t kFrames = 1000;
constexpr double kSeconds = 10.0;

void BM_EnrollTenSeconds(benchmark::State& state) {
  static qor_bench::PresetModel loaded = qor_bench::load_preset("titanet-16k");
  if (loaded.model == nullptr) {
    state.SkipWithError("the benchmark model could not be written or read");
    return;
  }
  model_runner::CreateRunnerResult r = model_runner::create_runner(*loaded.model);
  if (const auto* why = std::get_if<model_runner::Refusal>(&r)) {
    state.SkipWithError(std::string(why->text()).c_str());
    return;
  }
  model_runner::ModelRunner& runner = std::get<model_runner::ModelRunner>(r);
  std::vector<model_runner::Bin> utterance(kBins * kFrames);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (auto& b : utterance) b = {normal(rng), normal(rng)};
  for (auto _ : state) {
    zirvo::tensor::Tensor e = runner.process_enrollment(utterance.data(), utterance.size());
    benchmark::DoNotOptimize(e.data);
  }
  state.counters["real_time_ratio"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnrollTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
