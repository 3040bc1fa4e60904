#include "sdk-wrapper/src/pending_op.h"

#include <vector>

namespace qor_sdk_wrapper::detail {

bool Registry::add(const std::shared_ptr<PendingOp>& op) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ops_.emplace(op.get(), op);
  return true;
}

void Registry::erase(PendingOp* op) {
  std::lock_guard lock(mutex_);
  ops_.erase(op);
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
  for (std::shared_ptr<PendingOp>& op : ops) op->abandon();
}

RegistryService::RegistryService(asio::execution_context& context)
    : asio::execution_context::service(context), registry_(std::make_shared<Registry>()) {}

void RegistryService::shutdown() { registry_->close(); }

void PendingOp::abandon() {
  if (taken_from_queue()) destroy_handler();
}

void PendingOp::cancel() {
  if (taken_from_queue()) {
    registry_->erase(this);
    complete_aborted();
  }
}

}  // namespace qor_sdk_wrapper::detail
