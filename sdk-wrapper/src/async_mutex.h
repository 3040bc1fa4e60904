#pragma once
// An asynchronous mutex guarding a value, with first-come grants.
//
// The lock is handed over, never competed for: a release passes ownership straight to the
// longest-waiting waiter, and a new request (try_lock included) never overtakes queued waiters.
// Waiters are of two kinds:
//   - asynchronous (async_lock): the grant posts the waiter's handler to its own executor;
//   - blocking (lock_blocking): the calling thread parks and the releasing thread wakes it
//     directly. No executor takes part, so a thread that parks here while holding some other lock
//     (the interpreter lock) never depends on a runtime thread that might be waiting for it.
// Guards are owned: they keep the mutex (and its value) alive and can move to another thread,
// which then releases the lock there.

#include <asio.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "sdk-wrapper/src/pending_op.h"

namespace qor_sdk_wrapper {

template <class T>
class AsyncMutex;

template <class T>
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : mutex_(std::move(other.mutex_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::move(other.mutex_);
    }
    return *this;
  }
  ~AsyncMutexGuard() { unlock(); }

  explicit operator bool() const { return mutex_ != nullptr; }
  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

  // Releases the lock now (wakes at most one waiter); the guard becomes empty.
  void unlock() {
    if (std::shared_ptr<AsyncMutex<T>> mutex = std::move(mutex_)) mutex->release();
  }

 private:
  friend class AsyncMutex<T>;
  explicit AsyncMutexGuard(std::shared_ptr<AsyncMutex<T>> mutex) : mutex_(std::move(mutex)) {}
  std::shared_ptr<AsyncMutex<T>> mutex_;
};

template <class T>
class AsyncMutex final : public detail::WaitQueue,
                         public std::enable_shared_from_this<AsyncMutex<T>> {
  struct Private {};

 public:
  using Guard = AsyncMutexGuard<T>;

  template <class... Args>
  explicit AsyncMutex(Private, Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class... Args>
  static std::shared_ptr<AsyncMutex> make(Args&&... args) {
    return std::make_shared<AsyncMutex>(Private{}, std::forward<Args>(args)...);
  }

  // Takes the lock when it is free and nobody waits; an empty guard otherwise.
  Guard try_lock() {
    std::lock_guard lock(state_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this->shared_from_this());
  }

  // Parks the calling thread until the lock is granted to it.
  Guard lock_blocking() {
    auto waiter = std::make_shared<BlockingWaiter>();
    {
      std::lock_guard lock(state_);
      if (!locked_) {
        locked_ = true;
        return Guard(this->shared_from_this());
      }
      queue_.push_back(waiter);
    }
    waiter->granted.wait(false, std::memory_order_acquire);
    return Guard(this->shared_from_this());
  }

  // Asynchronous lock; the handler receives (error_code, Guard). A cancelled wait (through the
  // handler's cancellation slot) completes with operation_aborted and an empty guard and is
  // never granted the lock.
  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, Guard)>(
        [self = this->shared_from_this()](auto handler) mutable {
          self->initiate_lock(std::move(handler));
        },
        token);
  }

  // Number of queued waiters (for diagnostics and tests).
  std::size_t waiting() {
    std::lock_guard lock(state_);
    return queue_.size();
  }

 private:
  friend class AsyncMutexGuard<T>;

  struct BlockingWaiter {
    std::atomic<bool> granted{false};
  };
  using AsyncWaiter = detail::Waiter<Guard>;
  using Entry = std::variant<std::shared_ptr<BlockingWaiter>, std::shared_ptr<AsyncWaiter>>;

  template <class Handler>
  void initiate_lock(Handler handler) {
    // Registered before taking the state lock: registration may destroy the handler when the
    // context is gone, and nothing may run under our lock.
    std::shared_ptr<AsyncWaiter> waiter = detail::make_waiter<Guard>(
        std::move(handler), std::weak_ptr<detail::WaitQueue>(this->shared_from_this()));
    if (!waiter) return;
    {
      std::lock_guard lock(state_);
      if (locked_) {
        queue_.push_back(waiter);
        return;
      }
      locked_ = true;
    }
    waiter->complete({}, Guard(this->shared_from_this()));
  }

  bool remove(detail::PendingOp* op) override {
    std::lock_guard lock(state_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (auto* w = std::get_if<std::shared_ptr<AsyncWaiter>>(&*it); w && w->get() == op) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }

  void release() {
    std::optional<Entry> next;
    {
      std::lock_guard lock(state_);
      if (queue_.empty()) {
        locked_ = false;
        return;
      }
      // Ownership passes to the head waiter; the mutex stays locked.
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto* blocking = std::get_if<std::shared_ptr<BlockingWaiter>>(&*next)) {
      (*blocking)->granted.store(true, std::memory_order_release);
      (*blocking)->granted.notify_one();
    } else {
      std::get<std::shared_ptr<AsyncWaiter>>(*next)->complete({}, Guard(this->shared_from_this()));
    }
  }

  std::mutex state_;
  bool locked_ = false;
  std::deque<Entry> queue_;
  T value_;
};

}  // namespace qor_sdk_wrapper
