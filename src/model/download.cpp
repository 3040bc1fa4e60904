// Model.download and Model.download_async. Neither holds the interpreter lock while the
// downloader works: the synchronous method releases it around the call, the asynchronous one
// is an awaitable call (src/lib/awaitable.h) whose task runs the downloader as a blocking task
// of the module's runtime.
//
// Signals during Model.download: on the main thread the downloader is given an interrupt check
// that runs the pending signal handlers (src/frame/signals.h); an exception one raises
// (KeyboardInterrupt for Ctrl-C) ends the download at once and is raised by the call.

#include "src/model/download.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "model-downloader/src/download.h"
#include "model-downloader/src/http_client.h"
#include "sdk-wrapper/src/error.h"
#include "src/error/exceptions.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/signals.h"
#include "src/lib/awaitable.h"

namespace qor_sdk::model {

namespace {

using call_frame::Ref;

// The stored file's path as text; bytes that are not UTF-8 become U+FFFD.
Ref path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  return call_frame::checked(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

struct DownloadArgs {
  std::string model_id;
  std::string download_dir;
  std::string proxy;
};

DownloadArgs download_args(const call_frame::Signature<2>& signature, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  const auto values = signature.match(args, nargs, kwnames);
  DownloadArgs copied;
  copied.model_id = call_frame::convert("model_id", [&] { return call_frame::to_text(values[0]); });
  copied.download_dir = call_frame::convert("download_dir", [&] {
    std::string path = call_frame::to_path(values[1]);
    // The file-system calls would see the text end at the NUL, and work on another directory.
    if (path.find('\0') != std::string::npos) {
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      call_frame::throw_python_error();
    }
    return path;
  });
  // Read here, on the caller's thread: download_async's transfer runs on a runtime thread,
  // which must not read the environment while the caller's threads may change it.
  copied.proxy = qor_model_downloader::proxy_from_environment();
  return copied;
}

constexpr call_frame::Signature kDownloadArgs = call_frame::signature_of<kDownload>("Model");
constexpr call_frame::Signature kDownloadAsyncArgs =
    call_frame::signature_of<kDownloadAsync>("Model");

using DownloadJoin = qor_sdk_wrapper::BlockingJoin<qor_model_downloader::DownloadResult>;

// Set when the task of a download_async call ends before its transfer: the transfer's
// interrupt check then stops it, as Ctrl-C stops Model.download (no partial file is left, and
// the manifest request it may hold is given up for the next download).
class AbandonedFlag {
 public:
  AbandonedFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  ~AbandonedFlag() { flag_->store(true, std::memory_order_release); }
  AbandonedFlag(const AbandonedFlag&) = delete;
  AbandonedFlag& operator=(const AbandonedFlag&) = delete;
  qor_model_downloader::InterruptCheck check() const {
    return [flag = flag_] { return flag->load(std::memory_order_acquire); };
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The task of one download_async call, on a runtime worker: the download itself runs as a
// blocking task (network and file I/O). Cancelling the call's awaitable ends this task at its
// await, and with it the transfer.
asio::awaitable<DownloadJoin> download_task(qor_sdk_wrapper::AsyncRuntime& runtime,
                                            DownloadArgs a) {
  AbandonedFlag abandoned;
  auto fetch = [a = std::move(a), stop = abandoned.check()] {
    return qor_model_downloader::download(a.model_id, a.download_dir, a.proxy, stop);
  };
  // A named awaitable: GCC 12 destroys some non-trivial temporaries of a co_await twice.
  auto joined = qor_sdk_wrapper::join_blocking(runtime, std::move(fetch));
  co_return co_await std::move(joined);
}

// The outcome as the future receives it, built with the interpreter lock held.
Ref download_outcome(DownloadJoin joined) {
  if (auto* failure = std::get_if<1>(&joined)) {
    std::string message = "Task error: ";
    message += *failure;
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    call_frame::throw_python_error();
  }
  const qor_model_downloader::DownloadResult& result = std::get<0>(joined);
  // Stopped by the process's exit: the awaitable is never completed then, but the outcome has
  // a value all the same.
  if (result.interrupted()) {
    PyErr_SetString(PyExc_RuntimeError, "Task error: the download was stopped");
    call_frame::throw_python_error();
  }
  if (!result.ok()) throw qor_sdk_wrapper::SdkError::model_download(result.error());
  return path_text(result.path());
}

}  // namespace

PyObject* download(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    DownloadArgs a = download_args(kDownloadArgs, args, nargs, kwnames);
    call_frame::SignalCheck signals;
    qor_model_downloader::InterruptCheck interrupted;
    if (signals.answers()) interrupted = [&signals] { return signals.caught(); };
    // Other Python threads run while the transfer takes its time.
    const qor_model_downloader::DownloadResult result = call_frame::without_lock([&] {
      return qor_model_downloader::download(a.model_id, a.download_dir, a.proxy, interrupted);
    });
    // A download ends as interrupted only when a handler raised: that exception ends the call.
    signals.raise_if_caught();
    if (result.ok()) return path_text(result.path());
    // A signal that came as the download failed ends the call too, rather than interrupting
    // the caller's handling of the failure.
    signals.answer_pending();
    throw qor_sdk_wrapper::SdkError::model_download(result.error());
  });
}

PyObject* download_async(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&]() -> Ref {
    DownloadArgs a = download_args(kDownloadAsyncArgs, args, nargs, kwnames);
    qor_sdk_wrapper::AsyncRuntime& runtime = runtime_for_call();
    return spawn_awaitable(download_task(runtime, std::move(a)), download_outcome);
  });
}

}  // namespace qor_sdk::model
