#pragma once
// The worker pool of the asynchronous processor and VAD classes.
//
// Core processing calls are compute-bound: they run as jobs on this process-wide pool, never on
// the async runtime's threads or an event loop. The pool is built on first use with
// QOR_NUM_THREADS threads (else the available parallelism), named "qor-processing-thread-N",
// and never shut down. A failed build leaves no thread behind and is tried again at the next
// use. A child process forked after the build leaves the parent's pool alone and builds its own
// at its first use. A job that faults does not end the process: spawn_replying hands the fault
// to the job's caller through its reply.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "sdk-wrapper/src/oneshot.h"
#include "sdk-wrapper/src/task.h"
#include "sdk-wrapper/src/threads.h"

namespace qor_sdk_wrapper::processor_async {

inline constexpr char kPoolThreadPrefix[] = "qor-processing-thread-";

class WorkerPool {
 public:
  // Starts `threads` threads (at least 1). Throws std::runtime_error with the cause when one
  // cannot be started; no thread is left running then.
  WorkerPool(std::size_t threads, const ThreadFactory& factory);
  // Stops and joins the threads after the queued jobs ran. The process-wide pool is never
  // destroyed; pools of tests are.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a detached job. A fault escaping it is reported on stderr; the thread carries on.
  void spawn(Task job);

  std::size_t thread_count() const { return threads_.size(); }
  // True when no job is queued or running.
  bool idle();
  // Lets the threads end once the queue is empty, without waiting for them.
  void stop_threads();

 private:
  void thread_main();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The pool could not be built; what() is "failed to build qor thread pool: <cause>".
class PoolBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process-wide pool, built on first use (concurrent first callers wait for the builder).
// Throws PoolBuildError when the build fails; the next call tries again.
WorkerPool& pool();
// The same with the thread factory given (tests inject failing factories).
WorkerPool& pool(const ThreadFactory& factory);
// True once the process-wide pool exists.
bool pool_built();
// Lets the process-wide pool's threads end once its queue is empty (nothing is left that could
// hand it work); the pool stays, without threads.
void stop_pool_threads();

// A fault raised by a job, delivered to the job's caller instead of ending the process.
struct JobFault {
  std::string message;
};
template <class T>
using JobReply = std::variant<T, JobFault>;

// Runs work(held...) on the pool and sends its result, or the fault it raised, over `reply`.
// The values in `held` (the object's lock guard) are released only after the reply was sent, so
// the next holder of the lock never overtakes the reply. A reply whose receiver is gone is freed.
template <class T, class Work, class... Held>
void spawn_replying(WorkerPool& workers, OneshotSender<JobReply<T>> reply, Work work,
                    Held&&... held) {
  workers.spawn([reply = std::move(reply), work = std::move(work),
                 held = std::make_tuple(std::forward<Held>(held)...)]() mutable {
    JobReply<T> result{JobFault{}};
    try {
      result.template emplace<0>(std::apply(work, held));
    } catch (const std::exception& e) {
      result = JobFault{e.what()};
    } catch (...) {
      result = JobFault{"unknown error"};
    }
    (void)reply.send(std::move(result));
    [[maybe_unused]] auto release = std::move(held);
  });
}

}  // namespace qor_sdk_wrapper::processor_async
