// The session task on the telemetry thread: resolve the session id, build the export when the
// session exports, run the export loop until the shutdown signal, flush once more, and mark
// the session finished however the task ends.

#include "core/qor-sdk-telemetry/src/session_task.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>
#include <limits>
#include <random>

namespace qor_sdk_telemetry::thread {

namespace {

using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;

Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) noexcept {
  return d >= Clock::time_point::max() - t ? Clock::time_point::max() : t + d;
}

// Marks the session finished when the task's frame goes, whether the task reached its end,
// failed inside, or was discarded unfinished: a stopped session is never waited for in vain.
class FinishOnExit {
 public:
  FinishOnExit(backend::SessionLatch& latch, std::shared_ptr<SessionShared> shared)
      : latch_(latch), shared_(std::move(shared)) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  ~FinishOnExit() { latch_.finish(shared_->state); }

 private:
  backend::SessionLatch& latch_;
  std::shared_ptr<SessionShared> shared_;
};

awaitable<void> wait_for_signal(ShutdownSignal& signal) {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  struct Unregister {
    ShutdownSignal& signal;
    ~Unregister() { signal.waiting_timer = nullptr; }
  } unregister{signal};
  while (!signal.fired) {
    signal.waiting_timer = &timer;
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
    signal.waiting_timer = nullptr;
    // Woken without the signal: the race this wait is part of was decided elsewhere.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (!signal.fired && state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// Ticks at start, start + period, start + 2 x period, ...; a step that overruns makes the
// ticks it missed due at once, one after the other.
awaitable<void> export_loop(Clock::duration period, metrics_export::SessionExport& exporter) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(use_awaitable);
    co_await exporter.collect_and_export();
    next = saturating_add(next, period);
  }
}

awaitable<void> sleep_for(std::chrono::nanoseconds limit) {
  asio::steady_timer timer(
      co_await asio::this_coro::executor,
      saturating_add(Clock::now(), std::chrono::duration_cast<Clock::duration>(limit)));
  co_await timer.async_wait(use_awaitable);
}

// Runs the export loop until the signal. A loop that fails does not end the step: only the
// signal does.
awaitable<void> run_until_signal(ShutdownSignal& signal, Clock::duration period,
                                 metrics_export::SessionExport& exporter) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, wait_for_signal(signal), asio::experimental::deferred),
      asio::co_spawn(executor, export_loop(period, exporter), asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one_success(), use_awaitable);
}

// The final flush, cut off at `limit`. A flush that fails ends at once.
awaitable<void> bounded_flush(metrics_export::SessionExport& exporter,
                              std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, exporter.shutdown_flush(), asio::experimental::deferred),
      asio::co_spawn(executor, sleep_for(limit), asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one(), use_awaitable);
}

awaitable<void> session_task(TaskStart start, asio::io_context& runtime) {
  FinishOnExit finish(*start.latch, start.shared);
  ShutdownSignal& signal = *start.signal;
  std::string session_id =
      start.settings.session_id.has_value() ? *start.settings.session_id : generate_session_id();
  std::unique_ptr<metrics_export::SessionExport> exporter;
  if (start.usage.has_value() && start.exporter != nullptr) {
    exporter = start.exporter->build(metrics_export::ExportContext{
        runtime, std::move(session_id), std::move(start.sdk_version), std::move(start.model_id),
        std::move(*start.usage), std::move(start.export_settings)});
  }
  start.usage.reset();  // without an export nobody reads the usage buffer
  if (exporter == nullptr) {
    co_await wait_for_signal(signal);
    co_return;
  }
  co_await run_until_signal(signal, export_period(start.settings), *exporter);
  co_await bounded_flush(*exporter, start.flush_limit);
}

}  // namespace

void spawn_session_task(backend::TelemetryBackend& backend, TaskStart start) {
  asio::io_context& runtime = backend.runtime();
  // The coroutine is made on the telemetry thread, so its frame is allocated and freed there.
  asio::post(runtime, [&runtime, start = std::move(start)]() mutable {
    asio::co_spawn(runtime, session_task(std::move(start), runtime), [](std::exception_ptr) {
      // A task that failed inside has already marked itself finished; nothing is reported.
    });
  });
}

bool fire_shutdown(backend::TelemetryBackend& backend,
                   std::shared_ptr<ShutdownSignal> signal) noexcept {
  try {
    asio::post(backend.runtime(), [signal = std::move(signal)] {
      signal->fired = true;
      if (signal->waiting_timer != nullptr) signal->waiting_timer->cancel();
    });
    return true;
  } catch (...) {
    return false;
  }
}

std::string generate_session_id() {
  std::array<uint64_t, 2> bits{};
  try {
    std::random_device device;
    for (auto& word : bits) word = (uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: a per-process counter mixed with the clock still differs between
    // the sessions of this process.
    static std::atomic<uint64_t> counter{0};
    std::seed_seq seed{static_cast<uint64_t>(Clock::now().time_since_epoch().count()),
                       counter.fetch_add(1, std::memory_order_relaxed)};
    std::mt19937_64 engine(seed);
    for (auto& word : bits) word = engine();
  }
  // Version 4 and the RFC variant bits.
  bits[0] = (bits[0] & ~uint64_t{0xF000}) | 0x4000;
  bits[1] = (bits[1] & ~(uint64_t{3} << 62)) | (uint64_t{2} << 62);
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx",
                static_cast<unsigned>(bits[0] >> 32),
                static_cast<unsigned>((bits[0] >> 16) & 0xFFFF),
                static_cast<unsigned>(bits[0] & 0xFFFF), static_cast<unsigned>(bits[1] >> 48),
                static_cast<unsigned long long>(bits[1] & 0xFFFFFFFFFFFFull));
  return std::string(text, 36);
}

Clock::duration export_period(const settings::OtelSettings& settings) noexcept {
  const settings::Duration d = settings::effective_export_interval(settings);
  using Seconds = std::chrono::duration<uint64_t>;
  constexpr uint64_t kMaxSeconds =
      std::chrono::duration_cast<Seconds>(Clock::duration::max()).count() - 1;
  if (d.seconds >= kMaxSeconds) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(d.seconds) +
                                                     std::chrono::nanoseconds(d.nanoseconds));
}

}  // namespace qor_sdk_telemetry::thread
