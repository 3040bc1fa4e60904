#pragma once
// Collector: buffers audio on the audio thread for its Analyzer. Made only by analyzer_pair.

#include <Python.h>

#include "sdk-wrapper/src/analyzer.h"
#include "src/frame/classes.h"
#include "src/frame/ref.h"

namespace qor_sdk::analyzer {

struct CollectorFields {
  qor_sdk_wrapper::CollectorHandle handle;  // never null in a live object
  bool initialized = false;                 // set by the first successful initialize
};

call_frame::LazyClass& collector_class();

// A new Collector owning `handle` (released with the handle if the object cannot be made).
call_frame::Ref new_collector(qor_sdk_wrapper::CollectorHandle handle);

}  // namespace qor_sdk::analyzer
