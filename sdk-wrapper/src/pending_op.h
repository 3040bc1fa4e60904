#pragma once
// Waits of the hand-written asynchronous primitives (AsyncMutex, one-shot channels) as Asio
// asynchronous operations.
//
// A waiting handler lives in the primitive's queue, outside any execution context. Each
// execution context therefore has a registry of the waits whose handlers run on it: when the
// context shuts down (a runtime being shut down), every wait not yet delivered has its handler
// destroyed there, without being called, and a wait still queued is taken out of its primitive.
// This is what Asio's own I/O objects do with their pending operations.
//
// A handler is only ever touched under its registry's lock while the context is alive, or by
// the context's shutdown. Destroying a handler ends the coroutine it resumes, which posts that
// coroutine's unwinding to the context and releases the work it counts there: on another thread
// after the context is gone (a pool thread replying while the runtime shuts down), that would
// use freed memory. So a completer that finds the context shut down leaves the handler to the
// shutdown, which destroys it while the context still exists, and only frees the value.

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace qor_sdk_wrapper::detail {

class PendingOp;

// Called by every completion after its wait was taken out of its queue, before it is delivered
// (the module's test suite holds pool threads there, to meet a runtime's shutdown); null when
// nobody watches.
using CompletionHook = void (*)();
void set_completion_hook(CompletionHook hook) noexcept;
CompletionHook completion_hook() noexcept;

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
  // Takes `op` out of the registry and runs `deliver` (which moves its handler to the context)
  // while the context is known to be alive; false when it has shut down, and the handler then
  // belongs to close().
  template <class F>
  bool deliver_if_open(PendingOp* op, F&& deliver) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ops_.erase(op);
    std::forward<F>(deliver)();
    return true;
  }
  // Marks the context shut down and abandons every wait not yet delivered, also one that a
  // completer has already taken out of its queue.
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
  // The context shuts down: drop the wait without calling its handler. Only close() calls it.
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
  // Completes the wait: the handler is posted to its executor with (ec, value); when the context
  // has shut down, only `value` is freed (the shutdown destroys the handler). Called by whoever
  // took the wait out of its queue, with no lock of the primitive held.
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
    if (CompletionHook hook = completion_hook()) hook();
    bool delivered = this->registry_->deliver_if_open(this, [&] {
      if (!handler_) return;
      auto executor = asio::get_associated_executor(*handler_);
      asio::post(executor, [h = std::move(*handler_), ec, v = std::move(value)]() mutable {
        // Cleared on the handler's own executor, where the canceller emits.
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec, std::move(v));
      });
      handler_.reset();
    });
    // When the context has shut down, the value dies here, outside every lock.
    (void)delivered;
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
