#include "bench/dfn_limits.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zirvo/src/custom_layers/dfn/deep_filter_net.h"

namespace qor_bench {

namespace {

namespace nw = qormodel::network;
namespace ql = qormodel::layers;
using zirvo::tensor::Tensor;
using Clock = std::chrono::steady_clock;

void add(Cost& c, const Tensor& t, double positions) {
  const double n = static_cast<double>(t.element_count());
  c.bytes += 4.0 * n;
  c.macs += n * positions;
}
void add_bytes(Cost& c, const Tensor& t) {
  c.bytes += 4.0 * static_cast<double>(t.element_count());
}

// A convolution block whose output has `positions` bins (one frame).
void add(Cost& c, const ql::Conv2dNormActParams& p, double positions) {
  add(c, p.conv.weight, positions);
  if (p.conv.bias) add_bytes(c, *p.conv.bias);
  if (p.pointwise) {
    add(c, p.pointwise->weight, positions);
    if (p.pointwise->bias) add_bytes(c, *p.pointwise->bias);
  }
  if (p.norm) {
    for (const Tensor* t :
         {&p.norm->weight, &p.norm->bias, &p.norm->running_mean, &p.norm->running_var}) {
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

}  // namespace

Cost network_cost(const nw::DeepFilterNetParams& p) {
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
  return c;
}

namespace {

// Sum of a buffer read as `Streams` sequential streams, each with two independent 8-lane
// accumulators, so that neither the adds' latency nor a single stream's prefetch bounds it.
template <int Streams>
__attribute__((target("avx2"))) float streams_avx2(const float* p, std::size_t n) {
  __m256 acc[2 * Streams];
  for (auto& a : acc) a = _mm256_setzero_ps();
  const std::size_t q = n / Streams / 16 * 16;
  const float* s[Streams];
  for (int k = 0; k < Streams; ++k) s[k] = p + static_cast<std::size_t>(k) * q;
  for (std::size_t i = 0; i < q; i += 16) {
    for (int k = 0; k < Streams; ++k) {
      acc[2 * k] = _mm256_add_ps(acc[2 * k], _mm256_load_ps(s[k] + i));
      acc[2 * k + 1] = _mm256_add_ps(acc[2 * k + 1], _mm256_load_ps(s[k] + i + 8));
    }
  }
  for (int k = 1; k < 2 * Streams; ++k) acc[0] = _mm256_add_ps(acc[0], acc[k]);
  // The tail beyond the streams' equal shares, so every byte is read.
  float tail = 0.0f;
  for (std::size_t i = q * Streams; i < n; ++i) tail += p[i];
  float lanes[8];
  _mm256_storeu_ps(lanes, acc[0]);
  for (float v : lanes) tail += v;
  return tail;
}

// The C library's own scan: its hand-tuned loop for the machine, looking for a byte that the
// buffer (all 0.5f) never holds, so it reads to the end.
float memchr_read(const float* p, std::size_t n) {
  return std::memchr(p, 1, n * sizeof(float)) == nullptr ? 0.0f : 1.0f;
}

struct ReadVariant {
  const char* name;
  float (*read)(const float*, std::size_t);
};

// Every read the limit tries; without AVX2 only the baseline ones.
std::vector<ReadVariant> read_variants() {
  std::vector<ReadVariant> v{{"memchr", memchr_read}, {"sse-4-streams", stream_read}};
  if (__builtin_cpu_supports("avx2")) {
    v.push_back({"avx2-1-stream", streams_avx2<1>});
    v.push_back({"avx2-4-streams", streams_avx2<4>});
    v.push_back({"avx2-8-streams", streams_avx2<8>});
  }
  return v;
}

}  // namespace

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
  float tail = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (std::size_t i = 4 * q; i < n; ++i) tail += p[i];
  return tail;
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

AlignedFloats::AlignedFloats(std::size_t n)
    : data(static_cast<float*>(std::aligned_alloc(64, (n * 4 + 63) / 64 * 64))), size(n) {
  std::fill(data, data + n, 0.5f);
}
AlignedFloats::~AlignedFloats() { std::free(data); }

ReadLimit read_limit(double bytes, std::vector<float>* traffic, int reads) {
  AlignedFloats weights(static_cast<std::size_t>(bytes / 4));
  ReadLimit best;
  for (const ReadVariant& v : read_variants()) {
    double total = 0.0;
    for (int i = 0; i < reads; ++i) {
      if (traffic != nullptr) {
        other_traffic(*traffic);
      } else {
        benchmark::DoNotOptimize(v.read(weights.data, weights.size));
      }
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(v.read(weights.data, weights.size));
      total += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double mean = total / reads;
    if (best.name == nullptr || mean < best.seconds) best = ReadLimit{mean, v.name};
  }
  return best;
}

double read_seconds(double bytes, std::vector<float>* traffic, int reads) {
  return read_limit(bytes, traffic, reads).seconds;
}

}  // namespace qor_bench
