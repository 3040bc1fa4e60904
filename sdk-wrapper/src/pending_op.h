#pragma once
// Waits of the hand-written asynchronous primitives (AsyncMutex, one-shot channels) as Asio
// asynchronous operations.
//
// A waiting handler lives in the primitive's queue, outside any execution context. Each
// execution context therefore has a registry of the waits whose handlers run on it: when the
// context shuts down (a runtime being shut down), every wait still queued is taken out of its
// primitive and its handler is destroyed without being called, and a wait completed afterwards
// has its handler destroyed instead of being posted to the dead context. This is what Asio's own
// I/O objects do with their pending operations.

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace qor_sdk_wrapper::detail {

class PendingOp;

// The side of a primitive that queues waits.
class WaitQueue {
 public:
  // Takes `op` out of the queue. True when it was still queued: the caller then owns its
  // completion; false when it was already granted, cancelled or abandoned.
  virtual bool remove(PendingOp* op) = 0;

 protected:
  ~WaitQueue() = default;
};

// The waits registered with one execution context.
class Registry {
 public:
  // Adds a wait; false when the context has already shut down.
  bool add(const std::shared_ptr<PendingOp>& op);
  void erase(PendingOp* op);
  // Runs `post` while the context is known to be alive; false when it has shut down.
  template <class F>
  bool post_if_open(PendingOp* op, F&& post) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ops_.erase(op);
    std::forward<F>(post)();
    return true;
  }
  // Marks the context shut down and abandons every registered wait.
  void close();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<PendingOp*, std::weak_ptr<PendingOp>> ops_;
};

// Gives every execution context its registry; closes it when the context shuts down.
class RegistryService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit RegistryService(asio::execution_context& context);
  std::shared_ptr<Registry> registry() const { return registry_; }

 private:
  void shutdown() override;
  std::shared_ptr<Registry> registry_;
};

class PendingOp : public std::enable_shared_from_this<PendingOp> {
 public:
  virtual ~PendingOp() = default;
  // The context shut down: drop the wait without calling its handler.
  void abandon();
  // The handler's cancellation slot fired: complete with operation_aborted.
  void cancel();

 protected:
  PendingOp(std::weak_ptr<WaitQueue> queue, std::shared_ptr<Registry> registry)
      : queue_(std::move(queue)), registry_(std::move(registry)) {}
  bool taken_from_queue() {
    std::shared_ptr<WaitQueue> queue = queue_.lock();
    return queue && queue->remove(this);
  }
  virtual void destroy_handler() = 0;
  virtual void complete_aborted() = 0;

  std::weak_ptr<WaitQueue> queue_;
  std::shared_ptr<Registry> registry_;
};

// A wait that completes with void(std::error_code, T).
template <class T>
class Waiter : public PendingOp {
 public:
  // Completes the wait: the handler is posted to its executor with (ec, value), or destroyed
  // together with `value` when the context has shut down. Called by whoever took the wait out of
  // its queue, with no lock of the primitive held.
  virtual void complete(std::error_code ec, T value) = 0;

 protected:
  using PendingOp::PendingOp;
  void complete_aborted() override { complete(asio::error::operation_aborted, T{}); }
};

template <class T, class Handler>
class WaiterImpl final : public Waiter<T> {
 public:
  WaiterImpl(Handler&& handler, std::weak_ptr<WaitQueue> queue, std::shared_ptr<Registry> registry)
      : Waiter<T>(std::move(queue), std::move(registry)), handler_(std::move(handler)) {}

  void complete(std::error_code ec, T value) override {
    std::optional<Handler> handler = std::exchange(handler_, std::nullopt);
    if (!handler) return;
    bool posted = this->registry_->post_if_open(this, [&] {
      auto executor = asio::get_associated_executor(*handler);
      asio::post(executor, [h = std::move(*handler), ec, v = std::move(value)]() mutable {
        // Cleared on the handler's own executor, where the canceller emits.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec, std::move(v));
      });
    });
    // When the context is gone, handler and value die here, outside every lock.
    (void)posted;
  }

  // Hooks the handler's cancellation slot, if it has one, to this wait.
  void connect_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<PendingOp> self = this->weak_from_this();
    slot.template emplace<Canceller>(std::move(self));
  }

 private:
  struct Canceller {
    std::weak_ptr<PendingOp> op;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (std::shared_ptr<PendingOp> p = op.lock()) p->cancel();
    }
  };

  void destroy_handler() override { handler_.reset(); }

  std::optional<Handler> handler_;
};

// Registers a wait for `handler` with the registry of the handler's execution context. Returns
// null when that context has shut down (the handler is then destroyed).
template <class T, class Handler>
std::shared_ptr<Waiter<T>> make_waiter(Handler&& handler, std::weak_ptr<WaitQueue> queue) {
  auto executor = asio::get_associated_executor(handler);
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  std::shared_ptr<Registry> registry = asio::use_service<RegistryService>(context).registry();
  auto op = std::make_shared<WaiterImpl<T, std::decay_t<Handler>>>(std::move(handler),
                                                                   std::move(queue), registry);
  if (!registry->add(op)) return nullptr;
  op->connect_cancellation();
  return op;
}

}  // namespace qor_sdk_wrapper::detail
