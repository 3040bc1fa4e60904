#include "sdk-wrapper/src/async_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk-wrapper/src/async_runtime.h"
#include "sdk-wrapper/src/fault.h"

namespace qor_sdk_wrapper::processor_async {
namespace {

using namespace std::chrono_literals;

// A record whose "core" keeps a running sum of every sample it saw and notes overlapping calls.
struct FakeRecord {
  bool initialized = false;
  float sum = 0;
  int core_calls = 0;
  std::atomic<int> in_core{0};
  std::atomic<int> max_in_core{0};
  bool terminate_fails = false;
  // When set, process() waits here before touching the record.
  std::shared_future<void> gate;
};

struct FakeCalls {
  using Record = FakeRecord;
  static bool initialized(const Record& r) { return r.initialized; }
  static std::optional<SdkError> initialize(Record& r, const AudioConfig& c) {
    if (c.sample_rate < 8000) return SdkError(SdkError::Kind::AudioConfigUnsupported);
    r.initialized = true;
    return std::nullopt;
  }
  static std::optional<SdkError> process(Record& r, Samples& s) {
    if (r.gate.valid()) r.gate.wait();
    int now = ++r.in_core;
    int seen = r.max_in_core.load();
    while (now > seen && !r.max_in_core.compare_exchange_weak(seen, now)) {
    }
    ++r.core_calls;
    for (float& x : s) {
      r.sum += x;
      x = r.sum;
    }
    std::this_thread::yield();  // widens the window in which an overlap would show
    --r.in_core;
    return std::nullopt;
  }
  static void terminate_session(Record& r) {
    if (r.terminate_fails) fault("`qor_processor_terminate_session` failed.");
  }
};

using J = Jobs<FakeCalls>;
using Cell = J::Cell;

struct Finished {
  std::promise<std::exception_ptr> error;
  std::promise<Samples> value;
};

// Spawns run_locked on a strand of `runtime`, bound to `cancel`; the outcome arrives in the
// returned futures.
template <class T, class Job>
std::future<std::pair<std::exception_ptr, T>> spawn(
    AsyncRuntime& runtime, std::shared_ptr<Cell> cell, Job job, asio::cancellation_signal* cancel,
    asio::strand<asio::io_context::executor_type> strand) {
  auto done = std::make_shared<std::promise<std::pair<std::exception_ptr, T>>>();
  auto result = done->get_future();
  auto handler = [done](std::exception_ptr e, T value) { done->set_value({e, std::move(value)}); };
  if (cancel != nullptr) {
    asio::co_spawn(strand, run_locked<T>(std::move(cell), std::move(job)),
                   asio::bind_cancellation_slot(cancel->slot(), handler));
  } else {
    asio::co_spawn(strand, run_locked<T>(std::move(cell), std::move(job)), handler);
  }
  (void)runtime;
  return result;
}

auto process_job(Samples samples) {
  return [samples = std::move(samples)](J::Guard& g) mutable { return J::process(g, samples); };
}

// The lock taken with try_lock, retried until `limit` has passed; an empty guard after that.
J::Guard lock_within(Cell& cell, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  J::Guard guard = cell.try_lock();
  while (!guard && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    guard = cell.try_lock();
  }
  return guard;
}

template <class E>
bool throws(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

TEST(AsyncCall, ConcurrentCallsOnOneObjectNeverOverlapAndAllComplete) {
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 2});
  auto cell = Cell::make();
  cell->lock_blocking()->initialized = true;
  std::vector<std::future<std::pair<std::exception_ptr, Samples>>> calls;
  for (int i = 0; i < 64; ++i) {
    calls.push_back(spawn<Samples>(runtime, cell, process_job(Samples(4, 1.0f)), nullptr,
                                   asio::make_strand(runtime.executor())));
  }
  std::vector<float> lasts;
  for (auto& c : calls) {
    auto [e, samples] = c.get();
    ASSERT_FALSE(e);
    ASSERT_EQ(samples.size(), 4u);
    lasts.push_back(samples.back());
  }
  auto guard = cell->lock_blocking();
  EXPECT_EQ(guard->max_in_core.load(), 1);
  EXPECT_EQ(guard->core_calls, 64);
  EXPECT_EQ(guard->sum, 256.0f);
  // Each call saw the whole of the calls before it: its last running sum is a distinct multiple
  // of the block's sum.
  std::sort(lasts.begin(), lasts.end());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(lasts[i], 4.0f * (i + 1));
}

TEST(AsyncCall, ErrorsAndFaultsReachTheWaiterAndReleaseTheLock) {
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 1});
  auto cell = Cell::make();
  auto strand = asio::make_strand(runtime.executor());
  auto [e1, s1] =
      spawn<Samples>(runtime, cell, process_job(Samples(2, 1.0f)), nullptr, strand).get();
  EXPECT_TRUE(throws<SdkError>(e1));
  auto [e2, d2] = spawn<Done>(
                      runtime, cell,
                      [](J::Guard& g) {
                        return J::initialize(g, AudioConfig{4000, 10, false});
                      },
                      nullptr, strand)
                      .get();
  EXPECT_TRUE(throws<SdkError>(e2));
  cell->lock_blocking()->terminate_fails = true;
  auto [e3, d3] =
      spawn<Done>(
          runtime, cell, [](J::Guard& g) { return J::terminate_session(g); }, nullptr, strand)
          .get();
  ASSERT_TRUE(throws<Fault>(e3));
  try {
    std::rethrow_exception(e3);
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "`qor_processor_terminate_session` failed.");
  }
  // The worker drops the lock just after sending its reply, so the waiter can see the reply a
  // moment before the lock is free: wait for it, bounded.
  auto guard = lock_within(*cell, 10s);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->core_calls, 0);  // processing before initialisation never reached the core
  EXPECT_FALSE(guard->initialized);
}

TEST(AsyncCall, CancelledWhileWaitingForTheLockMakesNoCoreCall) {
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 1});
  auto cell = Cell::make();
  auto strand = asio::make_strand(runtime.executor());
  asio::cancellation_signal cancel;
  J::Guard held = cell->lock_blocking();
  held->initialized = true;
  auto call = spawn<Samples>(runtime, cell, process_job(Samples(3, 1.0f)), &cancel, strand);
  while (cell->waiting() != 1) std::this_thread::sleep_for(1ms);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto [e, samples] = call.get();
  EXPECT_TRUE(throws<std::system_error>(e));
  EXPECT_EQ(cell->waiting(), 0u);
  held.unlock();
  auto guard = cell->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->core_calls, 0);
}

TEST(AsyncCall, CancelledAfterTheHandOverTheJobStillRunsAndReleasesTheLock) {
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 1});
  auto cell = Cell::make();
  auto strand = asio::make_strand(runtime.executor());
  std::promise<void> open;
  {
    J::Guard g = cell->lock_blocking();
    g->initialized = true;
    g->gate = open.get_future().share();
  }
  asio::cancellation_signal cancel;
  auto call = spawn<Samples>(runtime, cell, process_job(Samples(3, 1.0f)), &cancel, strand);
  // The job holds the lock once it was handed over; the test's try_lock fails from then on.
  while (true) {
    if (cell->waiting() == 0 && !cell->try_lock()) break;
    std::this_thread::sleep_for(1ms);
  }
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto [e, samples] = call.get();
  EXPECT_TRUE(throws<std::system_error>(e));
  open.set_value();
  J::Guard g = cell->lock_blocking();
  EXPECT_EQ(g->core_calls, 1);
  EXPECT_EQ(g->sum, 3.0f);
}

TEST(AsyncCall, BlockingWaitsRunTheJobsWithoutTheRuntime) {
  auto cell = Cell::make();
  EXPECT_THROW(run_locked_blocking<Samples>(cell, process_job(Samples(1, 1.0f))), SdkError);
  run_locked_blocking<Done>(cell, [](J::Guard& g) {
    return J::initialize(g, AudioConfig{16000, 160, false});
  });
  Samples out = run_locked_blocking<Samples>(cell, process_job(Samples{1.0f, 2.0f}));
  EXPECT_EQ(out, (Samples{1.0f, 3.0f}));
  int calls = with_lock_blocking(cell, [](FakeRecord& r) { return r.core_calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(with_lock_blocking(cell, [](FakeRecord&) -> int { fault("refused"); }), Fault);
  EXPECT_TRUE(cell->try_lock());
}

// Every job tells the observer when it enters and leaves its core call.
TEST(AsyncCall, ObserverSeesEachCoreCall) {
  struct Count final : JobObserver {
    std::atomic<int> entered{0}, left_{0};
    void entering(const void*) override { ++entered; }
    void left(const void*) override { ++left_; }
  } count;
  set_job_observer(&count);
  auto cell = Cell::make();
  EXPECT_THROW(run_locked_blocking<Samples>(cell, process_job(Samples(1, 1.0f))), SdkError);
  run_locked_blocking<Done>(cell, [](J::Guard& g) {
    return J::initialize(g, AudioConfig{16000, 160, false});
  });
  run_locked_blocking<Samples>(cell, process_job(Samples(1, 1.0f)));
  set_job_observer(nullptr);
  EXPECT_EQ(count.entered.load(), 2);  // the uninitialised call made none
  EXPECT_EQ(count.left_.load(), 2);
}

}  // namespace
}  // namespace qor_sdk_wrapper::processor_async
