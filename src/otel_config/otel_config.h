#pragma once
// OtelConfig: the per-object telemetry settings that the processor and detector constructors
// accept, and their conversion into the core's QorOtelConfig record.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "include/qor.h"
#include "src/frame/classes.h"

namespace qor_sdk::otel_config {

struct OtelConfigFields {
  bool enable = false;
  std::optional<std::string> session_id;  // UTF-8; may hold NUL characters
  uint32_t export_interval_ms = 0;
};

call_frame::LazyClass& otel_config_class();

// An `otel_config` argument: an OtelConfig, its values copied (the session id duplicated)
// under a shared borrow, so later changes to the Python object have no effect.
OtelConfigFields otel_config_arg(PyObject* object);

// The core record of a copied configuration, valid while this object lives (the core copies
// what it keeps during the create call). A session id holding a NUL character cannot be passed
// as a C string: the constructor throws SdkError Internal before any core object exists.
class CoreOtelConfig {
 public:
  explicit CoreOtelConfig(OtelConfigFields fields);
  CoreOtelConfig(const CoreOtelConfig&) = delete;
  CoreOtelConfig& operator=(const CoreOtelConfig&) = delete;

  const QorOtelConfig* get() const noexcept { return &record_; }

 private:
  OtelConfigFields fields_;
  QorOtelConfig record_;
};

// The record of an optional `otel_config` argument, as the create calls of processors and
// detectors take it: null without a configuration. Throws as CoreOtelConfig.
class OptionalCoreOtelConfig {
 public:
  explicit OptionalCoreOtelConfig(std::optional<OtelConfigFields> fields) {
    if (fields) record_.emplace(std::move(*fields));
  }
  const QorOtelConfig* get() const noexcept { return record_ ? record_->get() : nullptr; }

 private:
  std::optional<CoreOtelConfig> record_;
};

// An optional `otel_config` argument (null when omitted or None), copied as otel_config_arg.
std::optional<OtelConfigFields> optional_otel_config_arg(PyObject* object);

// The representation's quoted, escaped form of a session id: double quotes around it;
// backslash escapes for '"', '\\', tab, carriage return, line feed and NUL; every other
// character the interpreter does not count as printable as \u{hex}.
std::string quoted(const std::string& utf8);

}  // namespace qor_sdk::otel_config
