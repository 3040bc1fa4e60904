#pragma once
// ProcessorConfig: the audio configuration (sample rate, block size, variable-block flag)
// that the processing classes take. A plain mutable value; no range checks (the core makes
// them when the values are used).

#include <Python.h>

#include <cstdint>
#include <optional>

#include "src/frame/classes.h"

namespace qor_sdk::processor {

struct ProcessorConfigFields {
  uint32_t sample_rate = 0;
  uint64_t block_size = 0;
  bool variable_block_size = false;
};

frame::LazyClass& processor_config_class();

// A `config` argument: a ProcessorConfig, its values copied under a shared borrow. Raises the
// call frame's argument error for anything else.
ProcessorConfigFields processor_config_arg(PyObject* object);

// An optional `config` argument (null when omitted or None), copied as processor_config_arg.
std::optional<ProcessorConfigFields> optional_processor_config_arg(PyObject* object);

}  // namespace qor_sdk::processor
