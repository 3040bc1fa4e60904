#include "sdk-wrapper/src/pending_op.h"

#include <atomic>
#include <vector>

namespace qor_sdk_wrapper::detail {

namespace {

std::atomic<CompletionHook> g_completion_hook{nullptr};

}  // namespace

void set_completion_hook(CompletionHook hook) noexcept {
  g_completion_hook.store(hook, std::memory_order_release);
}

CompletionHook completion_hook() noexcept {
  return g_completion_hook.load(std::memory_order_acquire);
}

bool Registry::add(const std::shared_ptr<PendingOp>& op) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ops_.emplace(op.get(), op);
  return true;
}

void Registry::close() {
  std::vector<std::shared_ptr<PendingOp>> ops;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [raw, weak] : ops_) {
      if (std::shared_ptr<PendingOp> op = weak.lock()) ops.push_back(std::move(op));
    }
    ops_.clear();
  }
  // Abandoning destroys handlers, whose destructors may release other waits: no lock held here.
  // A completer that took one of these waits out of its queue finds the registry closed and
  // leaves its handler to us.
  for (std::shared_ptr<PendingOp>& op : ops) op->abandon();
}

RegistryService::RegistryService(asio::execution_context& context)
    : asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}

void RegistryService::shutdown() { registry_->close(); }

void PendingOp::abandon() {
  // Unlinked first, so that no grant goes to a wait that will never resume.
  (void)taken_from_queue();
  destroy_handler();
}

void PendingOp::cancel() {
  if (taken_from_queue()) complete_aborted();
}

}  // namespace qor_sdk_wrapper::detail
