#pragma once
// Translation of internal failures into the result codes of include/qor.h.

#include "core/qor-processor/src/processor_error.h"
#include "include/qor.h"

namespace qor_entry {

// Success gives 0; a failure gives the code of its kind.
QorErrorCode processor_error_code(qor_processor::ProcessorResult result) noexcept;

}  // namespace qor_entry
