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

#include "model-runner/src/create_runner.h"
#include "qormodel/src/container/deserialization.h"

namespace {

constexpr std::uint64_t kBins = 257;
constexpr std::uint64_t kFrames = 1000;
constexpr double kSeconds = 10.0;

struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

struct LoadedModel {
  std::unique_ptr<std::uint8_t, AlignedFree> bytes;
  std::unique_ptr<qormodel::container::ModelDescription> model;
};

LoadedModel write_and_load() {
  LoadedModel out;
  const char* source = std::getenv("QOR_SOURCE_DIR");
  const std::string root = source != nullptr ? source : QOR_SOURCE_ROOT;
  const std::string path = "/tmp/qor-enrollment-bench.qormodel";
  const std::string command =
      "python3 '" + root + "/tests/support/qormodel.py' --preset titanet-16k '" + path + "'";
  if (std::system(command.c_str()) != 0) return out;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  const std::size_t size = (file.size() + 63) / 64 * 64;
  out.bytes.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, size == 0 ? 64 : size)));
  std::copy(file.begin(), file.end(), out.bytes.get());
  auto decoded = qormodel::container::deserialization::read_model_container(out.bytes.get(),
                                                                            file.size());
  if (decoded.ok()) {
    out.model = std::make_unique<qormodel::container::ModelDescription>(std::move(decoded).value());
  }
  return out;
}

void BM_EnrollTenSeconds(benchmark::State& state) {
  static LoadedModel loaded = write_and_load();
  if (loaded.model == nullptr) {
    state.SkipWithError("the benchmark model could not be written or read");
    return;
  }
  model_runner::CreateRunnerResult r = model_runner::create_runner(*loaded.model);
  if (!r.created()) {
    state.SkipWithError(std::string(r.reason.text()).c_str());
    return;
  }
  std::vector<model_runner::Bin> utterance(kBins * kFrames);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (auto& b : utterance) b = {normal(rng), normal(rng)};
  for (auto _ : state) {
    zirvo::tensor::Tensor e = r.runner.process_enrollment(utterance.data(), utterance.size());
    benchmark::DoNotOptimize(e.data);
  }
  state.counters["real_time_ratio"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnrollTenSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
