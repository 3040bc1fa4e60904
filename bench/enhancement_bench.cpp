// Time per hop of the two enhancement networks at 48 kHz, side by side: the realistic-size
// FastEnhancer and DeepFilterNet presets of the test model writer (481 bins, 10 ms hops, random
// weights). The counter gives the time as a fraction of the 10 ms hop. A network not built
// into this library is reported as skipped with the factory's reason.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include <variant>

#include "model-runner/src/create_runner.h"
#include "bench/preset_model.h"

namespace {

constexpr std::uint64_t kBins = 481;
constexpr std::uint64_t kFrames = 256;  // cycled through, so the states see varied input
constexpr double kHopSeconds = 0.010;

void run_hops(benchmark::State& state, const std::string& preset) {
  static std::map<std::string, qor_bench::PresetModel> loaded;
  auto it = loaded.find(preset);
  if (it == loaded.end()) it = loaded.emplace(preset, qor_bench::load_preset(preset.c_str())).first;
  if (it->second.model == nullptr) {
    state.SkipWithError("the benchmark model could not be written or read");
    return;
  }
  model_runner::CreateRunnerResult r = model_runner::create_runner(*it->second.model);
  if (const auto* why = std::get_if<model_runner::Refusal>(&r)) {
    state.SkipWithError(std::string(why->text()).c_str());
    return;
  }
  model_runner::ModelRunner& runner = std::get<model_runner::ModelRunner>(r);
  std::vector<model_runner::Bin> input(kBins * kFrames);
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (auto& b : input) b = {normal(rng), normal(rng)};
  std::vector<model_runner::Bin> frame(kBins);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const model_runner::Bin* source = input.data() + (n++ % kFrames) * kBins;
    std::copy(source, source + kBins, frame.begin());
    const model_runner::OptionalF32 vad = runner.process_frame(frame.data(), kBins);
    benchmark::DoNotOptimize(vad);
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["hop_fraction"] =
      benchmark::Counter(kHopSeconds * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FastEnhancerHop48k(benchmark::State& state) { run_hops(state, "fast-enhancer-48k"); }
void BM_DfnHop48k(benchmark::State& state) { run_hops(state, "dfn-48k"); }

BENCHMARK(BM_FastEnhancerHop48k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DfnHop48k)->Unit(benchmark::kMicrosecond);

}  // namespace
