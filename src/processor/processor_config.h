#pragma once
// ProcessorConfig: the audio configuration (sample rate, block size, variable-block flag)
// that the processing classes take. A plain mutable value; no range checks (the core makes
// them when the values are used).

#include <Python.h>

#include <cstdint>
#include <optional>

#include "src/frame/classes.h"
#include "src/frame/stubs.h"

namespace qor_sdk::processor {

struct ProcessorConfigFields {
  uint32_t sample_rate = 0;
  uint64_t block_size = 0;
  bool variable_block_size = false;
};

call_frame::LazyClass& processor_config_class();

// A `config` argument: a ProcessorConfig, its values copied under a shared borrow. Raises the
// call frame's argument error for anything else.
ProcessorConfigFields processor_config_arg(PyObject* object);

// An optional `config` argument (null when omitted or None), copied as processor_config_arg.
std::optional<ProcessorConfigFields> optional_processor_config_arg(PyObject* object);

// Type-stub records shared by the processing classes: the parameters of the constructors of
// Processor, ProcessorAsync, Vad and VadAsync (model, config=None, otel_config=None), and the
// one `config` parameter of their initialisation methods.
inline constexpr call_frame::stubs::Type kConfigType = call_frame::stubs::own("ProcessorConfig");
inline constexpr call_frame::stubs::Type kOptionalConfigType =
    call_frame::stubs::optional(kConfigType);
inline constexpr call_frame::stubs::Type kOtelConfigType = call_frame::stubs::own("OtelConfig");
inline constexpr call_frame::stubs::Type kOptionalOtelConfigType =
    call_frame::stubs::optional(kOtelConfigType);
inline constexpr call_frame::stubs::Param kProcessingConstructorStub[] = {
    {"model", call_frame::stubs::own("Model")},
    {"config", kOptionalConfigType, &call_frame::stubs::kDefaultNone},
    {"otel_config", kOptionalOtelConfigType, &call_frame::stubs::kDefaultNone},
};
inline constexpr call_frame::stubs::Param kConfigParamStub[] = {{"config", kConfigType}};
// The one parameter of every method that takes a block of samples.
inline constexpr call_frame::stubs::Param kAudioParamStub[] = {
    {"audio", call_frame::stubs::kAudio}};

}  // namespace qor_sdk::processor
