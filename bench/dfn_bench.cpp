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
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/preset_model.h"
#include "model-runner/src/create_runner.h"
#include "zirvo/src/custom_layers/dfn/deep_filter_net.h"

namespace {

namespace nw = qormodel::network;
namespace ql = qormodel::layers;
using zirvo::tensor::Tensor;
using Clock = std::chrono::steady_clock;

constexpr double kHopSeconds = 0.010;
constexpr std::size_t kTrafficBytes = 64u << 20;

// --- What the network reads and computes per hop -----------------------------------------------

struct Cost {
  double bytes = 0.0;  // weights, biases and statistics read once per hop
  double macs = 0.0;   // multiply-adds of the weight products
};

void add(Cost& c, const Tensor& t, double positions) {
  const double n = static_cast<double>(t.element_count());
  c.bytes += 4.0 * n;
  c.macs += n * positions;
}
void add_bytes(Cost& c, const Tensor& t) { c.bytes += 4.0 * static_cast<double>(t.element_count()); }

// A convolution block whose output has `positions` bins (one frame).
void add(Cost& c, const ql::Conv2dNormActParams& p, double positions) {
  add(c, p.conv.weight, positions);
  if (p.conv.bias) add_bytes(c, *p.conv.bias);
  if (p.pointwise) {
    add(c, p.pointwise->weight, positions);
    if (p.pointwise->bias) add_bytes(c, *p.pointwise->bias);
  }
  if (p.norm) {
    for (const Tensor* t : {&p.norm->weight, &p.norm->bias, &p.norm->running_mean,
                            &p.norm->running_var}) {
      add_bytes(c, *t);
    }
  }
}
void add(Cost& c, const ql::LinearParams& p) {
  add(c, p.weight, 1.0);
  if (p.bias) add_bytes(c, *p.bias);
}
void add(Cost& c, const ql::GroupedLinearParams& p) {
  for (const auto& g : p.groups) {
    if (g) add(c, *g);
  }
}
void add(Cost& c, const nw::SqueezedGruParams& p) {
  add(c, p.linear_in);
  for (const auto& l : p.gru.layers) {
    if (!l) continue;
    add(c, l->weight_ih, 1.0);
    add(c, l->weight_hh, 1.0);
    if (l->bias_ih) add_bytes(c, *l->bias_ih);
    if (l->bias_hh) add_bytes(c, *l->bias_hh);
  }
  if (p.linear_out) add(c, *p.linear_out);
}

Cost network_cost(const nw::DeepFilterNetParams& p, uint64_t bins) {
  namespace enc = zirvo::custom_layers::dfn::encoder;
  enc::DfnEncoderSizes s;
  const auto config = zirvo::custom_layers::dfn::deep_filter_net::encoder_config(p);
  (void)enc::DfnEncoder::check(config, p.encoder, p.input_kernel[0], &s);
  const auto b = [&](uint64_t i) { return static_cast<double>(s.erb_bins[i]); };
  Cost c;
  add_bytes(c, p.erb_feature_matrix);  // read whole by the feature product
  c.macs += static_cast<double>(p.erb_feature_matrix.element_count()) * p.input_kernel[0];
  add(c, p.erb_mask_matrix, 1.0);
  const auto& e = p.encoder;
  add(c, e.erb_conv0, b(0));
  add(c, e.erb_conv1, b(1));
  add(c, e.erb_conv2, b(2));
  add(c, e.erb_conv3, b(3));
  add(c, e.df_conv0, static_cast<double>(s.df_bins0));
  add(c, e.df_conv1, static_cast<double>(s.df_bins1));
  add(c, e.df_embedding);
  add(c, e.gru);
  const auto& d = p.erb_decoder;
  add(c, d.gru);
  add(c, d.proj3, b(3));
  add(c, d.conv3, b(3));
  add(c, d.proj2, b(2));
  add(c, d.conv2, b(2));
  add(c, d.proj1, b(1));
  add(c, d.conv1, b(1));
  add(c, d.proj0, b(0));
  add(c, d.output_conv, b(0));
  add(c, p.df_decoder.gru);
  add(c, p.df_decoder.proj, static_cast<double>(p.df_bins));
  add(c, p.df_decoder.output);
  if (p.vad && p.vad_decoder) {
    const double h = static_cast<double>(p.gru_hidden_size);
    add(c, p.vad_decoder->input_conv, h);
    for (uint64_t i = 0; i < std::min<uint64_t>(p.vad->extra_layers, 4); ++i) {
      if (p.vad_decoder->extra_convs[i]) add(c, *p.vad_decoder->extra_convs[i], h);
    }
    add(c, p.vad_decoder->linear1);
    add(c, p.vad_decoder->linear2);
  }
  if (p.film_fusion) {
    add(c, p.film_fusion->linear1);
    add(c, p.film_fusion->linear2);
  }
  (void)bins;
  return c;
}

// --- The machine's limits ------------------------------------------------------------------------

// Sum of a buffer read as four sequential streams with eight independent accumulators.
float stream_read(const float* p, std::size_t n) {
  __m128 acc[8];
  for (auto& a : acc) a = _mm_setzero_ps();
  const std::size_t q = n / 4 / 8 * 8;
  const float* s[4] = {p, p + q, p + 2 * q, p + 3 * q};
  for (std::size_t i = 0; i < q; i += 8) {
    for (int k = 0; k < 4; ++k) {
      acc[2 * k] = _mm_add_ps(acc[2 * k], _mm_load_ps(s[k] + i));
      acc[2 * k + 1] = _mm_add_ps(acc[2 * k + 1], _mm_load_ps(s[k] + i + 4));
    }
  }
  for (int k = 1; k < 8; ++k) acc[0] = _mm_add_ps(acc[0], acc[k]);
  float lanes[4];
  _mm_storeu_ps(lanes, acc[0]);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Multiply-adds per second of the widest fused kernel the processor runs: ten independent
// accumulators of eight lanes, so the FMA units, not their latency, bound the loop.
__attribute__((target("avx2,fma"))) double fma_rate_avx2() {
  __m256 acc[10];
  for (int k = 0; k < 10; ++k) acc[k] = _mm256_set1_ps(0.001f * static_cast<float>(k));
  const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(0.0001f);
  constexpr long kLoops = 4'000'000;
  double best = 0.0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto t0 = Clock::now();
    for (long i = 0; i < kLoops; ++i) {
      for (int k = 0; k < 10; ++k) acc[k] = _mm256_fmadd_ps(acc[k], a, b);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, 80.0 * kLoops / s);
  }
  float sink[8];
  for (int k = 1; k < 10; ++k) acc[0] = _mm256_add_ps(acc[0], acc[k]);
  _mm256_storeu_ps(sink, acc[0]);
  benchmark::DoNotOptimize(sink[0]);
  return best;
}

double fma_rate() {
  static const double rate = __builtin_cpu_supports("fma") ? fma_rate_avx2() : 0.0;
  return rate;
}

// Memory traffic of an application between two hops: reads and writes over 64 MB.
void other_traffic(std::vector<float>& buffer) {
  float* p = buffer.data();
  const std::size_t n = buffer.size();
  for (std::size_t i = 0; i < n; i += 16) p[i] += 1.0f;  // one touch per cache line
  benchmark::ClobberMemory();
}

struct AlignedFloats {
  explicit AlignedFloats(std::size_t n)
      : data(static_cast<float*>(std::aligned_alloc(64, (n * 4 + 63) / 64 * 64))), size(n) {
    std::fill(data, data + n, 0.5f);
  }
  ~AlignedFloats() { std::free(data); }
  float* data;
  std::size_t size;
};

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
    out->cost = network_cost(*out->loaded.model->network.dfn(), out->bins);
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
  if (!r.created()) {
    state.SkipWithError(std::string(r.reason.text()).c_str());
    return;
  }
  std::vector<float> traffic(cold ? kTrafficBytes / 4 : 0, 1.0f);
  std::vector<model_runner::Bin> frame(s->bins);
  const std::size_t count = s->frames.size() / s->bins;
  std::size_t n = 0;
  for (int warm = 0; warm < 20; ++warm) {
    std::copy_n(s->frames.begin() + static_cast<long>((n++ % count) * s->bins), s->bins, frame.begin());
    r.runner.process_frame(frame.data(), s->bins);
  }
  double hop_total = 0.0;
  for (auto _ : state) {
    std::copy_n(s->frames.begin() + static_cast<long>((n++ % count) * s->bins), s->bins, frame.begin());
    if (cold) other_traffic(traffic);
    const auto t0 = Clock::now();
    const model_runner::OptionalF32 v = r.runner.process_frame(frame.data(), s->bins);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(v);
    state.SetIterationTime(t);
    hop_total += t;
  }

  // The read limit in the same conditions: a same-size buffer read once, after the same
  // traffic when cold, or after reading it just before when hot.
  AlignedFloats weights(static_cast<std::size_t>(s->cost.bytes / 4));
  double read_total = 0.0;
  const int reads = 50;
  for (int i = 0; i < reads; ++i) {
    if (cold) {
      other_traffic(traffic);
    } else {
      benchmark::DoNotOptimize(stream_read(weights.data, weights.size));
    }
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(stream_read(weights.data, weights.size));
    read_total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double hop = hop_total / static_cast<double>(state.iterations());
  const double read = read_total / reads;
  const double mac = fma_rate() > 0.0 ? s->cost.macs / fma_rate() : 0.0;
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
