#include "core/qor-dsp/src/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <thread>
#include <vector>

namespace {

using qor_dsp::fft::RealFft;

TEST(RealFft, PlansConcurrentlyFromSeveralThreads) {
  // Processors are configured on different threads at once: planning must be serialised
  // inside, and every plan must still compute the right transform.
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (std::size_t n = 100 + t; n < 400; n += 7) {
        RealFft fft(n);
        std::vector<float> x(n, 0.0f);
        x[1] = 1.0f;  // spectrum e^(-2 pi i k / n)
        std::vector<std::complex<float>> spectrum(fft.bins());
        fft.forward(x, spectrum);
        for (std::size_t k = 0; k < fft.bins(); ++k) {
          const double angle = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
          if (std::abs(spectrum[k] - std::complex<float>(std::cos(angle), std::sin(angle))) >
              1e-5) {
            ++failures[t];
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
