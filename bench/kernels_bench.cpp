// Per-frame products and kernels of an enhancement network at realistic sizes.
//
// Counters: FLOP/s of each product or kernel; for single-row products, the weight bandwidth
// they reach (weight_B/s) and, for weights larger than the L2 cache, its ratio to the
// streaming read bandwidth of a buffer of the same size measured in the same run (bw_ratio).

#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "zirvo/src/layers/depthwise.h"
#include "zirvo/src/layers/gru_cell.h"
#include "zirvo/src/tensor/kernels/kernel_table.h"
#include "zirvo/src/tensor/kernels/simd_level.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/matmul/sgemm.h"

namespace {

using zirvo::tensor::Tensor;
namespace mm = zirvo::tensor::ops::matmul;

std::vector<float> values(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Sum of a buffer read as four concurrent sequential streams (one per quarter), with eight
// independent accumulators: a pure streaming read, as many streams as the single-row kernels use.
float stream_read(const float* p, size_t n) {
  __m128 acc[8];
  for (auto& a : acc) a = _mm_setzero_ps();
  const size_t q = n / 4 / 8 * 8;
  const float* s0 = p;
  const float* s1 = p + q;
  const float* s2 = p + 2 * q;
  const float* s3 = p + 3 * q;
  for (size_t i = 0; i < q; i += 8) {
    acc[0] = _mm_add_ps(acc[0], _mm_loadu_ps(s0 + i));
    acc[1] = _mm_add_ps(acc[1], _mm_loadu_ps(s0 + i + 4));
    acc[2] = _mm_add_ps(acc[2], _mm_loadu_ps(s1 + i));
    acc[3] = _mm_add_ps(acc[3], _mm_loadu_ps(s1 + i + 4));
    acc[4] = _mm_add_ps(acc[4], _mm_loadu_ps(s2 + i));
    acc[5] = _mm_add_ps(acc[5], _mm_loadu_ps(s2 + i + 4));
    acc[6] = _mm_add_ps(acc[6], _mm_loadu_ps(s3 + i));
    acc[7] = _mm_add_ps(acc[7], _mm_loadu_ps(s3 + i + 4));
  }
  for (int k = 1; k < 8; ++k) acc[0] = _mm_add_ps(acc[0], acc[k]);
  float lanes[4];
  _mm_storeu_ps(lanes, acc[0]);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Bytes per second of repeated streaming reads of `bytes` bytes (best of several passes).
double stream_bandwidth(size_t bytes) {
  const std::vector<float> buf = values(bytes / 4, 99);
  double best = 0.0;
  for (int pass = 0; pass < 20; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(stream_read(buf.data(), buf.size()));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (pass > 2 && bytes / s > best) best = bytes / s;
  }
  return best;
}

// W[K, N]: row-major, or the transposed view of a row-major [N, K] matrix (a weight stored the
// way it is trained).
Tensor weight_tensor(const std::vector<float>& wv, uint64_t k, uint64_t n, bool transposed) {
  if (!transposed) return Tensor::borrowed_contiguous(wv.data(), {k, n});
  const auto len = static_cast<int64_t>(k * n);
  return Tensor::borrowed(wv.data(), k * n, 2, zirvo::tensor::shape::Shape::place({k, n}),
                          zirvo::tensor::strides::Strides{{len, len, 1, static_cast<int64_t>(k)}});
}

// x[1, K] * W[K, N].
void BM_SingleRow(benchmark::State& state) {
  const uint64_t k = state.range(0), n = state.range(1);
  const bool transposed = state.range(2) != 0;
  const auto xv = values(k, 1), wv = values(k * n, 2);
  std::vector<float> ov(n);
  const Tensor x = Tensor::borrowed_contiguous(xv.data(), {1, k});
  const Tensor w = weight_tensor(wv, k, n, transposed);
  Tensor out = Tensor::borrowed_contiguous(ov.data(), {1, n});
  const size_t weight_bytes = k * n * sizeof(float);
  for (auto _ : state) {
    mm::matmul(x, w, out);
    benchmark::ClobberMemory();
  }
  state.counters["FLOP/s"] =
      benchmark::Counter(2.0 * k * n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["weight_B/s"] =
      benchmark::Counter(double(weight_bytes), benchmark::Counter::kIsIterationInvariantRate);
}

// The same single-row product, with the achieved-to-streaming bandwidth ratio as a counter.
void BM_SingleRowBandwidth(benchmark::State& state) {
  const uint64_t k = state.range(0), n = state.range(1);
  const bool transposed = state.range(2) != 0;
  const auto xv = values(k, 1), wv = values(k * n, 2);
  std::vector<float> ov(n);
  const Tensor x = Tensor::borrowed_contiguous(xv.data(), {1, k});
  const Tensor w = weight_tensor(wv, k, n, transposed);
  Tensor out = Tensor::borrowed_contiguous(ov.data(), {1, n});
  const double weight_bytes = double(k * n * sizeof(float));
  const double stream = stream_bandwidth(k * n * sizeof(float));
  // Best pass against best pass, both in wall time: robust to other load on the machine.
  double best = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    mm::matmul(x, w, out);
    benchmark::ClobberMemory();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (weight_bytes / s > best) best = weight_bytes / s;
  }
  state.counters["FLOP/s"] =
      benchmark::Counter(2.0 * k * n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["weight_B/s"] =
      benchmark::Counter(weight_bytes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["stream_B/s"] = stream;
  state.counters["best_weight_B/s"] = best;
  state.counters["bw_ratio"] = best / stream;
}

// Convolution products [O, C*9] x [C*9, F] through the wrapper: the direct path and the library.
void BM_ConvProduct(benchmark::State& state) {
  const uint64_t m = state.range(0), k = state.range(1), n = state.range(2);
  const bool library = state.range(3) != 0;
  const auto a = values(m * k, 3), b = values(k * n, 4);
  std::vector<float> c(m * n);
  for (auto _ : state) {
    // Row-major output, passed as the transposed problem like the matrix product does.
    const mm::MatrixView dst(c.data(), mm::RowStride{1}, mm::ColStride{int64_t(n)});
    const mm::ConstMatrixView lhs(b.data(), mm::RowStride{1}, mm::ColStride{int64_t(n)});
    const mm::ConstMatrixView rhs(a.data(), mm::RowStride{1}, mm::ColStride{int64_t(k)});
    if (library) {
      mm::sgemm_library({n, m, k}, dst, lhs, rhs);
    } else {
      mm::sgemm({n, m, k}, dst, lhs, rhs);
    }
    benchmark::ClobberMemory();
  }
  state.counters["FLOP/s"] =
      benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(library ? "BLIS" : "direct");
}

void BM_ConvProductLevel(benchmark::State& state) {
  const uint64_t m = state.range(0), k = state.range(1), n = state.range(2);
  const auto level = static_cast<uint8_t>(state.range(3));
  if (!zirvo::kernels::level_runnable(level)) {
    state.SkipWithError("level not supported here");
    return;
  }
  const auto a = values(m * k, 3), b = values(k * n, 4);
  std::vector<float> c(m * n);
  for (auto _ : state) {
    mm::sgemm_direct_at(level, {n, m, k},
                        mm::MatrixView(c.data(), mm::RowStride{1}, mm::ColStride{int64_t(n)}),
                        mm::ConstMatrixView(b.data(), mm::RowStride{1}, mm::ColStride{int64_t(n)}),
                        mm::ConstMatrixView(a.data(), mm::RowStride{1}, mm::ColStride{int64_t(k)}));
    benchmark::ClobberMemory();
  }
  state.counters["FLOP/s"] =
      benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate);
}

// Depthwise 1x3 (padding 0, 1) on one frame of 64 channels x 96 bins, at each level.
void BM_Depthwise1x3(benchmark::State& state) {
  const auto level = static_cast<uint8_t>(state.range(0));
  if (!zirvo::kernels::level_runnable(level)) {
    state.SkipWithError("level not supported here");
    return;
  }
  const uint64_t c = 64, w = 96;
  const auto in = values(c * w, 5), wt = values(c * 3, 6);
  std::vector<float> out(c * w);
  const zirvo::layers::conv2d::DepthwiseArgs args{.input = {in.data(), in.size()},
                                                  .weight = {wt.data(), wt.size()},
                                                  .output = {out.data(), out.size()},
                                                  .in = {c, 1, w},
                                                  .out = {c, 1, w},
                                                  .stride = {1, 1},
                                                  .padding = {0, 1}};
  for (auto _ : state) {
    zirvo::layers::conv2d::depthwise_1x3_at(level, args);
    benchmark::ClobberMemory();
  }
  state.counters["FLOP/s"] =
      benchmark::Counter(2.0 * 3 * c * w, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GruCell(benchmark::State& state) {
  const auto level = static_cast<uint8_t>(state.range(0));
  if (!zirvo::kernels::level_runnable(level)) {
    state.SkipWithError("level not supported here");
    return;
  }
  const uint64_t hidden = 256;
  const auto gx = values(3 * hidden, 7), gh = values(3 * hidden, 8), b = values(3 * hidden, 9);
  auto h = values(hidden, 10);
  const zirvo::layers::gru::GruBiases biases{b, b};
  for (auto _ : state) {
    zirvo::layers::gru::gru_cell_at(level, gx, gh, &biases, h, hidden);
    benchmark::ClobberMemory();
  }
  state.counters["lanes/s"] =
      benchmark::Counter(double(hidden), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_SingleRow)
    ->ArgNames({"K", "N", "transposed"})
    ->Args({256, 768, 0})
    ->Args({256, 768, 1})
    ->Args({512, 256, 0})
    ->Args({512, 256, 1});
BENCHMARK(BM_SingleRowBandwidth)
    ->ArgNames({"K", "N", "transposed"})
    ->Args({1024, 1024, 0})
    ->Args({1024, 1024, 1})
    ->Args({2048, 2048, 0})
    ->Args({2048, 2048, 1})
    ->Args({4096, 4096, 0})
    ->Args({4096, 4096, 1})
    ->Args({4000, 4000, 0})
    ->Args({4000, 4000, 1});
BENCHMARK(BM_ConvProduct)
    ->ArgNames({"M", "K", "N", "path"})
    ->Args({16, 18, 96, 0})
    ->Args({16, 18, 96, 1})
    ->Args({64, 576, 96, 0})
    ->Args({64, 576, 96, 1})
    ->Args({256, 2304, 400, 0})
    ->Args({256, 2304, 400, 1});
BENCHMARK(BM_ConvProductLevel)
    ->ArgNames({"M", "K", "N", "level"})
    ->Args({16, 18, 96, 0})
    ->Args({16, 18, 96, 2})
    ->Args({16, 18, 96, 3})
    ->Args({64, 576, 96, 0})
    ->Args({64, 576, 96, 2})
    ->Args({64, 576, 96, 3});
BENCHMARK(BM_Depthwise1x3)->ArgName("level")->DenseRange(0, 3);
BENCHMARK(BM_GruCell)->ArgName("level")->DenseRange(0, 3);

BENCHMARK_MAIN();
