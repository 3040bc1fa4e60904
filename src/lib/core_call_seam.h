#pragma once
// The one seam the test hooks have inside the shipped process calls. A `CoreCallSeam` lives
// across a process call's core call, without the interpreter lock. In a test build
// (QOR_PYTHON_TEST_HOOKS) it parks an armed call right before the core call (testing.h's
// park_process_call) and, when timed, counts the call's duration (count_core_call); in a
// shipped build it is empty and the process calls read straight.

#if QOR_PYTHON_TEST_HOOKS
#include <chrono>

#include "src/lib/testing.h"
#endif

namespace qor_sdk {

class CoreCallSeam {
 public:
  enum class Timing { Untimed, Timed };

#if QOR_PYTHON_TEST_HOOKS
  explicit CoreCallSeam(Timing timing = Timing::Untimed) noexcept
      : timed_(timing == Timing::Timed) {
    park_process_call();
    start_ = std::chrono::steady_clock::now();
  }
  ~CoreCallSeam() {
    if (!timed_) return;
    count_core_call(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count());
  }

 private:
  bool timed_;
  std::chrono::steady_clock::time_point start_;
#else
  explicit constexpr CoreCallSeam(Timing = Timing::Untimed) noexcept {}
#endif

 public:
  CoreCallSeam(const CoreCallSeam&) = delete;
  CoreCallSeam& operator=(const CoreCallSeam&) = delete;
};

}  // namespace qor_sdk
