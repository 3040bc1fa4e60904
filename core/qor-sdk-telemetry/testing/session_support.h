#pragma once
// Test-only: running a check list in a child process, waiting for a condition without a time
// limit, counting the telemetry threads of the process, and an exporter whose behaviour the
// test scripts.
//
// Sessions share one backend per process, so every test that creates one runs its body in a
// child (gtest's death-test machinery): the body records failures with `Checks` and the
// child's exit code carries the verdict, its standard error the details.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/qor-sdk-telemetry/src/metrics_exporter.h"
#include "core/qor-sdk-telemetry/src/otlp_session_export.h"
#include "core/qor-sdk-telemetry/src/session.h"

namespace telemetry_testing {

namespace me = qor_sdk_telemetry::metrics_export;
using qor_sdk_telemetry::backend::SessionLatch;
using qor_sdk_telemetry::backend::TelemetryBackend;
using qor_sdk_telemetry::settings::OtelSettings;
using qor_sdk_telemetry::thread::TelemetrySession;
using qor_sdk_telemetry::updater::UserMetricsState;

struct Checks {
  int failures = 0;
  void expect(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
  }
};

// Runs `body` in a child process; the test fails unless every check in it held.
#define EXPECT_IN_CHILD(...)                       \
  EXPECT_EXIT(                                     \
      {                                            \
        telemetry_testing::Checks checks_;         \
        (__VA_ARGS__)(checks_);                    \
        std::fflush(stderr);                       \
        std::_Exit(checks_.failures == 0 ? 0 : 1); \
      },                                           \
      testing::ExitedWithCode(0), "")

// Polls until `condition` holds. The outcome never depends on how fast another thread is: the
// limit only turns a fault that would hang the test into a failure. Exits the child with 4 when
// it passes.
inline void wait_until(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      std::fprintf(stderr, "condition never held\n");
      std::fflush(stderr);
      std::_Exit(4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Threads of this process named "qor-telemetry".
inline int telemetry_threads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "qor-telemetry") ++count;
    }
    closedir(dir);
  }
  return count;
}

inline std::unique_ptr<TelemetrySession> open_session(
    const char* model_id, bool enable, std::optional<std::string> id = std::nullopt) {
  OtelSettings settings;
  settings.enable = enable;
  settings.session_id = std::move(id);
  auto created = TelemetrySession::create(model_id, settings);
  auto* session = std::get_if<std::unique_ptr<TelemetrySession>>(&created);
  if (session == nullptr) {
    std::fprintf(stderr, "session creation failed\n");
    std::_Exit(3);
  }
  return std::move(*session);
}

inline uint64_t live_sessions() {
  TelemetryBackend* backend = TelemetryBackend::current();
  return backend == nullptr ? 0 : backend->live_sessions().load();
}

inline uint64_t latch_count() { return TelemetryBackend::current()->latch().count(); }
inline uint64_t latch_waiters() { return TelemetryBackend::current()->latch().waiters(); }

// An exporter whose sessions record what they see. What happens in a session is chosen by
// its model id, so one exporter serves sessions that behave differently:
//   "throws"        build fails with an exception: the task ends early
//   "refused"       build gives null: the session exports nothing
//   "hangs"         the final flush waits until release_flushes() (or is cut off)
//   "blocks"        collections block the telemetry thread until release_thread()
//   anything else   every collection and flush completes at once
class ScriptedExporter final : public me::MetricsExporter {
 public:
  struct Built {
    std::string session_id, sdk_version, model_id;
  };

  explicit ScriptedExporter(std::chrono::nanoseconds timeout = std::chrono::hours(1))
      : timeout_(timeout) {}

  me::ExportSettings settings_for_new_session() override { return {}; }
  std::chrono::nanoseconds timeout(const me::ExportSettings&) const noexcept override {
    return timeout_;
  }

  std::unique_ptr<me::SessionExport> build(me::ExportContext context) override {
    {
      std::lock_guard lock(mutex_);
      built_.push_back({context.session_id, context.sdk_version, context.model_id});
    }
    builds.fetch_add(1);
    if (context.model_id == "throws") throw std::runtime_error("scripted failure");
    if (context.model_id == "refused") return nullptr;
    return std::make_unique<Export>(*this, std::move(context));
  }

  std::vector<Built> built() {
    std::lock_guard lock(mutex_);
    return built_;
  }

  // Releases every hanging final flush, now and later ones.
  void release_flushes() {
    asio::post(TelemetryBackend::current()->runtime(), [this] {
      flushes_released_ = true;
      for (asio::steady_timer* t : hanging_) t->cancel();
    });
  }

  // Lets blocked collections go on.
  void release_thread() {
    std::lock_guard lock(mutex_);
    thread_released_ = true;
    released_.notify_all();
  }

  std::atomic<int> builds{0};
  std::atomic<int> collections{0};
  std::atomic<int> flushes_started{0};
  std::atomic<int> flushes_done{0};
  std::atomic<uint64_t> calls_taken{0};  // sum of `calls` over every record taken
  std::atomic<int> threads_blocked{0};

 private:
  class Export final : public me::SessionExport {
   public:
    Export(ScriptedExporter& owner, me::ExportContext context)
        : owner_(owner), model_id_(std::move(context.model_id)), usage_(std::move(context.usage)) {}

    asio::awaitable<void> collect_and_export() override {
      owner_.collections.fetch_add(1);
      if (const UserMetricsState* taken = usage_.take()) owner_.calls_taken.fetch_add(taken->calls);
      if (model_id_ == "blocks") owner_.block_thread();
      co_return;
    }

    asio::awaitable<void> shutdown_flush() override {
      owner_.flushes_started.fetch_add(1);
      if (model_id_ == "hangs" && !owner_.flushes_released_) {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::steady_clock::time_point::max());
        owner_.hanging_.push_back(&timer);
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        std::erase(owner_.hanging_, &timer);
        if (!owner_.flushes_released_) co_return;  // cut off: not done
      }
      co_await collect_and_export();
      owner_.flushes_done.fetch_add(1);
    }

   private:
    ScriptedExporter& owner_;
    std::string model_id_;
    me::UsageReader usage_;
  };

  void block_thread() {
    std::unique_lock lock(mutex_);
    threads_blocked.fetch_add(1);
    released_.wait(lock, [this] { return thread_released_; });
  }

  std::chrono::nanoseconds timeout_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool thread_released_ = false;
  std::vector<Built> built_;
  // Telemetry thread only.
  bool flushes_released_ = false;
  std::vector<asio::steady_timer*> hanging_;
};

// The built-in OTLP export, trusting also the tests' private authority (`roots_pem`) beside
// the built-in roots, so that sessions can export to the test collector's TLS mode. It reaches
// the sessions only through install_metrics_exporter, from test code.
class TrustingOtlpExporter final : public me::MetricsExporter {
 public:
  explicit TrustingOtlpExporter(std::string roots_pem) : roots_pem_(std::move(roots_pem)) {}

  me::ExportSettings settings_for_new_session() override {
    me::ExportSettings settings = inner_.settings_for_new_session();
    if (auto* s = std::get_if<qor_sdk_telemetry::otlp::ExporterSettings>(&settings)) {
      s->extra_roots_pem_for_tests = roots_pem_;
    }
    return settings;
  }
  std::chrono::nanoseconds timeout(const me::ExportSettings& settings) const noexcept override {
    return inner_.timeout(settings);
  }
  std::unique_ptr<me::SessionExport> build(me::ExportContext context) override {
    return inner_.build(std::move(context));
  }

 private:
  me::MetricsExporter& inner_ = me::otlp_metrics_exporter();
  std::string roots_pem_;
};

}  // namespace telemetry_testing
