#include "model-downloader/src/library_use.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

namespace qor_model_downloader {

namespace {

thread_local const InterruptCheck* t_check = nullptr;

std::atomic<bool> g_stopped{false};
// Set while a fork waits for the busy threads; read without the lock at the points where a
// thread may let it take place.
std::atomic<bool> g_forking{false};
// Set in a child forked while a thread was still busy in the libraries.
std::atomic<bool> g_fork_unsafe{false};

// The uses under way. Leaked on purpose: the exit handler and threads still running at exit
// use it. Its mutex is held only for a few instructions (never across a library call but
// curl_multi_wakeup, which only writes to a socket), and across fork() so that the record is
// whole when the child renews it.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  LibraryUse* first = nullptr;
  uint64_t busy = 0;     // uses whose thread runs library code now
  bool forking = false;  // a fork waits: no thread becomes busy
  // Renewed in a forked child: uses of an older generation are not in this record.
  uint64_t generation = 0;
};

Record& record() {
  static Record* made = new Record;
  return *made;
}

bool has_check() { return t_check != nullptr && *t_check; }

void wait_for_no_fork(Record& r, std::unique_lock<std::mutex>& lock) {
  r.changed.wait(lock, [&r] { return !r.forking; });
}

void stop_at_exit() { (void)stop_downloads_and_wait(kExitStopLimit); }

bool g_fork_held = false;  // between the handlers of one fork, under the record's mutex

void before_fork() noexcept {
  Record& r = record();
  std::unique_lock lock(r.mutex);
  r.forking = true;
  g_forking.store(true, std::memory_order_relaxed);
  g_fork_held = r.changed.wait_for(lock, kForkHoldLimit, [&r] { return r.busy == 0; });
  (void)lock.release();  // held across the fork
}
void after_fork_in_parent() noexcept {
  Record& r = record();
  r.forking = false;
  g_forking.store(false, std::memory_order_relaxed);
  r.changed.notify_all();
  r.mutex.unlock();
}
// The parent's threads did not come along: their uses are forgotten, and the mutex and the
// condition variable (which may list waiters that do not exist here) are made anew in place.
void after_fork_in_child() noexcept {
  Record& r = record();
  const uint64_t generation = r.generation + 1;
  new (&r) Record;
  r.generation = generation;
  g_forking.store(false, std::memory_order_relaxed);
  if (!g_fork_held) g_fork_unsafe.store(true, std::memory_order_relaxed);
}

void start_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)curl_global_init(CURL_GLOBAL_DEFAULT);
    // A digest may be the first use of the TLS library's crypto part; its start registers its
    // exit handler, which must come before this one.
    (void)OPENSSL_init_crypto(0, nullptr);
    (void)record();
    (void)pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    std::atexit(&stop_at_exit);
  });
}

}  // namespace

struct UseRecord {
  static void link(LibraryUse& use, Record& r) {
    use.prev_ = nullptr;
    use.next_ = r.first;
    if (r.first != nullptr) r.first->prev_ = &use;
    r.first = &use;
  }
  static void unlink(LibraryUse& use, Record& r) {
    if (use.prev_ != nullptr) {
      use.prev_->next_ = use.next_;
    } else {
      r.first = use.next_;
    }
    if (use.next_ != nullptr) use.next_->prev_ = use.prev_;
  }
  static void wake_all(Record& r) {
    for (LibraryUse* use = r.first; use != nullptr; use = use->next_) {
      if (use->multi_ != nullptr) (void)curl_multi_wakeup(use->multi_);
    }
  }
};

InterruptScope::InterruptScope(const InterruptCheck* check) noexcept : previous_(t_check) {
  t_check = check;
}

InterruptScope::~InterruptScope() { t_check = previous_; }

LibraryUse::LibraryUse() noexcept {
  start_libraries();
  if (g_fork_unsafe.load(std::memory_order_relaxed)) {
    refusal_ = kForkRefusedText;
    return;
  }
  Record& r = record();
  std::unique_lock lock(r.mutex);
  wait_for_no_fork(r, lock);
  if (g_stopped.load(std::memory_order_acquire)) {
    refusal_ = kStoppedText;
    return;
  }
  generation_ = r.generation;
  UseRecord::link(*this, r);
  ++r.busy;
  busy_ = true;
}

LibraryUse::~LibraryUse() {
  if (refusal_ != nullptr) return;
  Record& r = record();
  std::lock_guard lock(r.mutex);
  // A use begun before a fork (on the thread that forked) is not in the child's record.
  if (generation_ != r.generation) return;
  UseRecord::unlink(*this, r);
  if (busy_) --r.busy;
  r.changed.notify_all();
}

LibraryUse::Idle::Idle(LibraryUse& use) noexcept : use_(use) {
  if (use.refusal_ != nullptr || !use.busy_) return;
  Record& r = record();
  std::lock_guard lock(r.mutex);
  use.busy_ = false;
  if (use.generation_ != r.generation) return;
  --r.busy;
  r.changed.notify_all();
}

LibraryUse::Idle::~Idle() {
  if (use_.refusal_ != nullptr || use_.busy_) return;
  Record& r = record();
  std::unique_lock lock(r.mutex);
  wait_for_no_fork(r, lock);
  use_.busy_ = true;
  if (use_.generation_ == r.generation) ++r.busy;
}

LibraryUse::Stop LibraryUse::stop_requested() {
  if (g_stopped.load(std::memory_order_acquire)) return Stop::kStopped;
  // A fork waiting for this thread takes place now.
  if (g_forking.load(std::memory_order_relaxed)) {
    Idle pause(*this);
  }
  if (!has_check()) return Stop::kNone;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return Stop::kNone;
  next_check_ = now + kInterruptCheckInterval;
  // The check may wait for the interpreter lock, which a thread that forks holds.
  Idle idle(*this);
  return (*t_check)() ? Stop::kInterrupted : Stop::kNone;
}

void LibraryUse::wake_on_stop(CURLM* multi) noexcept {
  if (refusal_ != nullptr) return;
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (generation_ == r.generation) multi_ = multi;
}

std::chrono::milliseconds LibraryUse::wait_slice() const noexcept {
  return has_check() ? kInterruptCheckInterval : std::chrono::milliseconds(1000);
}

void stop_downloads() noexcept {
  g_stopped.store(true, std::memory_order_release);
  Record& r = record();
  std::lock_guard lock(r.mutex);
  UseRecord::wake_all(r);
}

bool stop_downloads_and_wait(std::chrono::milliseconds limit) noexcept {
  stop_downloads();
  Record& r = record();
  std::unique_lock lock(r.mutex);
  return r.changed.wait_for(lock, limit, [&r] { return r.first == nullptr; });
}

bool interrupt_requested() { return has_check() && (*t_check)(); }

bool downloads_stopped() noexcept { return g_stopped.load(std::memory_order_acquire); }

}  // namespace qor_model_downloader
