/*
 * Puts the classes of the model, processor, voice activity and analyzer code, and the exceptions,
 * into one ordered list for registration.
 */
#include "src/lib/classes.h"

#include "src/analyzer/analysis_result.h"
#include "src/analyzer/analyzer.h"
#include "src/analyzer/collector.h"
#include "src/energy_vad/energy_vad_context.h"
#include "src/error/exceptions.h"
#include "src/file_analyzer/file_analyzer.h"
#include "src/model/model.h"
#include "src/otel_config/otel_config.h"
#include "src/processor/processor.h"
#include "src/processor/processor_config.h"
#include "src/processor/processor_context.h"
#include "src/processor/processor_parameter.h"
#include "src/processor_async/processor_async.h"
#include "src/vad/vad.h"
#include "src/vad/vad_context.h"
#include "src/vad/vad_parameter.h"
#include "src/vad_async/vad_async.h"

namespace qor_sdk {

// The accessors return references, so the vector holds plain pointers and owns none of the class
// objects. Each call builds a new vector from the same accessors.
std::vector<call_frame::LazyClass*> module_classes() {
  // Each ordinary class is listed here at its place in the order above.
  std::vector<call_frame::LazyClass*> classes = {
      &model::model_class(),
      &otel_config::otel_config_class(),
      &processor::processor_context_class(),
      &processor::processor_config_class(),
      &processor::processor_parameter_class(),
      &processor::processor_class(),
      &processor_async::processor_async_class(),
      &energy_vad::energy_vad_context_class(),
      &vad::vad_parameter_class(),
      &vad::vad_context_class(),
      &vad::vad_class(),
      &vad_async::vad_async_class(),
      &analyzer::analysis_result_class(),
      &analyzer::collector_class(),
      &analyzer::analyzer_class(),
      &file_analyzer::file_analyzer_class(),
  };
  // Exceptions are appended in the order exception_classes() gives. The sixteen ordinary classes
  // take indexes 0 to 15, so the first exception lands at index 16. An ordinary class added to the
  // list above moves them all by one.
  for (call_frame::LazyClass* cls : error::exception_classes()) classes.push_back(cls);
  return classes;
}

}  // namespace qor_sdk
