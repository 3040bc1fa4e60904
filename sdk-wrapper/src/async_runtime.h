#pragma once
// The process-wide asynchronous runtime of the Python module's asynchronous classes.
//
// Worker threads run an Asio io_context (tasks, timers, I/O); blocking threads are started on
// demand for blocking tasks, up to a limit, and end after a while without work. Every thread is
// named after the runtime. Building is all or nothing: when a worker thread cannot be started,
// the ones already started are stopped and joined and the constructor throws.

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sdk-wrapper/src/oneshot.h"
#include "sdk-wrapper/src/task.h"
#include "sdk-wrapper/src/threads.h"

namespace qor_sdk_wrapper {

inline constexpr char kRuntimeThreadName[] = "qor-sdk-async-runtime";

class AsyncRuntime {
 public:
  struct Options {
    std::uint64_t worker_threads = 1;
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10000};
    std::string thread_name = kRuntimeThreadName;
    ThreadFactory thread_factory = default_thread_factory();
    // Stop every thread once no other thread of the process is left to hand them work
    // (checked every orphan_check_interval), calling on_orphaned first. For a process whose
    // remaining threads may all end without ending the process, as a child forked from a
    // thread that was not its parent's first one does.
    bool stop_when_orphaned = false;
    std::chrono::milliseconds orphan_check_interval{1000};
    std::function<void()> on_orphaned = {};
  };

  // Starts the worker threads. Throws std::runtime_error with the cause when one cannot be
  // started; no thread is left running then.
  explicit AsyncRuntime(Options options);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Executor of the worker threads. Not to be used after shutdown().
  asio::io_context::executor_type executor();

  // Runs `task` on a blocking thread, starting one when none is idle. Returns false, dropping
  // the task, when the runtime is shut down or no blocking thread exists nor can be started.
  bool spawn_blocking(Task task);

  // Stops the workers (tasks that have not finished are dropped, their state destroyed), drops
  // blocking tasks that have not started, waits for running blocking tasks, joins every thread
  // and releases the io_context. Idempotent; without a time limit.
  void shutdown();

  std::size_t worker_count() const { return workers_.size(); }
  // Blocking threads alive now (idle ones included).
  std::size_t blocking_thread_count();

 private:
  void blocking_thread_main(std::list<std::thread>::iterator self);
  void reap_finished(std::unique_lock<std::mutex>& lock);
  void watch_for_orphaning();

  Options options_;
  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::optional<asio::steady_timer> orphan_timer_;

  std::mutex blocking_mutex_;
  std::condition_variable blocking_ready_;
  bool shut_down_ = false;
  bool orphaned_ = false;  // its threads end; shutdown() still joins them
  std::deque<Task> blocking_queue_;
  std::size_t idle_blocking_ = 0;
  std::list<std::thread> blocking_threads_;
  std::vector<std::list<std::thread>::iterator> finished_blocking_;
};

// The join of a blocking task: its value, or the description of why it has none (the fault that
// ended it, or the runtime refusing or dropping it while shutting down).
template <class R>
using BlockingJoin = std::variant<R, std::string>;

// In a task of `runtime`: runs `work()` on a blocking thread and awaits its join without
// blocking the worker. Cancelled, the await ends at once; the blocking task still runs to its
// end and its value is freed there.
template <class Work>
asio::awaitable<BlockingJoin<std::invoke_result_t<Work&>>> join_blocking(AsyncRuntime& runtime,
                                                                         Work work) {
  using R = std::invoke_result_t<Work&>;
  // Named locals only: GCC 12 mishandles structured bindings and non-trivial temporaries in
  // coroutines (destroying some twice).
  std::pair<OneshotSender<BlockingJoin<R>>, OneshotReceiver<BlockingJoin<R>>> channel =
      make_oneshot<BlockingJoin<R>>();
  bool spawned =
      runtime.spawn_blocking([tx = std::move(channel.first), work = std::move(work)]() mutable {
        BlockingJoin<R> joined;
        try {
          joined.template emplace<0>(work());
        } catch (const std::exception& e) {
          joined.template emplace<1>(e.what());
        } catch (...) {
          joined.template emplace<1>("unknown error");
        }
        (void)tx.send(std::move(joined));
      });
  if (!spawned) co_return BlockingJoin<R>(std::in_place_index<1>, "the runtime refused the task");
  std::error_code ec;
  auto receive = channel.second.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  BlockingJoin<R> joined = co_await std::move(receive);
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) co_return BlockingJoin<R>(std::in_place_index<1>, "the task was dropped before it ran");
  co_return joined;
}

// Reports a fault that escaped a task or job, naming the thread by its full name, on stderr.
void report_thread_fault(const char* what);

}  // namespace qor_sdk_wrapper
