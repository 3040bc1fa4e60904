/*
 * Declares the two entry points that fetch a model file and describes each in a compile-time
 * record holding its name, parameters, result type, docstring and static binding. The Model class
 * pairs each record with its function to build a method row, and lists the same records as type
 * stubs, so a change to a record reaches both. The two records share one parameter table and
 * differ in their result: the blocking form gives a string, the asynchronous one a future of a
 * string.
 */
#pragma once
// Model.download and Model.download_async: the downloader behind the Model class.

#include <Python.h>

#include "src/frame/stubs.h"

namespace qor_sdk::model {

// The two static methods of Model (METH_FASTCALL | METH_KEYWORDS | METH_STATIC) and their
// records.
PyObject* download(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Both functions use the fastcall layout: positional values come first in args, keyword values
// follow them, and kwnames holds the keyword names or is null. For download("velm-s-16khz",
// download_dir="/tmp/models"), nargs is 1, args[1] is the directory and kwnames is
// ("download_dir",). As static methods they receive null in place of self.
PyObject* download_async(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline constexpr char kDownloadDoc[] =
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

// This text is separate from kDownloadDoc, so a change in the shared behaviour has to be written
// in both. The path described under Returns is what awaiting the result gives, as the examples
// show.
inline constexpr char kDownloadAsyncDoc[] =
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
    "Available models can be browsed at "
    "[artifacts.kestrova.com](https://artifacts.kestrova.com/).\n"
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
    "    >>> path = await Model.download_async(\"velm-s-16khz\", Path(tempfile.gettempdir()) / "
    "\"models\")\n"
    "    >>>\n"
    "    >>> model = Model.from_file(path)";

// The order here is the positional order of the Python call. Neither entry names a default value,
// so both arguments are required.
inline constexpr call_frame::stubs::Param kDownloadParams[] = {
    {"model_id", call_frame::stubs::kStr}, {"download_dir", call_frame::stubs::kPath}};
inline constexpr call_frame::stubs::Method kDownload{"download", kDownloadParams,
                                                     call_frame::stubs::kStr, kDownloadDoc,
                                                     call_frame::stubs::MethodKind::kStatic};
// Reusing kDownloadParams keeps the two signatures identical, so a caller can switch between the
// forms by adding or removing await.
inline constexpr call_frame::stubs::Method kDownloadAsync{
    "download_async", kDownloadParams, call_frame::stubs::kFutureStr, kDownloadAsyncDoc,
    call_frame::stubs::MethodKind::kStatic};

}  // namespace qor_sdk::model
