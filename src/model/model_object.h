#pragma once
// The first steps of every constructor of an object made from a model (processors and
// detectors, synchronous or asynchronous), whose parameters are (model, config=None,
// otel_config=None): the arguments in order, the host binding's id, then the wrapper's
// constructor under a shared borrow of the Model with the telemetry record of the copied
// OtelConfig. Initialising with the config is left to the caller.

#include <Python.h>

#include <array>
#include <optional>
#include <utility>

#include "sdk-wrapper/src/global.h"
#include "src/frame/convert.h"
#include "src/model/model.h"
#include "src/otel_config/otel_config.h"
#include "src/processor/processor_config.h"

namespace qor_sdk::model {

template <class Object>
struct ModelObject {
  Object object;
  std::optional<processor::ProcessorConfigFields> config;  // to initialise with, when given
};

// `values` holds the matched model, config and otel_config (null when omitted or None).
// `create(const QorModel*, const QorOtelConfig*)` is the wrapper's constructor. Argument errors
// come first and leave nothing behind; a session id with a NUL character throws SdkError
// Internal before any core object exists.
template <class Create>
auto create_model_object(const std::array<PyObject*, 3>& values, Create create)
    -> ModelObject<decltype(create(nullptr, nullptr))> {
  std::optional<ModelArg> model;
  call_frame::convert("model", [&] { model.emplace(values[0]); });
  auto config = call_frame::convert(
      "config", [&] { return processor::optional_processor_config_arg(values[1]); });
  auto otel = call_frame::convert("otel_config",
                                  [&] { return otel_config::optional_otel_config_arg(values[2]); });
  // The Python binding's id; the core keeps the first one it accepts.
  qor_sdk_wrapper::set_sdk_id(3);
  const otel_config::OptionalCoreOtelConfig record(std::move(otel));
  return {create(model->handle(), record.get()), std::move(config)};
}

}  // namespace qor_sdk::model
