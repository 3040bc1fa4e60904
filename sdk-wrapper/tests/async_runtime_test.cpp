#include "sdk-wrapper/src/async_runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "sdk-wrapper/src/async_mutex.h"
#include "sdk-wrapper/tests/failing_thread_factory.h"
#include "sdk-wrapper/tests/task_names.h"
#include "sdk-wrapper/tests/threads_after_fork.h"

namespace qor_sdk_wrapper {
namespace {

using namespace std::chrono_literals;
constexpr char kShownName[] = "qor-sdk-async-r";

// Counts how many objects it has been moved into are still alive.
struct Tracked {
  std::shared_ptr<std::atomic<int>> live;
  explicit Tracked(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
  Tracked(const Tracked& o) : live(o.live) { ++*live; }
  ~Tracked() { --*live; }
};

TEST(AsyncRuntime, WorkerThreadsAreNamedAndJoinedAtShutdown) {
  long before = qor_testing::settled_thread_count(kShownName, 0);
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 3});
  EXPECT_EQ(qor_testing::settled_thread_count(kShownName, before + 3), before + 3);
  EXPECT_EQ(runtime.blocking_thread_count(), 0u);
  std::promise<std::string> name;
  asio::post(runtime.executor(), [&] { name.set_value(std::string(current_thread_name())); });
  EXPECT_EQ(name.get_future().get(), "qor-sdk-async-runtime");
  runtime.shutdown();
  EXPECT_EQ(qor_testing::settled_thread_count(kShownName, before), before);
  runtime.shutdown();  // a second call does nothing
}

TEST(AsyncRuntime, ShutdownJoinsRunningTaskAndDropsQueuedOnes) {
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 1});
  std::promise<void> started;
  std::atomic<bool> running_finished{false};
  std::atomic<bool> queued_ran{false};
  auto live = std::make_shared<std::atomic<int>>(0);
  asio::post(runtime.executor(), [&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    running_finished = true;
  });
  asio::post(runtime.executor(), [&, t = Tracked(live)] { queued_ran = true; });
  started.get_future().wait();
  EXPECT_EQ(live->load(), 1);
  runtime.shutdown();
  EXPECT_TRUE(running_finished.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_EQ(live->load(), 0);  // the dropped task's state was destroyed
}

TEST(AsyncRuntime, BlockingThreadsOnDemandRunningOnesFinishQueuedOnesDropped) {
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 1, .max_blocking_threads = 1});
  long before = qor_testing::settled_thread_count(kShownName, 1);
  std::promise<std::string> started;
  std::atomic<bool> running_finished{false};
  std::atomic<bool> queued_ran{false};
  auto live = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(runtime.spawn_blocking([&] {
    started.set_value(std::string(current_thread_name()));
    std::this_thread::sleep_for(100ms);
    running_finished = true;
  }));
  ASSERT_TRUE(runtime.spawn_blocking([&, t = Tracked(live)] { queued_ran = true; }));
  EXPECT_EQ(started.get_future().get(), "qor-sdk-async-runtime");
  EXPECT_EQ(runtime.blocking_thread_count(), 1u);
  EXPECT_EQ(qor_testing::settled_thread_count(kShownName, before + 1), before + 1);
  auto begin = std::chrono::steady_clock::now();
  runtime.shutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms);  // waited for the running task
  EXPECT_TRUE(running_finished.load());
  EXPECT_FALSE(queued_ran.load());
  EXPECT_EQ(live->load(), 0);
  EXPECT_FALSE(runtime.spawn_blocking([&] { queued_ran = true; }));
  EXPECT_FALSE(queued_ran.load());
}

TEST(AsyncRuntime, TaskWaitingForALockIsDroppedAtShutdown) {
  auto mutex = AsyncMutex<int>::make(0);
  AsyncMutex<int>::Guard held = mutex->try_lock();
  auto live = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> body_ran{false};
  {
    AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 2});
    asio::co_spawn(
        runtime.executor(),
        [&, t = Tracked(live)]() -> asio::awaitable<void> {
          Tracked in_frame(live);
          AsyncMutex<int>::Guard g = co_await mutex->async_lock(asio::use_awaitable);
          body_ran = true;
        },
        asio::detached);
    while (mutex->waiting() != 1) std::this_thread::sleep_for(1ms);
    runtime.shutdown();
    EXPECT_EQ(live->load(), 0);
    EXPECT_EQ(mutex->waiting(), 0u);
  }
  held.unlock();  // must not touch the released runtime
  EXPECT_FALSE(body_ran.load());
  EXPECT_TRUE(mutex->try_lock());
}

// Holds, on the thread that armed it, the next completion after its wait was taken out of its
// queue: a pool thread handing over a lock or a reply just as the runtime shuts down.
struct HeldCompletion {
  static inline thread_local bool armed_here = false;
  static inline std::promise<void>* taken = nullptr;
  static inline std::shared_future<void> go;
  static void hold() {
    if (!armed_here) return;
    armed_here = false;
    taken->set_value();
    go.wait();
  }
};

TEST(AsyncRuntime, WaitTakenByItsCompleterAsTheRuntimeShutsDownEndsWithTheRuntime) {
  auto mutex = AsyncMutex<int>::make(0);
  AsyncMutex<int>::Guard held = mutex->try_lock();
  auto live = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> body_ran{false};
  std::promise<void> taken, go;
  HeldCompletion::taken = &taken;
  HeldCompletion::go = go.get_future().share();
  detail::set_completion_hook(&HeldCompletion::hold);

  auto runtime = std::make_unique<AsyncRuntime>(AsyncRuntime::Options{.worker_threads = 1});
  asio::co_spawn(
      runtime->executor(),
      [&, t = Tracked(live)]() -> asio::awaitable<void> {
        Tracked in_frame(live);
        AsyncMutex<int>::Guard g = co_await mutex->async_lock(asio::use_awaitable);
        body_ran = true;
      },
      asio::detached);
  while (mutex->waiting() != 1) std::this_thread::sleep_for(1ms);
  std::thread completer([&] {
    HeldCompletion::armed_here = true;
    held.unlock();  // grants the lock to the queued wait; held before delivering it
  });
  taken.get_future().wait();
  runtime->shutdown();
  runtime.reset();
  // The wait's coroutine ended with its runtime, although the completer had taken it.
  EXPECT_EQ(live->load(), 0);
  go.set_value();  // the completer goes on: it must not touch the released runtime
  completer.join();
  detail::set_completion_hook(nullptr);
  EXPECT_FALSE(body_ran.load());
  EXPECT_TRUE(mutex->try_lock());  // the grant to the ended wait was given back
}

TEST(AsyncRuntime, FaultingTaskIsReportedAndTheWorkerCarriesOn) {
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 1});
  testing::internal::CaptureStderr();
  asio::post(runtime.executor(), [] { throw std::runtime_error("boom"); });
  std::promise<void> later;
  asio::post(runtime.executor(), [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
  runtime.shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qor_sdk: a task on thread 'qor-sdk-async-runtime' failed: boom\n");
}

using qor_testing::FailingFactory;

TEST(AsyncRuntime, BuildIsAllOrNothing) {
  FailingFactory factory{2};
  auto running = factory.running;
  long before = qor_testing::settled_thread_count(kShownName, 0);
  try {
    AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 4, .thread_factory = factory});
    FAIL() << "expected the build to fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "thread limit: Resource temporarily unavailable");
  }
  EXPECT_EQ(running->load(), 0);
  EXPECT_EQ(qor_testing::settled_thread_count(kShownName, before), before);
}

TEST(AsyncRuntime, BlockingTaskRefusedWhenNoThreadCanStart) {
  FailingFactory factory{1};  // the one worker, then nothing more
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 1, .thread_factory = factory});
  auto live = std::make_shared<std::atomic<int>>(0);
  EXPECT_FALSE(runtime.spawn_blocking([t = Tracked(live)] {}));
  EXPECT_EQ(live->load(), 0);
}

// A thread other than the first one forks; in the child, where it is the only thread, it builds
// a runtime that watches for being orphaned, gives it work for a blocking thread, and ends. The
// runtime's threads must end then too, so that the child exits; the parent bounds its wait.
TEST(AsyncRuntime, OrphanedRuntimeEndsItsThreadsOnceNoOtherThreadIsLeft) {
  QOR_SKIP_IF_CHILD_THREADS_UNSUPPORTED();
  pid_t child = -1;
  std::thread side([&child] {
    child = fork();
    if (child != 0) return;
    auto* runtime = new AsyncRuntime(AsyncRuntime::Options{
        .worker_threads = 2, .stop_when_orphaned = true, .orphan_check_interval = 20ms});
    (void)runtime->spawn_blocking([] {});
    pthread_exit(nullptr);
  });
  side.join();
  ASSERT_GT(child, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child's runtime threads kept it alive";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qor_sdk_wrapper
