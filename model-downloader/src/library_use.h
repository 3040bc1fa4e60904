#pragma once
// A download as one job of its thread (core/qor-threads), and what makes it end early: the
// process exiting or forking, the downloads being stopped, and the caller's interrupt check (a
// pending Ctrl-C).
//
// The whole download is one job, from the manifest to the published file: once the process
// exits, the thread does not run on into code whose state exit() may have destroyed (ours,
// the JSON reader's, the digest's, the file system's, the HTTP and TLS libraries'). Inside the
// job, a request from creating its client to freeing it, and one file's digest, are a
// LibraryUse: library code runs there, which a fork waits for; the transfer's waits for the
// network are Idle.
//
// A child forked while a job stayed inside the libraries refuses downloads (kForkRefusedText).
// A child forked on a downloading thread (by a signal handler the interrupt check ran) ends
// that download with kForkedAwayText at once, and never touches the parent's transfer, files
// or connection again.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/qor-threads/src/jobs.h"

namespace qor_model_downloader {

// Whether this thread's download should end now. Supplied by the caller of `download` (the
// Python layer runs the handlers of pending signals in it); asked on the downloading thread,
// at most every kInterruptCheckInterval while the download waits or works, never inside a
// library. Must not throw.
using InterruptCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{100};

// A download that its interrupt check ended. Not a DownloadError: the download ends at once,
// without the manifest refresh and the second attempt that follow a failure.
struct DownloadInterrupted {};

// A download that a fork on its own thread left in the child: it ends at once there, without
// a refresh or a second attempt, and releases nothing it shares with the parent.
struct DownloadForkedAway {};

// Installs `check` as the interrupt check of the downloads on this thread while it lives.
class InterruptScope {
 public:
  explicit InterruptScope(const InterruptCheck* check) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  const InterruptCheck* previous_;
};

// The failure texts of work refused or ended because downloads were stopped, of a child
// process that must not use the libraries, and of a download a fork left in the child.
inline constexpr char kStoppedText[] = "the process is exiting";
inline constexpr char kForkRefusedText[] =
    "this process was forked while another thread was inside the HTTP or TLS library";
inline constexpr char kForkedAwayText[] =
    "this process was forked during the download, which goes on in the parent process only";

// The job of one download on this thread while it lives (a download started from a signal
// handler during another one has a job of its own). Starts the libraries on first use.
class DownloadJob {
 public:
  DownloadJob() noexcept;
  ~DownloadJob();
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;
  qor_threads::Job& job() noexcept { return job_; }

 private:
  qor_threads::Job job_;
  DownloadJob* previous_;
};

// The job of this thread's innermost download, or null.
qor_threads::Job* current_job() noexcept;

// One stay inside the libraries for a download: a request from creating its client to freeing
// it, or one file's digest.
class LibraryUse {
 public:
  enum class Stop : uint8_t { kNone, kStopped, kInterrupted, kForkedAway };

  LibraryUse() noexcept;
  ~LibraryUse();
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;

  // Null when the work may use the libraries; otherwise why not (downloads were stopped, or
  // this is a child forked while a job was inside them).
  const char* refusal() const noexcept { return refusal_; }

  // Whether the work must end now: downloads were stopped, this thread's interrupt check
  // (asked at most every kInterruptCheckInterval) says so, or it forked. Also a point where a
  // fork or the exit may pass: call it between steps, where the thread holds no lock of the
  // libraries.
  Stop stop_requested();

  // True in a child forked on this thread during the work: nothing it holds may be released
  // through the libraries (that would close the parent's connection).
  bool forked_away() const noexcept { return job_->forked_away(); }

  // The thread only waits (curl_multi_poll) while an Idle lives.
  class Idle {
   public:
    explicit Idle(LibraryUse& use) noexcept : waiting_(*use.job_) {}

   private:
    qor_threads::Job::Waiting waiting_;
  };

  // While set, stopping the downloads, a fork and the exit wake `multi` from curl_multi_poll.
  // Clear it (null) before the handle is cleaned up.
  void wake_on_stop(CURLM* multi) noexcept;

  // How long the transfer may wait for the network before asking stop_requested() again.
  std::chrono::milliseconds wait_slice() const noexcept;

 private:
  std::optional<DownloadJob> own_;  // when no download of this thread holds a job
  qor_threads::Job* job_;
  std::optional<qor_threads::Job::InLibrary> inside_;
  const char* refusal_ = nullptr;
  std::chrono::steady_clock::time_point next_check_{};
};

// Stops every download of the process for good: refuses new ones and wakes the transfers in
// flight, which end with kStoppedText. Returns at once.
void stop_downloads() noexcept;

// Whether this thread's interrupt check says stop now (asked every time; for waits outside
// the libraries, e.g. behind another thread's manifest request). Throws DownloadForkedAway when
// a handler it ran forked this process and this is the child.
bool interrupt_requested();

// Whether downloads were stopped.
bool downloads_stopped() noexcept;

}  // namespace qor_model_downloader
