#pragma once
// The steps every wrapper constructor of a core object made from a model shares (processors
// and voice-activity detectors): the wrapper's binding id, the create call with its optional
// telemetry record, the mapping of its result code and the check of the written handle.

#include "include/qor.h"
#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/global.h"

namespace qor_sdk_wrapper {

// A create entry of the core over a model: out-parameter, model, telemetry record or null.
template <class T>
using ModelObjectCreate = QorErrorCode (*)(T** out, const QorModel* model,
                                           const QorOtelConfig* otel) noexcept;

// Calls `create` and returns the handle it wrote; the caller owns it. A non-zero result code
// is thrown as its SdkError (105, a model of a kind the object does not take:
// ModelTypeUnsupported); success without a handle is the fault "C library returned success
// but null pointer".
template <class T>
T* create_model_object(ModelObjectCreate<T> create, const QorModel* model,
                       const QorOtelConfig* otel) {
  // The wrapper's own binding id; without effect once the host binding has declared its own.
  set_sdk_id(2);
  T* handle = nullptr;
  if (auto error = check(create(&handle, model, otel))) throw *error;
  return expect_handle(handle);
}

}  // namespace qor_sdk_wrapper
