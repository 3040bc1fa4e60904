/*
 * Exercises the lock that coroutines, callbacks and blocking threads share: order of grants,
 * cancellation, loss of an executor, lifetime and mutual exclusion. Most tests take the lock
 * first, queue waiters behind it, check waiting() and then release, so the queue's state is known
 * before anything is granted. Completions bound to an io_context run only when the test polls or
 * runs it, which lets a test act between a grant and its delivery.
 */
#include "sdk-wrapper/src/async_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor_sdk_wrapper {
namespace {

using Mutex = AsyncMutex<std::vector<std::string>>;
using namespace std::chrono_literals;

// Polls for an exact count and has no deadline, so a count that never equals `n` hangs the test.
void wait_for_waiters(Mutex& m, std::size_t n) {
  while (m.waiting() != n) std::this_thread::sleep_for(1ms);
}

TEST(AsyncMutex, GrantsInArrivalOrderAcrossWaiterKinds) {
  asio::io_context context;
  auto mutex = Mutex::make();
  Mutex::Guard first = mutex->try_lock();
  ASSERT_TRUE(first);

  auto async_waiter = [&](std::string name) {
    // The guard is a by-value parameter, so the lock is released when the handler returns and the
    // next waiter gets its turn.
    mutex->async_lock(asio::bind_executor(context, [name](std::error_code ec, Mutex::Guard g) {
      ASSERT_FALSE(ec);
      g->push_back(name);
    }));
  };
  async_waiter("a0");
  async_waiter("a1");
  std::thread blocking([&] {
    Mutex::Guard g = mutex->lock_blocking();
    g->push_back("b2");
  });
  // The blocking thread queues itself at an unknown moment; waiting for the third entry fixes b2
  // ahead of a3.
  wait_for_waiters(*mutex, 3);
  async_waiter("a3");
  // A newcomer never overtakes queued waiters.
  EXPECT_FALSE(mutex->try_lock());

  // Keeps run() from returning should the context have nothing ready, for instance while b2 holds
  // the lock.
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  // The lock passes from holder to holder without a gap: the next successful try_lock comes
  // only after the last waiter released it.
  first.unlock();
  blocking.join();
  // Joining the blocking thread shows only that b2 is done; a3 may still hold the lock on the
  // runner.
  Mutex::Guard g;
  while (!(g = mutex->try_lock())) std::this_thread::sleep_for(1ms);
  work.reset();
  runner.join();
  EXPECT_EQ(*g, (std::vector<std::string>{"a0", "a1", "b2", "a3"}));
}

TEST(AsyncMutex, BlockingWaiterIsWokenByTheReleasingThreadWithoutAnyExecutor) {
  // No thread runs the context the asynchronous side would use: the blocking waiter must be
  // woken by the release itself.
  auto mutex = Mutex::make();
  Mutex::Guard held = mutex->try_lock();
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    Mutex::Guard g = mutex->lock_blocking();
    acquired = true;
  });
  // Without this wait the check below could pass merely because the thread had not yet reached the
  // lock.
  wait_for_waiters(*mutex, 1);
  EXPECT_FALSE(acquired.load());
  // The guard is owned: it moves to another thread and is released there.
  std::thread releaser([g = std::move(held)]() mutable { g.unlock(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(mutex->try_lock());
}

// Lives as a local in a coroutine body, so its destructor shows that the body's frame was torn
// down. The deleted move also rules out copies, so one frame counts once.
struct Sentinel {
  std::atomic<int>* destroyed;
  explicit Sentinel(std::atomic<int>* d) : destroyed(d) {}
  Sentinel(Sentinel&&) = delete;
  ~Sentinel() { ++*destroyed; }
};

TEST(AsyncMutex, CancelledWaiterNeverRunsAndTheNextOneIsGranted) {
  asio::io_context context;
  auto mutex = Mutex::make();
  Mutex::Guard held = mutex->try_lock();
  asio::cancellation_signal cancel;
  bool cancelled_body_ran = false;
  std::atomic<int> frames_destroyed{0};
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        Sentinel frame(&frames_destroyed);
        Mutex::Guard g = co_await mutex->async_lock(asio::use_awaitable);
        cancelled_body_ran = true;
        g->push_back("cancelled");
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Starts the coroutine and runs it up to its co_await; before this it has not joined the queue.
  context.poll();
  ASSERT_EQ(mutex->waiting(), 1u);

  // The callback form gets operation_aborted and an empty guard.
  asio::cancellation_signal cancel_callback;
  std::error_code callback_ec;
  // Starts as true so that a handler that never runs fails the check.
  bool callback_had_guard = true;
  mutex->async_lock(asio::bind_cancellation_slot(
      cancel_callback.slot(), asio::bind_executor(context, [&](std::error_code ec, Mutex::Guard g) {
        callback_ec = ec;
        callback_had_guard = static_cast<bool>(g);
      })));
  bool next_granted = false;
  mutex->async_lock(asio::bind_executor(
      context, [&](std::error_code ec, Mutex::Guard g) { next_granted = !ec && g; }));
  ASSERT_EQ(mutex->waiting(), 3u);

  cancel.emit(asio::cancellation_type::terminal);
  cancel_callback.emit(asio::cancellation_type::terminal);
  // Cancelling takes both waits out of the queue at once, 3 down to 1, before their handlers have
  // run.
  EXPECT_EQ(mutex->waiting(), 1u);
  context.poll();
  // A poll that runs out of work leaves the context stopped, and the later poll would then return
  // without delivering the grant.
  context.restart();
  EXPECT_EQ(frames_destroyed.load(), 1);
  EXPECT_EQ(callback_ec, asio::error::operation_aborted);
  EXPECT_FALSE(callback_had_guard);

  held.unlock();
  context.poll();
  EXPECT_TRUE(next_granted);
  EXPECT_FALSE(cancelled_body_ran);
  Mutex::Guard g = mutex->try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->empty());
}

TEST(AsyncMutex, CancellingAfterTheGrantIsHarmless) {
  asio::io_context context;
  auto mutex = Mutex::make();
  asio::cancellation_signal cancel;
  bool granted = false;
  // The mutex is free, so the lock is granted within this call, but the handler cannot run until
  // poll(). The emit below falls between the two.
  mutex->async_lock(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(context, [&](std::error_code ec, Mutex::Guard g) {
        granted = !ec && g;
      })));
  cancel.emit(asio::cancellation_type::terminal);  // already granted: nothing to cancel
  context.poll();
  EXPECT_TRUE(granted);
  // Succeeds because the handler's guard was destroyed on return.
  EXPECT_TRUE(mutex->try_lock());
}

TEST(AsyncMutex, WaitsOfAContextThatShutsDownAreDroppedAndTheLockStaysUsable) {
  auto mutex = Mutex::make();
  Mutex::Guard held = mutex->try_lock();
  std::atomic<int> frames_destroyed{0};
  bool body_ran = false;
  {
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          Sentinel frame(&frames_destroyed);
          Mutex::Guard g = co_await mutex->async_lock(asio::use_awaitable);
          body_ran = true;
        },
        asio::detached);
    context.poll();
    ASSERT_EQ(mutex->waiting(), 1u);
  }  // the context is destroyed with the wait queued
  // Destroying the context destroyed the suspended coroutine, and with it the queued wait.
  EXPECT_EQ(frames_destroyed.load(), 1);
  EXPECT_EQ(mutex->waiting(), 0u);
  held.unlock();  // must not touch the dead context
  EXPECT_FALSE(body_ran);
  EXPECT_TRUE(mutex->try_lock());
}

TEST(AsyncMutex, GuardKeepsTheValueAliveAfterTheLastOtherReference) {
  auto mutex = Mutex::make();
  Mutex::Guard g = mutex->try_lock();
  std::weak_ptr<Mutex> weak = mutex;
  // From here the guard alone keeps the mutex alive, so its unlock also frees the mutex and the
  // value.
  mutex.reset();
  g->push_back("still here");
  EXPECT_FALSE(weak.expired());
  g.unlock();
  EXPECT_TRUE(weak.expired());
}

TEST(AsyncMutex, ConcurrentUsersNeverOverlap) {
  asio::thread_pool workers(3);
  auto mutex = AsyncMutex<int>::make(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int kEach = 200;
  auto critical = [&](AsyncMutex<int>::Guard& g) {
    // fetch_add returns the count before the addition, so anything but 0 means another user is
    // inside.
    if (inside.fetch_add(1) != 0) ++overlaps;
    // A plain int, protected by the lock alone; a lost update would leave the total below 2 * 200
    // = 400.
    ++*g;
    inside.fetch_sub(1);
  };
  for (int i = 0; i < kEach; ++i) {
    mutex->async_lock(asio::bind_executor(
        workers, [&](std::error_code, AsyncMutex<int>::Guard g) { critical(g); }));
  }
  std::thread blocking([&] {
    for (int i = 0; i < kEach; ++i) {
      AsyncMutex<int>::Guard g = mutex->lock_blocking();
      critical(g);
    }
  });
  blocking.join();
  // Waits for the pool's outstanding handlers, so the total is read after both kinds of user have
  // finished.
  workers.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(*mutex->try_lock(), 2 * kEach);
}

}  // namespace
}  // namespace qor_sdk_wrapper
