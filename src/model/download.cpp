// Model.download and Model.download_async. Neither holds the interpreter lock while the
// downloader works: the synchronous method releases it around the call, the asynchronous one
// runs the downloader as a blocking task of the module's runtime and completes its asyncio
// future on the loop it was called from.

#include "src/model/download.h"

#include <exception>
#include <filesystem>
#include <string>

#include "model-downloader/src/download.h"
#include "sdk-wrapper/src/error.h"
#include "src/error/exceptions.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/lib/runtime.h"

namespace qor_sdk::model {

namespace {

using frame::Ref;

// The stored file's path as text; bytes that are not UTF-8 become U+FFFD.
Ref path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  return frame::checked(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

struct DownloadArgs {
  std::string model_id;
  std::string download_dir;
};

DownloadArgs download_args(const frame::Signature& signature, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* values[2];
  signature.match(args, nargs, kwnames, values);
  DownloadArgs copied;
  copied.model_id = frame::convert("model_id", [&] { return frame::to_text(values[0]); });
  copied.download_dir = frame::convert("download_dir", [&] { return frame::to_path(values[1]); });
  return copied;
}

constexpr frame::Param kDownloadParams[] = {{"model_id"}, {"download_dir"}};
constexpr frame::Signature kDownload{"Model.download()", kDownloadParams};
constexpr frame::Signature kDownloadAsync{"Model.download_async()", kDownloadParams};

// complete_future(future, setter, value), run on the event loop's thread: sets the result
// unless the future was cancelled meanwhile.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "complete_future() takes exactly 3 arguments");
    return nullptr;
  }
  Ref cancelled(frame::checked(PyObject_CallMethod(args[0], "cancelled", nullptr)));
  int is_cancelled = PyObject_IsTrue(cancelled.get());
  if (is_cancelled < 0) return nullptr;
  if (is_cancelled) Py_RETURN_NONE;
  return PyObject_CallOneArg(args[1], args[2]);
}

PyMethodDef kCompleteFuture = {"complete_future",
                               frame::fastcall(complete_future),
                               METH_FASTCALL, nullptr};

// On a blocking thread of the runtime: hands the outcome to the loop that awaits it. A failure
// here (a closed loop) is printed and dropped; the future then stays pending.
void complete(Ref& loop, Ref& future, const qor_model_downloader::DownloadResult* result,
              const std::string& task_error) {
  frame::AcquireLock lock;
  try {
    Ref cancelled = frame::checked(PyObject_CallMethod(future.get(), "cancelled", nullptr));
    int is_cancelled = PyObject_IsTrue(cancelled.get());
    if (is_cancelled < 0) frame::throw_python_error();
    if (!is_cancelled) {
      Ref value;
      const char* setter_name = "set_exception";
      if (result == nullptr) {
        Ref text = frame::from_text("Task error: " + task_error);
        value = frame::checked(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
      } else if (result->ok()) {
        value = path_text(result->path());
        setter_name = "set_result";
      } else {
        value = error::make_exception(qor_sdk_wrapper::SdkError::model_download(result->error()));
      }
      Ref setter = frame::checked(PyObject_GetAttrString(future.get(), setter_name));
      Ref completer = frame::checked(PyCFunction_New(&kCompleteFuture, nullptr));
      Ref call_soon = frame::checked(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
      Ref positional = frame::checked(
          PyTuple_Pack(4, completer.get(), future.get(), setter.get(), value.get()));
      Ref keywords = frame::checked(Py_BuildValue("{s:O}", "context", Py_None));
      frame::checked(PyObject_Call(call_soon.get(), positional.get(), keywords.get()));
    }
  } catch (const frame::PythonError&) {
    PyErr_PrintEx(0);
  } catch (...) {
    PyErr_Clear();
  }
  // Released here, with the lock held, rather than deferred.
  future.reset();
  loop.reset();
}

}  // namespace

PyObject* download(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame::call([&] {
    DownloadArgs a = download_args(kDownload, args, nargs, kwnames);
    qor_model_downloader::DownloadResult result;
    {
      // Other Python threads run while the transfer takes its time.
      frame::AllowThreads unlocked;
      result = qor_model_downloader::download(a.model_id, a.download_dir);
    }
    if (!result.ok()) throw qor_sdk_wrapper::SdkError::model_download(result.error());
    return path_text(result.path());
  });
}

PyObject* download_async(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return frame::call([&]() -> Ref {
    DownloadArgs a = download_args(kDownloadAsync, args, nargs, kwnames);
    Ref asyncio = frame::checked(PyImport_ImportModule("asyncio"));
    // Raises RuntimeError when no loop is running; nothing is scheduled then.
    Ref loop = frame::checked(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    Ref future = frame::checked(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    qor_sdk_wrapper::AsyncRuntime* runtime = current_runtime();
    if (runtime == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "The async runtime has been shut down");
      frame::throw_python_error();
    }
    // Cancelling the future does not stop the download: it runs to its end and its result is
    // dropped by the completion.
    bool spawned = runtime->spawn_blocking(
        [loop = std::move(loop), future = Ref::borrow(future.get()), a = std::move(a)]() mutable {
          qor_model_downloader::DownloadResult result;
          std::string task_error;
          bool finished = false;
          try {
            result = qor_model_downloader::download(a.model_id, a.download_dir);
            finished = true;
          } catch (const std::exception& e) {
            task_error = e.what();
          } catch (...) {
            task_error = "unknown error";
          }
          complete(loop, future, finished ? &result : nullptr, task_error);
        });
    if (!spawned) {
      PyErr_SetString(PyExc_RuntimeError, "The async runtime could not start the download");
      frame::throw_python_error();
    }
    return future;
  });
}

extern const char kDownloadDoc[] =
    "download(model_id, download_dir)\n--\n\n"
    "Downloads a model file from the Kestrova artifact CDN.\n"
    "\n"
    "This method fetches the model manifest, verifies that the requested model exists in a\n"
    "version compatible with this library, and downloads the model file to the given\n"
    "directory. If the model file already exists, it is not downloaded again; if its\n"
    "checksum does not match, the model is downloaded again and the existing file is\n"
    "replaced.\n"
    "\n"
    "Note:\n"
    "    This is a blocking operation that performs network I/O.\n"
    "\n"
    "Args:\n"
    "    model_id: The model identifier (e.g., `\"zarna-l-48khz\"`).\n"
    "    download_dir: Directory where the model file will be stored.\n"
    "\n"
    "Returns:\n"
    "    The full path to the model file.\n"
    "\n"
    "Raises:\n"
    "    ModelDownloadError: If the operation fails.\n"
    "\n"
    "Example:\n"
    "    >>> import tempfile\n"
    "    >>> from pathlib import Path\n"
    "    >>> path = Model.download(\"velm-s-16khz\", tempfile.gettempdir())\n"
    "    >>> path = Model.download(\"velm-s-16khz\", Path(tempfile.gettempdir()))\n"
    "    >>> model = Model.from_file(path)";

extern const char kDownloadAsyncDoc[] =
    "download_async(model_id, download_dir)\n--\n\n"
    "Downloads a model file asynchronously from the kestrova artifact CDN.\n"
    "\n"
    "The network I/O runs on a background blocking task and does not block the caller's\n"
    "event loop.\n"
    "\n"
    "This method fetches the model manifest, verifies that the requested model\n"
    "exists in a version compatible with this library, and downloads the model\n"
    "file to the specified directory. If the model file already exists, it will not\n"
    "be re-downloaded. If the existing file's checksum does not match, the model will\n"
    "be downloaded and the existing file will be replaced.\n"
    "\n"
    "Available models can be browsed at [artifacts.kestrova.com](https://artifacts.kestrova.com/).\n"
    "\n"
    "Args:\n"
    "    model_id: The model identifier (e.g., `\"zarna-l-48khz\"`).\n"
    "    download_dir: Directory where the model file will be stored.\n"
    "\n"
    "Returns:\n"
    "    The full path to the model file.\n"
    "\n"
    "Raises:\n"
    "    ModelDownloadError: If the download fails.\n"
    "\n"
    "Example:\n"
    "    >>> # Model identifiers are listed at https://artifacts.kestrova.com/\n"
    "    >>> path = await Model.download_async(\"velm-s-16khz\", \"/tmp/models\")\n"
    "    >>>\n"
    "    >>> # Or using pathlib.Path\n"
    "    >>> path = await Model.download_async(\"velm-s-16khz\", Path(tempfile.gettempdir()) / \"models\")\n"
    "    >>>\n"
    "    >>> model = Model.from_file(path)";

}  // namespace qor_sdk::model
