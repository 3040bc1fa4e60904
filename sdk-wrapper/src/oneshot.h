#pragma once
// One-shot channel: one value, sent once from any thread, received once.
//
// send() hands the value back when the receiver is gone, so the sender decides what to do with
// it (normally: let it be freed at once). Dropping the receiver frees a value that was sent but
// not yet received. Dropping the sender without sending closes the channel: the receiver gets
// an error instead of waiting forever. A blocking receiver is woken directly by the sending
// thread; an asynchronous receiver has its handler posted to its own executor.

#include <asio.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "sdk-wrapper/src/pending_op.h"

namespace qor_sdk_wrapper {

// Error of a receive whose sender was dropped without sending.
inline const std::error_code kChannelClosed = asio::error::broken_pipe;

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

namespace detail {

template <class T>
class OneshotState final : public WaitQueue {
 public:
  // Returns the value back when the receiver is gone.
  std::optional<T> send(T value) {
    std::shared_ptr<Waiter<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      sender_alive_ = false;
      if (!receiver_alive_) return std::optional<T>(std::move(value));
      if (!waiter_) {
        value_.emplace(std::move(value));
        ready_.notify_all();
        return std::nullopt;
      }
      waiter = std::move(waiter_);
    }
    waiter->complete({}, std::move(value));
    return std::nullopt;
  }

  void drop_sender() {
    std::shared_ptr<Waiter<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!sender_alive_) return;
      sender_alive_ = false;
      ready_.notify_all();
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->complete(kChannelClosed, T{});
  }

  void drop_receiver() {
    std::optional<T> unreceived;
    std::shared_ptr<Waiter<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      unreceived = std::move(value_);
      value_.reset();
      waiter = std::move(waiter_);
    }
    // The unreceived value is freed here, outside the lock.
    if (waiter) waiter->complete(asio::error::operation_aborted, T{});
  }

  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  std::optional<T> receive_blocking() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value() || !sender_alive_; });
    return take(lock);
  }

  template <class Handler>
  void initiate_receive(Handler handler, std::weak_ptr<WaitQueue> self) {
    std::shared_ptr<Waiter<T>> waiter = make_waiter<T>(std::move(handler), std::move(self));
    if (!waiter) return;
    std::optional<T> value;
    {
      std::unique_lock lock(mutex_);
      if (!value_ && sender_alive_) {
        waiter_ = waiter;
        return;
      }
      value = take(lock);
    }
    if (value) {
      waiter->complete({}, std::move(*value));
    } else {
      waiter->complete(kChannelClosed, T{});
    }
  }

  bool remove(PendingOp* op) override {
    std::lock_guard lock(mutex_);
    if (!waiter_ || waiter_.get() != op) return false;
    waiter_.reset();
    return true;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> value = std::move(value_);
    value_.reset();
    return value;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  std::optional<T> value_;
  std::shared_ptr<Waiter<T>> waiter_;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Sends the value. Returns nullopt when delivered (or stored for the receiver), the value
  // itself when the receiver has been dropped. A sender sends once; a used sender returns the
  // value back as well.
  std::optional<T> send(T value) {
    std::shared_ptr<detail::OneshotState<T>> state = std::move(state_);
    if (!state) return std::optional<T>(std::move(value));
    return state->send(std::move(value));
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  void close() {
    if (std::shared_ptr<detail::OneshotState<T>> state = std::move(state_)) state->drop_sender();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value if it has arrived, else nullopt (without waiting).
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    return state_->try_receive();
  }

  // Parks the calling thread until the value arrives (woken directly by the sender); nullopt
  // when the sender was dropped without sending.
  std::optional<T> receive_blocking() {
    if (!state_) return std::nullopt;
    return state_->receive_blocking();
  }

  // Asynchronous receive; the handler gets (error_code, T): kChannelClosed when the sender was
  // dropped without sending, operation_aborted when the wait was cancelled.
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, T)>(
        [state = state_](auto handler) {
          if (!state) {
            // A receiver that was moved from: nothing will ever arrive.
            auto waiter = detail::make_waiter<T>(std::move(handler), {});
            if (waiter) waiter->complete(kChannelClosed, T{});
            return;
          }
          state->initiate_receive(std::move(handler), std::weak_ptr<detail::WaitQueue>(state));
        },
        token);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  void close() {
    if (std::shared_ptr<detail::OneshotState<T>> state = std::move(state_)) state->drop_receiver();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace qor_sdk_wrapper
