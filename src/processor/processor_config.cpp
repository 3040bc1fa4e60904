// ProcessorConfig: constructor, three read-write properties, ProcessorConfig.optimal and the
// representation.

#include "src/processor/processor_config.h"

#include <string>

#include "sdk-wrapper/src/model.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"
#include "src/model/model.h"

namespace qor_sdk::processor {

namespace {

namespace stubs = call_frame::stubs;
using call_frame::Ref;
using Config = call_frame::Instance<ProcessorConfigFields>;

// Both the property slots and repr go through here to reach the C++ side of a ProcessorConfig.
// They then take a borrow on the result before touching its fields.
Config* config(PyObject* object) { return call_frame::instance<ProcessorConfigFields>(object); }

// Extracts (sample_rate, block_size, variable_block_size) in that order; the flag is false
// when omitted.
bool flag_or_false(PyObject* value) {
  // A null value means the caller left the flag out, so no conversion runs and the result is
  // false. Otherwise the conversion runs under the parameter's name, as for the other arguments.
  return value == nullptr ? false : call_frame::convert("variable_block_size", [&] {
    return call_frame::to_bool(value);
  });
}

constexpr const char kClassBody[] =
    "Audio configuration passed to Processor.initialize(), Vad.initialize(),\n"
    "and Collector.initialize().\n"
    "\n"
    "Use ProcessorConfig.optimal() as a starting point, then adjust fields\n"
    "to match your audio stream.";

constexpr const char kOptimalDoc[] =
    "Returns a ProcessorConfig pre-filled with the model's optimal settings.\n"
    "\n"
    "Gives the optimal defaults for the model while letting you override single values.\n"
    "\n"
    "Args:\n"
    "    model: The Model instance to get optimal config for\n"
    "    sample_rate: Custom sample rate in Hz. If None, uses the model's optimal sample rate\n"
    "        (default: None)\n"
    "    block_size: Custom number of samples per processing call. If None, uses the optimal\n"
    "        block size for the sample rate; a non-optimal block size increases latency\n"
    "        (default: None)\n"
    "    variable_block_size: Allow calls shorter than block_size (default: False)\n"
    "\n"
    "Returns:\n"
    "    ProcessorConfig with optimal settings for the given model.\n"
    "\n"
    "Example:\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> config = ProcessorConfig.optimal(model, sample_rate=44100)\n"
    "    >>> config = ProcessorConfig.optimal(model, sample_rate=48000, block_size=512)";

// The order matters: config_new reads the matched values by position, so values[0], values[1] and
// values[2] are these three rows. A row moved or inserted here needs the same change there.
constexpr stubs::Param kNewParams[] = {
    {"sample_rate", stubs::kInt},
    {"block_size", stubs::kInt},
    {"variable_block_size", stubs::kBool, &stubs::kDefaultFalse},
};
// The doc pointer is null because the constructor's text is carried by the class: kClassDoc below
// is built from this record and kClassBody.
constexpr stubs::Method kNew{"__new__", kNewParams, kConfigType, nullptr,
                             stubs::MethodKind::kConstructor};
constexpr call_frame::Signature kNewArgs = call_frame::signature_of<kNew>("ProcessorConfig");

// Conversions run in parameter order, so when both sample_rate and block_size are bad, the
// sample_rate error is the one raised. The object is made only after all three have succeeded, so
// a failed call leaves no half-filled config behind.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_frame::call([&] {
    const auto values = kNewArgs.match(args, kwargs);
    ProcessorConfigFields fields;
    fields.sample_rate =
        call_frame::convert("sample_rate", [&] { return call_frame::to_u32(values[0]); });
    fields.block_size =
        call_frame::convert("block_size", [&] { return call_frame::to_u64(values[1]); });
    fields.variable_block_size = flag_or_false(values[2]);
    return call_frame::new_instance(type, std::move(fields));
  });
}

// As with the constructor, optimal reads these rows by position: model is 0, sample_rate 1,
// block_size 2 and variable_block_size 3.
constexpr stubs::Param kOptimalParams[] = {
    {"model", stubs::own("Model")},
    {"sample_rate", stubs::kOptionalInt, &stubs::kDefaultNone},
    {"block_size", stubs::kOptionalInt, &stubs::kDefaultNone},
    {"variable_block_size", stubs::kBool, &stubs::kDefaultFalse},
};
constexpr stubs::Method kOptimal{"optimal", kOptimalParams, kConfigType, kOptimalDoc,
                                 stubs::MethodKind::kStatic};
constexpr call_frame::Signature kOptimalArgs =
    call_frame::signature_of<kOptimal>("ProcessorConfig");

// Fills a config from the caller's values and asks the model only for what was left out. The
// method is static, so the first parameter carries no instance and is ignored, and the class has
// to come from processor_config_class().
PyObject* optimal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    const auto values = kOptimalArgs.match(args, nargs, kwnames);
    // Kept as a local for the whole call because its handle may be needed twice further down, once
    // for the rate and once for the block size.
    model::ModelArg model =
        call_frame::convert("model", [&] { return model::ModelArg(values[0]); });
    ProcessorConfigFields fields;
    // Whether a value was given is remembered in a flag rather than read from the field, since the
    // field's default of 0 is also a number that a caller could pass.
    bool rate_given = values[1] != nullptr;
    if (rate_given) {
      fields.sample_rate =
          call_frame::convert("sample_rate", [&] { return call_frame::to_u32(values[1]); });
    }
    bool block_given = values[2] != nullptr;
    if (block_given) {
      fields.block_size =
          call_frame::convert("block_size", [&] { return call_frame::to_u64(values[2]); });
    }
    // The last conversion comes before the first model query, so a bad argument is reported
    // without asking the core for anything.
    fields.variable_block_size = flag_or_false(values[3]);
    // The rate must be settled before the block size, which is computed for that rate. With
    // sample_rate=44100 and no block size, this line is skipped and the next query uses 44100.
    // With block_size=512 alone, the model supplies the rate and 512 stays. With both given,
    // neither query runs.
    if (!rate_given) fields.sample_rate = qor_sdk_wrapper::optimal_sample_rate(model.handle());
    if (!block_given) {
      fields.block_size = qor_sdk_wrapper::optimal_block_size(model.handle(), fields.sample_rate);
    }
    return call_frame::new_instance(processor_config_class().get(), std::move(fields));
  });
}

// All three fields are read under one shared borrow, so the text shows a single state of the
// object. The flag is spelled in lower case, for example ProcessorConfig(sample_rate=48000,
// block_size=480, variable_block_size=false).
PyObject* repr(PyObject* self) {
  return call_frame::call([self] {
    Config* c = config(self);
    call_frame::SharedBorrow borrow(c->borrow);
    std::string text =
        "ProcessorConfig(sample_rate=" + std::to_string(c->fields.sample_rate) +
        ", block_size=" + std::to_string(c->fields.block_size) +
        ", variable_block_size=" + (c->fields.variable_block_size ? "true" : "false") + ")";
    return call_frame::from_text(text);
  });
}

// Getters read under a shared borrow; setters convert first (the note names the property),
// then store under the exclusive borrow.
template <auto Member, class Read>
PyObject* get_field(PyObject* self, Read&& to_python) {
  return call_frame::call([&] {
    Config* c = config(self);
    call_frame::SharedBorrow borrow(c->borrow);
    return to_python(c->fields.*Member);
  });
}

// Returns through call_setter, which sees the raw value first; Python passes null there when the
// attribute is being deleted.
template <auto Member, class Convert>
int set_field(PyObject* self, PyObject* value, const char* name, Convert&& from_python) {
  return call_frame::call_setter(value, [&](PyObject* new_value) {
    // Converting before the borrow is taken means that the conversion runs with no exclusive hold
    // on the object, and that a failed conversion leaves the old value in place.
    auto converted = call_frame::convert(name, [&] { return from_python(new_value); });
    Config* c = config(self);
    call_frame::ExclusiveBorrow borrow(c->borrow);
    c->fields.*Member = converted;
  });
}

PyObject* get_sample_rate(PyObject* self, void*) {
  return get_field<&ProcessorConfigFields::sample_rate>(self, call_frame::from_u32);
}
int set_sample_rate(PyObject* self, PyObject* value, void*) {
  return set_field<&ProcessorConfigFields::sample_rate>(self, value, "sample_rate",
                                                        call_frame::to_u32);
}
PyObject* get_block_size(PyObject* self, void*) {
  // The field is 64 bits wide, so it goes through the unsigned long long constructor and large
  // values are not cut. That constructor returns null with a Python error set when it fails, which
  // is why its result passes through checked.
  return get_field<&ProcessorConfigFields::block_size>(
      self, [](uint64_t v) { return call_frame::checked(PyLong_FromUnsignedLongLong(v)); });
}
int set_block_size(PyObject* self, PyObject* value, void*) {
  return set_field<&ProcessorConfigFields::block_size>(self, value, "block_size",
                                                       call_frame::to_u64);
}
PyObject* get_variable_block_size(PyObject* self, void*) {
  return get_field<&ProcessorConfigFields::variable_block_size>(self, call_frame::from_bool);
}
int set_variable_block_size(PyObject* self, PyObject* value, void*) {
  return set_field<&ProcessorConfigFields::variable_block_size>(self, value, "variable_block_size",
                                                                call_frame::to_bool);
}

// The type object keeps pointing into this table and the property table rather than copying them,
// so both need static storage. The all-null row marks the end.
PyMethodDef kMethods[] = {
    call_frame::method_row<kOptimal>(optimal),
    {nullptr, nullptr, 0, nullptr},
};

// The range is information for the user only: the setter converts and stores without comparing
// against it.
constexpr const char kSampleRateDoc[] = "Sample rate in Hz (8000 - 192000)";
constexpr const char kBlockSizeDoc[] =
    "Number of samples provided to each processing call.\n"
    "Note that using a non-optimal block size increases latency.";
constexpr const char kVariableBlockSizeDoc[] =
    "Allows calls shorter than block_size at the cost of added latency.";

PyGetSetDef kProperties[] = {
    {"sample_rate", get_sample_rate, set_sample_rate, kSampleRateDoc, nullptr},
    {"block_size", get_block_size, set_block_size, kBlockSizeDoc, nullptr},
    {"variable_block_size", get_variable_block_size, set_variable_block_size, kVariableBlockSizeDoc,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kClassDoc = stubs::class_doc<kNew, kClassBody>();

// Type-stub records.
constexpr stubs::Member kPropertyStubs[] = {
    {"sample_rate", stubs::kInt, kSampleRateDoc},
    {"block_size", stubs::kInt, kBlockSizeDoc},
    {"variable_block_size", stubs::kBool, kVariableBlockSizeDoc},
};
// kOptimal and kNew are the same records that the argument signatures are built from, so a changed
// parameter shows up in both the parsing and the stub.
constexpr stubs::Method kMethodStubs[] = {
    kOptimal,
    kNew,
    {"__repr__", {}, stubs::kStr, nullptr},
};
stubs::Class class_stub{"ProcessorConfig", kClassDoc, kPropertyStubs, kPropertyStubs, {}};
stubs::MethodBlock methods_stub{"ProcessorConfig", kMethodStubs};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<ProcessorConfigFields>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProperties},
    {0, nullptr},
};

// The instance size covers the whole Config, borrow state and fields included. Without the
// base-type flag Python code cannot subclass ProcessorConfig, and the immutable flag stops it from
// replacing attributes on the class.
PyType_Spec kSpec = {"qor_sdk.ProcessorConfig", static_cast<int>(sizeof(Config)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

// The static local is built on the first call and every later call returns the same object, so
// type checks and new instances agree on one class.
call_frame::LazyClass& processor_config_class() {
  static call_frame::LazyClass cls{"ProcessorConfig", &kSpec};
  return cls;
}

// The return value is copied out before the local borrow ends. The caller therefore holds a
// snapshot, and later property writes on the Python object do not reach it.
ProcessorConfigFields processor_config_arg(PyObject* object) {
  call_frame::Borrowed<ProcessorConfigFields> config(object, processor_config_class());
  return *config;
}

// Only null gives an empty result; any other object must pass the same check as a required config.
std::optional<ProcessorConfigFields> optional_processor_config_arg(PyObject* object) {
  if (object == nullptr) return std::nullopt;
  return processor_config_arg(object);
}

}  // namespace qor_sdk::processor
