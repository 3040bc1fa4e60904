/*
 * Ties each download to its thread through two thread-local pointers, one to the innermost job and
 * one to the interrupt check; scope objects set them and put the previous value back, so they must
 * end in reverse order of creation. A LibraryUse joins the current job, or makes its own, and then
 * enters the libraries unless refused. Long work polls it between steps, and a process-wide flag
 * ends all downloads.
 */
#include "model-downloader/src/library_use.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <atomic>
#include <mutex>

namespace qor_model_downloader {

namespace {

thread_local const InterruptCheck* t_check = nullptr;
thread_local DownloadJob* t_download = nullptr;

std::atomic<bool> g_stopped{false};

// False for a null pointer and also for an empty std::function, which would throw if called.
bool has_check() { return t_check != nullptr && *t_check; }

// The libraries, and the function-local statics of the JSON reader and the digest, are made
// before the exit handler is first registered, so that it runs before their destruction.
void start_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)OPENSSL_init_crypto(0, nullptr);
    if (EVP_MD_CTX* ctx = EVP_MD_CTX_new()) {
      (void)EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      EVP_MD_CTX_free(ctx);
    }
    [[maybe_unused]] const bool valid = simdjson::validate_utf8("{}", 2);
    // Allocation may throw here, and the noexcept DownloadJob constructor that runs this would
    // then terminate the process.
    try {
      simdjson::ondemand::parser parser;
      simdjson::padded_string text(std::string_view("{}"));
      simdjson::ondemand::document document;
      (void)parser.iterate(text).get(document);
    } catch (...) {
    }
    qor_threads::arm_exit_stop();
  });
}

}  // namespace

DownloadJob::DownloadJob() noexcept : job_(), previous_(t_download) {
  start_libraries();
  t_download = this;
}

DownloadJob::~DownloadJob() { t_download = previous_; }

qor_threads::Job* current_job() noexcept {
  return t_download != nullptr ? &t_download->job() : nullptr;
}

InterruptScope::InterruptScope(const InterruptCheck* check) noexcept : previous_(t_check) {
  t_check = check;
}

InterruptScope::~InterruptScope() { t_check = previous_; }

LibraryUse::LibraryUse() noexcept {
  // The new job registers itself in t_download, so current_job() below is not null.
  if (t_download == nullptr) own_.emplace();
  job_ = current_job();
  if (!qor_threads::libraries_usable()) {
    refusal_ = kForkRefusedText;
    return;
  }
  inside_.emplace(*job_);
  if (g_stopped.load(std::memory_order_acquire)) {
    // Leaves the libraries at once, so a refused use does not count as inside them while it lives.
    inside_.reset();
    refusal_ = kStoppedText;
  }
}

// Members go in reverse order: inside_ leaves the libraries before own_ ends the job it refers to.
LibraryUse::~LibraryUse() = default;

LibraryUse::Stop LibraryUse::stop_requested() {
  if (job_->forked_away()) return Stop::kForkedAway;
  if (g_stopped.load(std::memory_order_acquire)) return Stop::kStopped;
  job_->pause_point();
  if (!has_check()) return Stop::kNone;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return Stop::kNone;
  // Set before the check runs, so its own duration counts: a check begun at 0 ms that takes 30 ms
  // is next due at 100 ms, not 130.
  next_check_ = now + kInterruptCheckInterval;
  bool interrupted;
  {
    // The check may wait for the interpreter lock, which a thread that forks holds, and may
    // run a handler that forks or starts a download of its own.
    Idle idle(*this);
    interrupted = (*t_check)();
  }
  // Asked again because the check may have forked; in the child this outranks its answer.
  if (job_->forked_away()) return Stop::kForkedAway;
  return interrupted ? Stop::kInterrupted : Stop::kNone;
}

void LibraryUse::wake_on_stop(CURLM* multi) noexcept {
  if (multi == nullptr) {
    job_->set_wake(nullptr);
  } else {
    job_->set_wake([multi] { (void)curl_multi_wakeup(multi); });
  }
}

std::chrono::milliseconds LibraryUse::wait_slice() const noexcept {
  return has_check() ? kInterruptCheckInterval : std::chrono::milliseconds(1000);
}

void stop_downloads() noexcept {
  // Stored before the wake, so that a woken transfer finds the flag set.
  g_stopped.store(true, std::memory_order_release);
  qor_threads::wake_jobs();
}

bool interrupt_requested() {
  if (!has_check()) return false;
  qor_threads::Job* job = current_job();
  bool interrupted;
  if (job != nullptr) {
    qor_threads::Job::Waiting waiting(*job);
    interrupted = (*t_check)();
  } else {
    interrupted = (*t_check)();
  }
  if (job != nullptr && job->forked_away()) throw DownloadForkedAway{};
  return interrupted;
}

bool downloads_stopped() noexcept { return g_stopped.load(std::memory_order_acquire); }

}  // namespace qor_model_downloader
