#pragma once
// A loop that runs an asynchronous step once per period on an Asio io_context.
//
// The first tick is due at once, tick k at start + k * period. The next tick is waited for
// only after the step has finished; ticks that fell due while a step ran long are not
// skipped but run back to back, one after the other, until the schedule has caught up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace qor_sdk_telemetry::utils {

struct Tick {
  uint64_t index;                             // 0 for the first tick
  std::chrono::steady_clock::time_point due;  // start + index * period (saturated)
};

class IntervalLoop {
 public:
  // The step gets the tick and a completion it calls once when it has finished (on the
  // io_context's thread, at any later time).
  using Step = std::function<void(const Tick&, std::function<void()> done)>;

  // Starts the loop; the first step runs from the io_context, never inside this call. A zero
  // or negative period is an internal fault.
  static std::shared_ptr<IntervalLoop> start(asio::io_context& io, std::chrono::nanoseconds period,
                                             Step step);

  // No further step starts. A step in progress is abandoned where it stands: calling its
  // completion afterwards does nothing.
  virtual void stop() = 0;
  virtual ~IntervalLoop() = default;
};

}  // namespace qor_sdk_telemetry::utils
