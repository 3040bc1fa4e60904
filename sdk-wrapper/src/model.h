#pragma once
// Wrapper over the model entries: an owned model handle and the questions every class built
// from a model asks of it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "include/qor.h"

namespace qor_sdk_wrapper {

struct ModelDestroy {
  void operator()(QorModel* model) const noexcept { qor_model_destroy(model); }
};

// The caller's one reference to a loaded model. Objects created from the model take their own
// reference inside the core, so this handle may go first; the file stays mapped until the
// last holder is gone.
using ModelHandle = std::unique_ptr<QorModel, ModelDestroy>;

// Loads the model file at `path`, a UTF-8 text without NUL characters (the caller makes it
// so). A non-zero result code is thrown as its SdkError; success without a handle is a fault.
ModelHandle load_model(const std::string& path);

// The identifier as the core stores it: null when the core gives none. Not checked for UTF-8.
const char* model_id(const QorModel* model) noexcept;

// The model's native sample rate and its optimal block size at `sample_rate`. The core fails
// these only for null pointers, so a failure is a fault.
uint32_t optimal_sample_rate(const QorModel* model);
size_t optimal_block_size(const QorModel* model, uint32_t sample_rate);

}  // namespace qor_sdk_wrapper
