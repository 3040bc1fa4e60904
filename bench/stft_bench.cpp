// Analysis plus synthesis of one hop for a 48 kHz model (FFT 960, hop 480) at several stream
// rates: 48000 Hz (N = 960), 44100 Hz (N = 882), 22050 Hz (N = 441, odd) and 191650 Hz
// (N = 3833, a prime). Reports the time per hop and its fraction of the hop's duration
// ("of_hop": 0.01 means the hop costs 1% of real time on one core).

#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <vector>

#include "core/qor-dsp/src/virtual_rate_stft.h"

namespace {

using qor_dsp::stft::WindowKind;
using qor_dsp::stft::virtual_rate::VirtualRateStft;

void BM_AnalysisSynthesisPerHop(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  VirtualRateStft stft(rate, 48000, 960, 960, 480, WindowKind::Hann, false);
  std::vector<float> hop(stft.hop_size()), out(stft.hop_size());
  for (std::size_t i = 0; i < hop.size(); ++i)
    hop[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
  std::vector<std::complex<float>> spectrum(stft.spectrum_size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    stft.analyze(hop, spectrum);
    stft.synthesize(spectrum, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double hop_seconds = static_cast<double>(stft.hop_size()) / rate;
  const double per_hop = elapsed.count() / static_cast<double>(state.iterations());
  state.counters["N"] = static_cast<double>(stft.fft_size());
  state.counters["H"] = static_cast<double>(stft.hop_size());
  state.counters["pct_of_hop"] = 100.0 * per_hop / hop_seconds;
}

BENCHMARK(BM_AnalysisSynthesisPerHop)
    ->Arg(48000)
    ->Arg(44100)
    ->Arg(22050)
    ->Arg(191650)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
