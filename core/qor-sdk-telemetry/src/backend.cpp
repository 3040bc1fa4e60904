#include "core/qor-sdk-telemetry/src/backend.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>

namespace qor_sdk_telemetry::backend {

namespace {

constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;
constexpr char kThreadName[] = "qor-telemetry";

// The outcome of this process's one construction; null until it has run. Leaked on purpose:
// threads may still reach the backend while the process exits.
std::atomic<const TelemetryBackend::Outcome*> g_outcome{nullptr};
// Counts the forks this process descends from (in the child, each fork adds one), so that a
// backend can tell whether it was built in this process.
std::atomic<uint64_t> g_generation{0};
// Held for the whole construction, and across fork() so that a child never inherits a
// half-made backend.
std::mutex g_construction;
std::atomic<ThreadStarter> g_starter{&start_detached_thread};

std::atomic<bool> g_exit_begun{false};
std::atomic<bool> g_library_usable{true};

// Holding the telemetry thread in a handler of its own, where it is outside every other
// handler and so outside every library call. Leaked on purpose (exit handlers use it); a
// forked child starts with a fresh one, as the parent's may hold a waiter that did not come
// along.
struct ThreadHold {
  std::mutex mutex;
  std::condition_variable changed;
  int wanted = 0;        // holds requested and not yet released
  bool holding = false;  // the thread waits in its hold handler
};
std::atomic<ThreadHold*> g_hold{new ThreadHold};

// Runs on the telemetry thread between two handlers: waits there while a hold is wanted. The
// thread's loop calls it after every handler; the handler a request posts wakes an idle thread.
// One that comes too late (its request gave up or was released) goes on at once.
void hold_here(ThreadHold& h) {
  std::unique_lock lock(h.mutex);
  if (h.wanted == 0) return;
  h.holding = true;
  h.changed.notify_all();
  h.changed.wait(lock, [&] { return h.wanted == 0; });
  h.holding = false;
}

// Asks `backend`'s thread to stop in a handler of its own and waits, at most `limit`, until it
// has. True when held: it stays so until release_thread.
bool hold_thread(TelemetryBackend& backend, std::chrono::milliseconds limit) noexcept {
  ThreadHold& h = *g_hold.load(std::memory_order_acquire);
  std::unique_lock lock(h.mutex);
  ++h.wanted;
  if (h.holding) return true;
  lock.unlock();
  try {
    asio::post(backend.runtime(), [&h] { hold_here(h); });
  } catch (...) {
    lock.lock();
    --h.wanted;
    return false;
  }
  lock.lock();
  if (h.changed.wait_for(lock, limit, [&] { return h.holding; })) return true;
  --h.wanted;
  return false;
}

void release_thread() noexcept {
  ThreadHold& h = *g_hold.load(std::memory_order_acquire);
  std::lock_guard lock(h.mutex);
  if (h.wanted > 0 && --h.wanted == 0) h.changed.notify_all();
}

// The telemetry thread of this process, if it runs.
TelemetryBackend* running_backend() noexcept {
  TelemetryBackend* backend = TelemetryBackend::current();
  return backend != nullptr && backend->belongs_to_this_process() ? backend : nullptr;
}

bool g_fork_held = false;  // between the fork handlers of one fork (under g_construction)
bool g_fork_had_thread = false;

void before_fork() noexcept {
  g_construction.lock();
  TelemetryBackend* backend = running_backend();
  g_fork_had_thread = backend != nullptr;
  g_fork_held = backend != nullptr && hold_thread(*backend, kForkHoldLimit);
}
void after_fork_in_parent() noexcept {
  if (g_fork_held) release_thread();
  g_construction.unlock();
}
void after_fork_in_child() noexcept {
  g_construction.unlock();
  // The thread could not be held outside the libraries: their locks may stay taken here.
  if (g_fork_had_thread && !g_fork_held) g_library_usable.store(false, std::memory_order_relaxed);
  if (auto* fresh = new (std::nothrow) ThreadHold) g_hold.store(fresh, std::memory_order_release);
  // The parent's telemetry thread did not come along: start afresh on the next session.
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_outcome.store(nullptr, std::memory_order_release);
}

void hold_thread_at_exit() {
  g_exit_begun.store(true, std::memory_order_release);
  if (TelemetryBackend* backend = running_backend()) (void)hold_thread(*backend, kExitHoldLimit);
}

struct StartRequest {
  // The runtime, or null when it could not be built. Dropped unanswered when the thread ends
  // early, which the waiting side sees as a broken promise.
  std::promise<asio::io_context*> answer;
};

void* telemetry_thread_main(void* arg) {
  std::unique_ptr<StartRequest> request(static_cast<StartRequest*>(arg));
  pthread_setname_np(pthread_self(), kThreadName);
  asio::io_context* runtime = nullptr;
  try {
    runtime = new asio::io_context(1);
    // Timers and I/O need the reactor's descriptors (epoll, eventfd, timerfd); making a timer
    // now lets a refusal of the operating system surface as a failed start instead of
    // inside the first session task.
    asio::steady_timer probe(*runtime);
  } catch (...) {
    delete runtime;
    try {
      request->answer.set_value(nullptr);
    } catch (...) {
    }
    return nullptr;
  }
  // Never released: the runtime is driven for the rest of the process.
  auto keep_running = asio::make_work_guard(*runtime);
  try {
    request->answer.set_value(runtime);
  } catch (...) {
    return nullptr;
  }
  request.reset();
  for (;;) {
    try {
      // A hold is taken after the handler that runs now, not behind every handler queued
      // before its request: a fork or exit waits for one handler at most.
      while (runtime->run_one() != 0) hold_here(*g_hold.load(std::memory_order_acquire));
    } catch (...) {
      // A handler that throws is dropped; the other sessions' tasks keep running.
    }
    if (runtime->stopped()) runtime->restart();
  }
}

}  // namespace

std::string_view describe(TelemetryError error) noexcept {
  switch (error) {
    case TelemetryError::ThreadSpawnFailed: return "Could not spawn telemetry thread";
  }
  return "Could not spawn telemetry thread";
}

bool start_detached_thread(void* (*routine)(void*), void* arg) noexcept {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool started = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0 &&
                 pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  if (started) {
    pthread_t thread;
    started = pthread_create(&thread, &attr, routine, arg) == 0;
  }
  pthread_attr_destroy(&attr);
  return started;
}

void set_thread_starter(ThreadStarter starter) noexcept {
  g_starter.store(starter != nullptr ? starter : &start_detached_thread, std::memory_order_release);
}

struct BackendConstruction {
  static TelemetryBackend::Outcome run() {
    TelemetryBackend::Outcome failed;
    auto request = std::make_unique<StartRequest>();
    std::future<asio::io_context*> answer = request->answer.get_future();
    const ThreadStarter starter = g_starter.load(std::memory_order_acquire);
    if (!starter(&telemetry_thread_main, request.get())) return failed;
    request.release();  // the thread owns it now
    asio::io_context* runtime = nullptr;
    try {
      runtime = answer.get();
    } catch (...) {
      return failed;  // the thread ended before it answered
    }
    if (runtime == nullptr) return failed;
    arm_exit_guard();
    return {new TelemetryBackend(runtime, g_generation.load(std::memory_order_relaxed)),
            TelemetryError::ThreadSpawnFailed};
  }
};

TelemetryBackend::Outcome TelemetryBackend::get() noexcept {
  static const bool fork_handlers =
      pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  (void)fork_handlers;
  if (const Outcome* outcome = g_outcome.load(std::memory_order_acquire)) return *outcome;
  std::lock_guard lock(g_construction);
  if (const Outcome* outcome = g_outcome.load(std::memory_order_acquire)) return *outcome;
  try {
    const Outcome* made = new Outcome(BackendConstruction::run());
    g_outcome.store(made, std::memory_order_release);
    return *made;
  } catch (...) {
    // Out of memory before anything was started: report the failure without storing it.
    return Outcome{};
  }
}

TelemetryBackend* TelemetryBackend::current() noexcept {
  const Outcome* outcome = g_outcome.load(std::memory_order_acquire);
  return outcome != nullptr ? outcome->backend : nullptr;
}

void arm_exit_guard() noexcept { std::atexit(&hold_thread_at_exit); }

bool exit_begun() noexcept { return g_exit_begun.load(std::memory_order_acquire); }

bool http_library_usable() noexcept { return g_library_usable.load(std::memory_order_relaxed); }

bool TelemetryBackend::belongs_to_this_process() const noexcept {
  return generation_ == g_generation.load(std::memory_order_relaxed);
}

bool SessionLatch::count_stop(std::atomic<uint8_t>& state, Clock::duration finish_bound) noexcept {
  std::lock_guard lock(mutex_);
  if (state.load(std::memory_order_relaxed) != kRunning) return false;
  state.store(kStopCounted, std::memory_order_relaxed);
  ++count_;
  const Clock::time_point now = Clock::now();
  const Clock::time_point until = finish_bound >= Clock::time_point::max() - now
                                      ? Clock::time_point::max()
                                      : now + finish_bound;
  if (until > deadline_) deadline_ = until;
  return true;
}

void SessionLatch::finish(std::atomic<uint8_t>& state) noexcept {
  std::lock_guard lock(mutex_);
  const uint8_t old = state.exchange(kFinished, std::memory_order_relaxed);
  if (old == kStopCounted && count_ > 0 && --count_ == 0) finished_.notify_all();
}

void SessionLatch::wait() noexcept { (void)wait_until(Clock::time_point::max()); }

bool SessionLatch::wait_until(Clock::time_point limit) noexcept {
  std::unique_lock lock(mutex_);
  ++waiters_;
  bool over = true;
  while (count_ != 0) {
    const Clock::time_point until = std::min(deadline_, limit);
    if (finished_.wait_until(lock, until) == std::cv_status::timeout && count_ != 0) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline_) break;
      if (now >= limit) {
        over = false;
        break;
      }
    }
  }
  --waiters_;
  return over;
}

uint64_t SessionLatch::count() const noexcept {
  std::lock_guard lock(mutex_);
  return count_;
}

uint64_t SessionLatch::waiters() const noexcept {
  std::lock_guard lock(mutex_);
  return waiters_;
}

}  // namespace qor_sdk_telemetry::backend
