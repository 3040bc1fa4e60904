/*
 * Runs a caller's step on a fixed schedule with one timer, alternating between waiting and
 * stepping. A wait that expires starts a step, and that step's completion arms the next wait, so
 * two steps never overlap. Callbacks hold the loop weakly, so it lives only as long as its owner
 * keeps the returned pointer.
 */
#include "core/qor-sdk-telemetry/src/interval_loop.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <utility>

#include "zirvo/src/base/fatal.h"

namespace qor_sdk_telemetry::utils {

namespace {

using Clock = std::chrono::steady_clock;

// Compares against the remaining room first, so a huge period parks the next tick at the end of
// time and does not overflow.
Clock::time_point saturating_add(Clock::time_point t, std::chrono::nanoseconds d) {
  const auto room = Clock::time_point::max() - t;
  return d >= room ? Clock::time_point::max() : t + std::chrono::duration_cast<Clock::duration>(d);
}

class Loop final : public IntervalLoop, public std::enable_shared_from_this<Loop> {
 public:
  Loop(asio::io_context& io, std::chrono::nanoseconds period, Step step)
      : timer_(io), period_(period), step_(std::move(step)) {}

  // Separate from the constructor because weak_from_this works only once a shared_ptr owns the
  // object.
  void begin() {
    next_ = Clock::now();
    wait();
  }

  void stop() override {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void wait() {
    timer_.expires_at(next_);
    timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
      auto self = weak.lock();
      // Cancelling cannot recall a handler already queued with success, hence the `stopped_` test
      // beside the error.
      if (error || !self || self->stopped_) return;
      self->run_step();
    });
  }

  void run_step() {
    const Tick tick{index_, next_};
    ++index_;
    // Advances from the due time, not from now, so delays do not accumulate. With a 10 s period
    // and a first step lasting 25 s, the ticks due at 10 s and 20 s follow immediately. It must
    // precede the step, which may complete before returning.
    next_ = saturating_add(next_, period_);
    // Taken after the increment, so generations start at 1 and never equal the initial
    // `step_done_` of 0.
    const uint64_t generation = index_;
    step_(tick, [weak = weak_from_this(), generation] {
      auto self = weak.lock();
      // Only the current step's completion continues the loop, and only once.
      if (!self || self->stopped_ || self->index_ != generation || self->step_done_ == generation) {
        return;
      }
      self->step_done_ = generation;
      self->wait();
    });
  }

  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  Step step_;
  Clock::time_point next_{};
  uint64_t index_ = 0;
  uint64_t step_done_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<IntervalLoop> IntervalLoop::start(asio::io_context& io,
                                                  std::chrono::nanoseconds period, Step step) {
  if (period <= std::chrono::nanoseconds::zero()) zirvo::fatal("`period` must be non-zero.");
  auto loop = std::make_shared<Loop>(io, period, std::move(step));
  loop->begin();
  return loop;
}

}  // namespace qor_sdk_telemetry::utils
