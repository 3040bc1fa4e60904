// One enhancement hop of the realistic 48 kHz speech-enhancement network (481 bins, 10 ms
// hops), single thread, measured hot (hop after hop) and cold (64 MB of other memory traffic
// between hops, as an audio application's own work would cause).
//
// Counters, all in the same run and conditions as the hop:
//   rtf        time per hop / 10 ms
//   read_ms    one vectorised streaming read of as many bytes as the network's weights
//   mac_ms     the network's multiply-adds per hop at the machine's measured FMA rate
//   limit_x    time per hop / the larger of the two limits (the target is at most 1.3)
//   weight_MB, MMAC: the sizes behind the limits.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include <variant>

#include "bench/dfn_limits.h"
#include "bench/preset_model.h"
#include "model-runner/src/create_runner.h"
#include "zirvo/src/custom_layers/dfn/deep_filter_net.h"

namespace {

using Clock = std::chrono::steady_clock;
using qor_bench::Cost;
using qor_bench::kTrafficBytes;

constexpr double kHopSeconds = 0.010;

// --- The hop -------------------------------------------------------------------------------------

struct Setup {
  qor_bench::PresetModel loaded;
  Cost cost;
  std::vector<model_runner::Bin> frames;  // 100 frames of noisy spectra
  uint64_t bins = 0;
};

const Setup* setup() {
  static Setup* s = [] {
    auto* out = new Setup{qor_bench::load_preset("dfn-48k"), {}, {}, 0};
    if (out->loaded.model == nullptr) return out;
    out->bins = out->loaded.model->metadata.stft_config().num_bins();
    out->cost = qor_bench::network_cost(*out->loaded.model->network.dfn());
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    out->frames.resize(100 * out->bins);
    for (auto& b : out->frames) b = {normal(rng), normal(rng)};
    return out;
  }();
  return s;
}

void BM_DfnHop(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  const Setup* s = setup();
  if (s->loaded.model == nullptr) {
    state.SkipWithError("the benchmark model could not be written or read");
    return;
  }
  model_runner::CreateRunnerResult r = model_runner::create_runner(*s->loaded.model);
  if (const auto* why = std::get_if<model_runner::Refusal>(&r)) {
    state.SkipWithError(std::string(why->text()).c_str());
    return;
  }
  model_runner::ModelRunner& runner = std::get<model_runner::ModelRunner>(r);
  std::vector<float> traffic(cold ? kTrafficBytes / 4 : 0, 1.0f);
  std::vector<model_runner::Bin> frame(s->bins);
  const std::size_t count = s->frames.size() / s->bins;
  std::size_t n = 0;
  for (int warm = 0; warm < 20; ++warm) {
    std::copy_n(s->frames.begin() + static_cast<long>((n++ % count) * s->bins), s->bins,
                frame.begin());
    runner.process_frame(frame.data(), s->bins);
  }
  double hop_total = 0.0;
  for (auto _ : state) {
    std::copy_n(s->frames.begin() + static_cast<long>((n++ % count) * s->bins), s->bins,
                frame.begin());
    if (cold) qor_bench::other_traffic(traffic);
    const auto t0 = Clock::now();
    const model_runner::OptionalF32 v = runner.process_frame(frame.data(), s->bins);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(v);
    state.SetIterationTime(t);
    hop_total += t;
  }

  // The read limit in the same conditions: a same-size buffer read once, after the same
  // traffic when cold, or after reading it just before when hot.
  const double read = qor_bench::read_seconds(s->cost.bytes, cold ? &traffic : nullptr, 50);
  const double hop = hop_total / static_cast<double>(state.iterations());
  const double rate = qor_bench::fma_rate();
  const double mac = rate > 0.0 ? s->cost.macs / rate : 0.0;
  state.counters["rtf"] = hop / kHopSeconds;
  state.counters["read_ms"] = read * 1e3;
  state.counters["mac_ms"] = mac * 1e3;
  state.counters["limit_x"] = hop / std::max(read, mac);
  state.counters["weight_MB"] = s->cost.bytes / 1e6;
  state.counters["MMAC"] = s->cost.macs / 1e6;
}
BENCHMARK(BM_DfnHop)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
