#pragma once
// The threads that are inside the HTTP, TLS and digest libraries for a download, and what makes
// them leave: the end of the process, a fork, and the caller's interrupt check (a pending
// Ctrl-C).
//
// exit(): the TLS library's own exit handler frees state that a thread inside a transfer or a
// digest still uses, and the process dies in that thread. An exit handler, armed once the
// libraries have started (so registered after theirs, and run before them), stops every
// download: transfers in flight are woken and end, digests end at their next piece, and no
// thread enters the libraries for a download again. It waits at most kExitStopLimit until no
// thread is inside them. The async runtime's shutdown stops the downloads the same way before
// it joins the threads that run them.
//
// fork(): a child inherits every lock of the libraries as the parent's threads held it at that
// moment, and would wait for ever on one that a download thread held. A thread is busy in the
// libraries while it runs their code, and not while it only waits for the network (or outside
// them); the fork handler lets no thread become busy and waits, at most kForkHoldLimit, until
// none is, then forks. A child forked while a thread stayed busy refuses downloads (with
// kForkRefusedText) rather than risk that wait. The child starts with an empty record and never
// touches the parent's transfers.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace qor_model_downloader {

// Whether this thread's download should end now. Supplied by the caller of `download` (the
// Python layer runs the handlers of pending signals in it); asked on the downloading thread,
// at most every kInterruptCheckInterval while the download waits or works, never while the
// thread is busy in the libraries. Must not throw.
using InterruptCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{100};

// A download that its interrupt check ended. Not a DownloadError: the download ends at once,
// without the manifest refresh and the second attempt that follow a failure.
struct DownloadInterrupted {};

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

// The failure texts of work refused or ended because downloads were stopped, and of a child
// process that must not use the libraries.
inline constexpr char kStoppedText[] = "the process is exiting";
inline constexpr char kForkRefusedText[] =
    "this process was forked while another thread was inside the HTTP or TLS library";

// One thread's stay inside the libraries for a download: a request from creating its client to
// freeing it, or one file's digest. Busy from the start (see Idle). Starts the libraries on
// first use, and arms the exit handler after them.
class LibraryUse {
 public:
  enum class Stop : uint8_t { kNone, kStopped, kInterrupted };

  LibraryUse() noexcept;
  ~LibraryUse();
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;

  // Null when the work may use the libraries; otherwise why not (downloads were stopped, or
  // this is a child forked while a thread was busy in them).
  const char* refusal() const noexcept { return refusal_; }

  // Whether the work must end now: downloads were stopped, or this thread's interrupt check
  // (asked at most every kInterruptCheckInterval) says so. Also a point where a fork may take
  // place: call it between steps, where the thread holds no lock of the libraries.
  Stop stop_requested();

  // The thread only waits (curl_multi_poll) while an Idle lives; a fork may take place
  // meanwhile. On its end the thread is busy again, once no fork is waiting.
  class Idle {
   public:
    explicit Idle(LibraryUse& use) noexcept;
    ~Idle();
    Idle(const Idle&) = delete;
    Idle& operator=(const Idle&) = delete;

   private:
    LibraryUse& use_;
  };

  // While set, stopping the downloads wakes `multi` from curl_multi_poll. Clear it (null)
  // before the handle is cleaned up.
  void wake_on_stop(CURLM* multi) noexcept;

  // How long the transfer may wait for the network before asking stop_requested() again.
  std::chrono::milliseconds wait_slice() const noexcept;

 private:
  const char* refusal_ = nullptr;
  bool busy_ = false;
  CURLM* multi_ = nullptr;
  LibraryUse* prev_ = nullptr;
  LibraryUse* next_ = nullptr;
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point next_check_{};
  friend struct UseRecord;
};

// Stops every download of the process for good: refuses new ones and wakes the transfers in
// flight. Returns at once.
void stop_downloads() noexcept;

// Stops them and waits, at most `limit`, until no thread is inside the libraries for one.
// True when none is.
bool stop_downloads_and_wait(std::chrono::milliseconds limit) noexcept;

// How long the exit handler waits for the threads to leave the libraries, and a fork for them
// to stop being busy. Library code returns within milliseconds; the limits only keep a thread
// stuck in the operating system from holding the exit or the fork.
inline constexpr std::chrono::milliseconds kExitStopLimit{2000};
inline constexpr std::chrono::milliseconds kForkHoldLimit{1000};

// Whether this thread's interrupt check says stop now (asked every time; for waits outside
// the libraries, e.g. behind another thread's manifest request).
bool interrupt_requested();

// Whether downloads were stopped.
bool downloads_stopped() noexcept;

}  // namespace qor_model_downloader
