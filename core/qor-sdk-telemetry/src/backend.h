#pragma once
// The process-wide telemetry backend: one detached thread, "qor-telemetry", that drives a
// single-threaded asynchronous runtime for every telemetry session of the process, plus the
// bookkeeping of live and stopping sessions.
//
// The backend's bookkeeping is built by the first session; the thread is started by the first
// session that exports metrics, the only work it has. A process that never creates an
// exporting session never starts the thread. The outcome of that one start, the thread or a
// failure, stays for the life of the process: a failed start is never retried.
//
// fork() and exit(): the thread is one job of core/qor-threads (jobs.h), inside the HTTP and
// TLS libraries except between two handlers, where a fork or the exit gets past it. A child
// process inherits the parent's backend but not its thread: it forgets the inherited backend,
// so its first session builds a fresh one, and sessions inherited from the parent never wait
// for the parent's thread (see `TelemetryBackend::belongs_to_this_process`). A child forked
// while the thread could not be held outside the libraries treats them as unusable: its
// sessions export nothing but end promptly. Once the process exits, terminating a session
// waits for nothing: no task will run again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <variant>

namespace asio {
class io_context;
}

namespace qor_sdk_telemetry::backend {

enum class TelemetryError : uint8_t {
  ThreadSpawnFailed,
};

// "Could not spawn telemetry thread".
std::string_view describe(TelemetryError error) noexcept;

// The result code every session creation reports while the backend has failed: the core's
// internal error.
inline constexpr int kBackendFailedResultCode = 7;

using Clock = std::chrono::steady_clock;

// Sessions whose stop was requested while their task was still running. The call that ends
// the last live session waits here until every one of them has finished.
class SessionLatch {
 public:
  // Session state bytes (shared by a session's owner and its task, changed only under the
  // latch's mutex).
  static constexpr uint8_t kRunning = 0;
  static constexpr uint8_t kStopCounted = 1;
  static constexpr uint8_t kFinished = 2;

  // A stop was requested: counts the session when its task is still running and allows it
  // until `now + finish_bound` to finish. Returns whether it was counted.
  bool count_stop(std::atomic<uint8_t>& state, Clock::duration finish_bound) noexcept;

  // The task ended (or was discarded): marks it finished and, when it had been counted,
  // releases it.
  void finish(std::atomic<uint8_t>& state) noexcept;

  // Waits until no counted session is left, or until the latest allowed finish of the
  // counted ones has passed: a task that cannot finish (its thread stopped driving it) is
  // not waited for without end.
  void wait() noexcept;

  // The same wait, given up at `limit` at the latest, so that a caller can wait in slices and
  // do something else in between (a host binding that must answer an interrupt). Returns true
  // when the wait is over, false when `limit` came first.
  bool wait_until(Clock::time_point limit) noexcept;

  // Diagnostics.
  uint64_t count() const noexcept;
  uint64_t waiters() const noexcept;

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  uint64_t count_ = 0;
  uint64_t waiters_ = 0;
  Clock::time_point deadline_{};
};

class TelemetryBackend {
 public:
  struct Outcome {
    TelemetryBackend* backend = nullptr;  // null exactly when the construction failed
    TelemetryError error = TelemetryError::ThreadSpawnFailed;
  };

  // The backend of this process, building it (without its thread) on the first call
  // (concurrent first callers wait for the one construction). Later calls return the stored
  // outcome at once.
  static Outcome get() noexcept;

  // Starts the telemetry thread on the first call (concurrent first callers wait for the one
  // start). False when it could not start, for this and every later call.
  bool start_thread() noexcept;

  // The backend of this process if it has been built, without building it.
  static TelemetryBackend* current() noexcept;

  // The runtime the telemetry thread drives, once start_thread() succeeded. Tasks are posted
  // to it from any thread.
  asio::io_context& runtime() noexcept { return *runtime_.load(std::memory_order_acquire); }

  // False for a backend inherited through fork(): its thread does not exist in this process
  // and its locks may have been held by threads that did not come along.
  bool belongs_to_this_process() const noexcept;

  // Sessions created and not yet terminated.
  std::atomic<uint64_t>& live_sessions() noexcept { return live_sessions_; }
  SessionLatch& latch() noexcept { return latch_; }

  TelemetryBackend(const TelemetryBackend&) = delete;
  TelemetryBackend& operator=(const TelemetryBackend&) = delete;

 private:
  explicit TelemetryBackend(uint64_t generation) noexcept : generation_(generation) {}

  std::atomic<asio::io_context*> runtime_{nullptr};
  bool thread_failed_ = false;  // under the construction lock
  uint64_t generation_;
  std::atomic<uint64_t> live_sessions_{0};
  SessionLatch latch_;
};

// Registers the exit stop of our threads (again: the newest registration runs first). Called
// after the HTTP library's start-up, so that it runs before the exit handlers those libraries
// registered.
void arm_exit_guard() noexcept;

// Whether the process has begun to exit (the exit handler has run): session tasks no longer
// run, and nothing should wait for them.
bool exit_begun() noexcept;

// False in a child forked while the parent's telemetry thread could not be held outside the
// libraries: their locks may be held for ever in this process, so nothing here may use them.
bool http_library_usable() noexcept;

// How the backend starts its thread: like pthread_create for a detached thread running
// `routine(arg)` with the default 2 MiB stack. Returns false when no thread was started, in
// which case `arg` was not handed over. Replaceable so that tests can refuse or count thread
// starts; the replacement must be installed before the first session.
using ThreadStarter = bool (*)(void* (*routine)(void*), void* arg);
bool start_detached_thread(void* (*routine)(void*), void* arg) noexcept;
void set_thread_starter(ThreadStarter starter) noexcept;

}  // namespace qor_sdk_telemetry::backend
