#pragma once
// A thread factory that starts `allowed` threads and then fails as the operating system does at
// its thread limit (std::system_error with EAGAIN). `running` counts the threads it started that
// have not finished yet; the factory may be copied into what it is handed to, so the count is
// shared.

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

namespace qor_testing {

struct FailingFactory {
  int allowed;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::thread operator()(std::function<void()> body) {
    if (allowed-- <= 0) throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
    ++*running;
    return std::thread([body = std::move(body), running = running] {
      body();
      --*running;
    });
  }
};

}  // namespace qor_testing
