/*
 * Tests the worker pool that runs blocking jobs for the asynchronous classes. A job goes to the
 * pool either detached or with a one-shot sender for its reply, and may carry the guard of an
 * object's lock, which is released once the reply is delivered. The first tests build small pools
 * of their own and follow names, faults and replies; one then combines pool, runtime and locks in
 * the order that could deadlock. The last ones use the process-wide pool, each in a child process,
 * to check building, sizing and forking.
 */
#include "sdk-wrapper/src/processor_async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>

#include "sdk-wrapper/src/async_mutex.h"
#include "sdk-wrapper/src/async_runtime.h"
#include "sdk-wrapper/tests/failing_thread_factory.h"
#include "sdk-wrapper/tests/task_names.h"
#include "sdk-wrapper/tests/threads_after_fork.h"

namespace qor_sdk_wrapper::processor_async {
namespace {

using namespace std::chrono_literals;
// Exactly the 15 bytes the kernel keeps of a pool thread's name. The index is lost there, so tests
// count pool threads by this prefix and learn the index from the thread itself.
constexpr char kShownName[] = "qor-processing-";

TEST(WorkerPool, ThreadsAreNamedByIndex) {
  // The baseline may be above zero if pool threads of other origin exist, so the later counts are
  // relative to it.
  long before = qor_testing::settled_thread_count(kShownName, 0);
  std::set<std::string> names;
  {
    WorkerPool workers(2, default_thread_factory());
    EXPECT_EQ(qor_testing::settled_thread_count(kShownName, before + 2), before + 2);
    std::mutex m;
    std::promise<void> both;
    std::atomic<int> arrived{0};
    for (int i = 0; i < 2; ++i) {
      workers.spawn([&] {
        {
          std::lock_guard lock(m);
          names.insert(std::string(current_thread_name()));
        }
        // Both jobs wait for each other, so each runs on its own thread.
        if (++arrived == 2) both.set_value();
        while (arrived.load() < 2) std::this_thread::yield();
      });
    }
    both.get_future().wait();
  }
  EXPECT_EQ(names, (std::set<std::string>{"qor-processing-thread-0", "qor-processing-thread-1"}));
  EXPECT_EQ(qor_testing::settled_thread_count(kShownName, before), before);
}

// A payload that is not a plain number. In a JobReply the value is alternative 0 and a JobFault
// alternative 1, which is what the index check below relies on.
struct Block {
  std::vector<float> samples;
};

TEST(WorkerPool, FaultingJobReachesItsCallerAndReleasesTheLockAfterTheReply) {
  WorkerPool workers(1, default_thread_factory());
  auto cell = AsyncMutex<int>::make(0);
  auto [tx, rx] = make_oneshot<JobReply<Block>>();
  // The guard is taken on this thread and handed to the job, so the lock is already held before
  // the job starts and cannot be taken in between.
  spawn_replying<Block>(
      workers, std::move(tx),
      [](AsyncMutex<int>::Guard& g) -> Block {
        // Changing the value before throwing shows that the job ran under the lock and that the
        // fault does not undo its work: the next holder reads 1.
        ++*g;
        throw std::runtime_error("`qor_processor_terminate_session` failed.");
      },
      cell->lock_blocking());
  // The lock reaches the next holder only once the reply is there.
  AsyncMutex<int>::Guard next = cell->lock_blocking();
  // This receive does not wait. It finds the reply only if the reply was sent before the lock was
  // released, so the opposite order would make the test fail.
  std::optional<JobReply<Block>> reply = rx.try_receive();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->index(), 1u);
  EXPECT_EQ(std::get<JobFault>(*reply).message, "`qor_processor_terminate_session` failed.");
  EXPECT_EQ(*next, 1);

  // The pool thread is still serving.
  auto [tx2, rx2] = make_oneshot<JobReply<Block>>();
  // The form without a guard, for jobs that need no object lock. It also shows that the earlier
  // fault did not end the pool's only thread.
  spawn_replying<Block>(workers, std::move(tx2), [] { return Block{std::vector<float>(3, 1.f)}; });
  std::optional<JobReply<Block>> ok = rx2.receive_blocking();
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<Block>(*ok).samples.size(), 3u);
}

TEST(WorkerPool, FaultEscapingADetachedJobIsReportedUnderTheFullThreadName) {
  WorkerPool workers(1, default_thread_factory());
  testing::internal::CaptureStderr();
  workers.spawn([] { throw std::runtime_error("bad job"); });
  std::promise<void> later;
  // With a single thread, this second job can run only after the failing one has been dealt with,
  // so its completion tells the test that the report can be read.
  workers.spawn([&] { later.set_value(); });
  // The time limit turns a worker killed by the fault into a failed expectation instead of an
  // endless wait.
  EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qor_sdk: a task on thread 'qor-processing-thread-0' failed: bad job\n");
}

TEST(WorkerPool, ReplyToADroppedReceiverIsFreed) {
  WorkerPool workers(1, default_thread_factory());
  auto freed = std::make_shared<std::atomic<bool>>(false);
  struct Owned {
    std::shared_ptr<std::atomic<bool>> freed;
    ~Owned() {
      if (freed) *freed = true;
    }
  };
  // Move-only because of its unique_ptr, so the reply path has to move the value at each step and
  // cannot rely on copying.
  struct Reply {
    std::unique_ptr<Owned> owned;
  };
  auto [tx, rx] = make_oneshot<JobReply<Reply>>();
  { auto gone = std::move(rx); }
  std::promise<void> done;
  // The receiver was moved into a variable whose block has ended, so the job starts with nobody
  // left to read its reply.
  spawn_replying<Reply>(workers, std::move(tx),
                        [&] { return Reply{std::make_unique<Owned>(Owned{freed})}; });
  workers.spawn([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_TRUE(freed->load());
}

using qor_testing::FailingFactory;

TEST(WorkerPool, BuildIsAllOrNothing) {
  FailingFactory factory{3};
  auto running = factory.running;
  EXPECT_THROW(WorkerPool(8, factory), std::runtime_error);
  // The constructor threw, so no pool object exists to join anything later: the threads already
  // started must be gone by now.
  EXPECT_EQ(running->load(), 0);
}

// The wait the asynchronous classes must never fall into: a caller that holds the interpreter
// lock waits for an object's lock while the runtime's only worker waits for the interpreter
// lock. The job's release must reach the caller directly, not through that worker.
TEST(AsyncCallPattern, CallerHoldingTheInterpreterLockIsWokenWhileTheWorkerWaitsForIt) {
  // Stands in for the interpreter lock: both the coroutine and the test thread need it, as real
  // callers would.
  std::mutex interpreter_lock;
  AsyncRuntime runtime(AsyncRuntime::Options{.worker_threads = 1});
  WorkerPool workers(1, default_thread_factory());
  auto cell = AsyncMutex<int>::make(0);
  std::promise<void> job_running;
  std::promise<void> finish_job;
  std::shared_future<void> finish = finish_job.get_future().share();
  std::atomic<bool> result_built{false};
  asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<void> {
        // The coroutine takes the object's lock and passes it to the job, so the release happens
        // on the pool thread and not on the runtime's worker.
        AsyncMutex<int>::Guard guard = co_await cell->async_lock(asio::use_awaitable);
        auto [tx, rx] = make_oneshot<JobReply<int>>();
        spawn_replying<int>(
            workers, std::move(tx),
            [&job_running, finish](AsyncMutex<int>::Guard& held) {
              // Signals that the job is running with the guard in hand. From then on an attempt to
              // take the object's lock has to wait.
              job_running.set_value();
              finish.wait();
              return ++*held;
            },
            std::move(guard));
        // Suspending here frees the single runtime worker, which can then run the handler posted
        // below and get stuck in it.
        JobReply<int> reply = co_await rx.async_receive(asio::use_awaitable);
        std::lock_guard lock(interpreter_lock);  // building the result
        result_built = std::get<int>(reply) == 1;
      },
      asio::detached);
  // Without this wait the test thread might take the object's lock before the coroutine does, and
  // the contended case would not arise.
  job_running.get_future().wait();
  {
    std::lock_guard held(interpreter_lock);
    std::promise<void> worker_busy;
    // This handler occupies the only runtime worker and blocks on the lock the test thread holds,
    // so nothing else can run on the runtime until that lock is released.
    asio::post(runtime.executor(), [&] {
      worker_busy.set_value();
      std::lock_guard lock(interpreter_lock);
    });
    // The job may finish only once the worker is inside the handler. Otherwise the worker could
    // still be free to pass on the wake-up, and the test would prove nothing.
    worker_busy.get_future().wait();
    finish_job.set_value();
    // If the wake-up had to travel through the runtime, this would wait for a worker that is
    // itself waiting for this thread. Returning at all is the main result; the value 1 shows that
    // the job ran first.
    AsyncMutex<int>::Guard guard = cell->lock_blocking();
    EXPECT_EQ(*guard, 1);
  }
  while (!result_built.load()) std::this_thread::sleep_for(1ms);
  runtime.shutdown();
}

// The process-wide pool is built once per process: each case runs in a child process.
TEST(ProcessPool, FailedBuildIsReportedAndRetried) {
  // The child collects its checks in one flag and reports it as the exit code, since expectations
  // failing inside it would not reach the parent. It ends with _Exit, which runs no destructors,
  // so the pool is not torn down on the way out.
  EXPECT_EXIT(
      {
        setenv("QOR_NUM_THREADS", "4", 1);
        bool ok = false;
        try {
          // The pool asks for four threads and the factory gives out before that. Afterwards no
          // pool may be recorded and no thread may remain, and the next plain call must build all
          // four.
          pool(FailingFactory{2});
        } catch (const PoolBuildError& e) {
          ok = std::string(e.what()) ==
               "failed to build qor thread pool: thread limit: Resource temporarily unavailable";
        }
        ok = ok && !pool_built() && qor_testing::settled_thread_count(kShownName, 0) == 0;
        WorkerPool& built = pool();
        ok = ok && pool_built() && &built == &pool() && built.thread_count() == 4 &&
             qor_testing::settled_thread_count(kShownName, 4) == 4;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ProcessPool, SizedFromEnvironmentOnceAndNeverResized) {
  // The second value, 5, is set after a pool of 2 exists and must have no effect, neither on the
  // reported size nor on the threads actually running.
  EXPECT_EXIT(
      {
        setenv("QOR_NUM_THREADS", "2", 1);
        bool ok = !pool_built() && qor_testing::settled_thread_count(kShownName, 0) == 0;
        ok = ok && pool().thread_count() == 2 &&
             qor_testing::settled_thread_count(kShownName, 2) == 2;
        setenv("QOR_NUM_THREADS", "5", 1);
        ok = ok && pool().thread_count() == 2 &&
             qor_testing::settled_thread_count(kShownName, 2) == 2;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A child forked after the build has none of the pool's threads: it must neither wait for them
// nor touch the parent's record, and gets a pool of its own that runs jobs.
TEST(ProcessPool, ForkedChildBuildsItsOwnPool) {
  QOR_SKIP_IF_CHILD_THREADS_UNSUPPORTED();
  // Two levels of process are at work: the child made here builds a pool, then forks one of its
  // own. The inner verdict comes back as an exit status and is folded into the outer one. Only
  // then is the blocked job released, and a further job shows that the outer pool still works and
  // is still the same object.
  EXPECT_EXIT(
      {
        setenv("QOR_NUM_THREADS", "3", 1);
        WorkerPool& parent = pool();
        bool ok = qor_testing::settled_thread_count(kShownName, 3) == 3;
        // A job holds the pool's queue while the fork happens.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        parent.spawn([released] { released.wait(); });
        const pid_t child = fork();
        if (child == 0) {
          // A plain count without settling, taken before the child builds anything: only the
          // forking thread exists here, so there is nothing to wait for.
          bool fine = !pool_built() && qor_testing::count_threads_named(kShownName) == 0;
          WorkerPool& own = pool();
          std::promise<std::string> ran;
          own.spawn([&] { ran.set_value(std::string(current_thread_name())); });
          auto seen = ran.get_future();
          // The order of these checks matters: the timed wait comes before get, so a job that
          // never runs gives a failure after ten seconds and not a hang. The rfind call with
          // position 0 tests whether the name starts with the prefix.
          fine = fine && &own != &parent && own.thread_count() == 3 &&
                 seen.wait_for(10s) == std::future_status::ready &&
                 seen.get().rfind(kPoolThreadPrefix, 0) == 0 &&
                 qor_testing::settled_thread_count(kShownName, 3) == 3;
          std::_Exit(fine ? 0 : 1);
        }
        int status = -1;
        ok = ok && child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
        release.set_value();
        std::promise<void> after;
        parent.spawn([&] { after.set_value(); });
        ok = ok && after.get_future().wait_for(10s) == std::future_status::ready &&
             &pool() == &parent;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor_sdk_wrapper::processor_async
