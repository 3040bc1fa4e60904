// OtelConfig: constructor, three read-write properties and the representation.

#include "src/otel_config/otel_config.h"

#include <cstdio>

#include "sdk-wrapper/src/error.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"

namespace qor_sdk::otel_config {

namespace {

namespace stubs = call_frame::stubs;
using call_frame::Ref;
using Config = call_frame::Instance<OtelConfigFields>;

// A plain cast with no type check: callers must pass an object of this class. The slots and
// properties below meet that, because the interpreter calls them with an instance of the type.
Config* config(PyObject* object) { return call_frame::instance<OtelConfigFields>(object); }

// Serves both the constructor and the setter. Null stands for an omitted constructor argument,
// while None can arrive directly from an assignment such as config.session_id = None. An empty
// string is kept as a present but empty id, distinct from no id.
std::optional<std::string> session_id_or_none(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return call_frame::to_text(value);
}

// A parameter with a default record may be omitted; enable has none and is required. These
// defaults describe the signature, while the values really used come from OtelConfigFields, so the
// two must agree: no session id and an interval of 0.
constexpr stubs::Param kNewParams[] = {
    {"enable", stubs::kBool},
    {"session_id", stubs::kOptionalStr, &stubs::kDefaultNone},
    {"export_interval_ms", stubs::kInt, &stubs::kDefaultZero},
};
constexpr stubs::Method kNew{"__new__", kNewParams, stubs::own("OtelConfig"), nullptr,
                             stubs::MethodKind::kConstructor};
constexpr call_frame::Signature kNewArgs = call_frame::signature_of<kNew>("OtelConfig");

// The values are converted in parameter order into a local record, and the Python object is
// created last. A failed conversion thus leaves no half-filled object, and no borrow is needed
// because nothing else can see the record yet.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_frame::call([&] {
    const auto values = kNewArgs.match(args, kwargs);
    OtelConfigFields fields;
    fields.enable = call_frame::convert("enable", [&] { return call_frame::to_bool(values[0]); });
    fields.session_id =
        call_frame::convert("session_id", [&] { return session_id_or_none(values[1]); });
    // An omitted interval arrives as null and must not be converted; the field then keeps its
    // initial 0.
    if (values[2] != nullptr) {
      fields.export_interval_ms =
          call_frame::convert("export_interval_ms", [&] { return call_frame::to_u32(values[2]); });
    }
    return call_frame::new_instance(type, std::move(fields));
  });
}

// Booleans and the optional id are written in a fixed notation that differs from Python's own.
// With enable true, the id "my-session" and interval 0, the result is OtelConfig(enable=true,
// session_id=Some("my-session"), export_interval_ms=0).
PyObject* repr(PyObject* self) {
  return call_frame::call([self] {
    Config* c = config(self);
    call_frame::SharedBorrow borrow(c->borrow);
    std::string text = "OtelConfig(enable=";
    text += c->fields.enable ? "true" : "false";
    text += ", session_id=";
    // The id goes through quoted, so quotes, line breaks or NUL characters inside it cannot break
    // up the one-line form. Without an id the word None appears unquoted, which tells it apart
    // from Some("None").
    text += c->fields.session_id ? "Some(" + quoted(*c->fields.session_id) + ")" : "None";
    text += ", export_interval_ms=" + std::to_string(c->fields.export_interval_ms) + ")";
    return call_frame::from_text(text);
  });
}

PyObject* get_enable(PyObject* self, void*) {
  return call_frame::call([self] {
    Config* c = config(self);
    call_frame::SharedBorrow borrow(c->borrow);
    return call_frame::from_bool(c->fields.enable);
  });
}

// Conversion comes before the exclusive borrow. If it fails, the field keeps its old value, and
// Python code that the conversion may run can still read this object. The other two setters follow
// the same order.
int set_enable(PyObject* self, PyObject* value, void*) {
  return call_frame::call_setter(value, [self](PyObject* new_value) {
    bool enable = call_frame::convert("enable", [&] { return call_frame::to_bool(new_value); });
    Config* c = config(self);
    call_frame::ExclusiveBorrow borrow(c->borrow);
    c->fields.enable = enable;
  });
}

PyObject* get_session_id(PyObject* self, void*) {
  return call_frame::call([self] {
    Config* c = config(self);
    call_frame::SharedBorrow borrow(c->borrow);
    // An absent id reads back as None, so assigning the value just read restores the same state in
    // both cases.
    return c->fields.session_id ? call_frame::from_text(*c->fields.session_id) : call_frame::none();
  });
}

int set_session_id(PyObject* self, PyObject* value, void*) {
  return call_frame::call_setter(value, [self](PyObject* new_value) {
    auto session_id =
        call_frame::convert("session_id", [&] { return session_id_or_none(new_value); });
    Config* c = config(self);
    call_frame::ExclusiveBorrow borrow(c->borrow);
    // The new text was built before the borrow, so this step just moves it in and the exclusive
    // borrow stays short. Configurations copied earlier by otel_config_arg keep their own id.
    c->fields.session_id = std::move(session_id);
  });
}

PyObject* get_export_interval_ms(PyObject* self, void*) {
  return call_frame::call([self] {
    Config* c = config(self);
    call_frame::SharedBorrow borrow(c->borrow);
    return call_frame::from_u32(c->fields.export_interval_ms);
  });
}

int set_export_interval_ms(PyObject* self, PyObject* value, void*) {
  return call_frame::call_setter(value, [self](PyObject* new_value) {
    uint32_t interval =
        call_frame::convert("export_interval_ms", [&] { return call_frame::to_u32(new_value); });
    Config* c = config(self);
    call_frame::ExclusiveBorrow borrow(c->borrow);
    c->fields.export_interval_ms = interval;
  });
}

// This is a named array because it is passed to class_doc as a template argument, which a string
// literal cannot be.
constexpr const char kClassBody[] =
    "OpenTelemetry configuration for a Processor or Vad.\n"
    "\n"
    "Pass it to Processor, ProcessorAsync, Vad or VadAsync to control telemetry per\n"
    "instance. Without it, telemetry follows the runtime environment, for example the\n"
    "QOR_SDK_OTEL_ENABLE environment variable.\n"
    "\n"
    "Example:\n"
    "    >>> processor = Processor(\n"
    "    ...     model,\n"
    "    ...     otel_config=OtelConfig(enable=True, session_id=\"my-session\"),\n"
    "    ... )";

constexpr const char kEnableDoc[] =
    "Whether to enable OpenTelemetry telemetry.\n"
    "Overrides the QOR_SDK_OTEL_ENABLE environment variable.";
constexpr const char kSessionIdDoc[] =
    "Optional session ID for telemetry. If None, a random session ID is generated.";
constexpr const char kExportIntervalDoc[] =
    "OpenTelemetry metric export interval in milliseconds.\n"
    "Set to 0 to use the SDK default of 60,000 ms.";

PyGetSetDef kProperties[] = {
    {"enable", get_enable, set_enable, kEnableDoc, nullptr},
    {"session_id", get_session_id, set_session_id, kSessionIdDoc, nullptr},
    {"export_interval_ms", get_export_interval_ms, set_export_interval_ms, kExportIntervalDoc,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kClassDoc = stubs::class_doc<kNew, kClassBody>();

// Type-stub records.
constexpr stubs::Member kPropertyStubs[] = {
    {"enable", stubs::kBool, kEnableDoc},
    {"session_id", stubs::kOptionalStr, kSessionIdDoc},
    {"export_interval_ms", stubs::kInt, kExportIntervalDoc},
};
constexpr stubs::Method kMethodStubs[] = {
    kNew,
    {"__repr__", {}, stubs::kStr, nullptr},
};
// The same property list is given twice because the properties can be both read and assigned. A
// property added to kProperties must be added to kPropertyStubs by hand.
stubs::Class class_stub{"OtelConfig", kClassDoc, kPropertyStubs, kPropertyStubs, {}};
stubs::MethodBlock methods_stub{"OtelConfig", kMethodStubs};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<OtelConfigFields>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, kProperties},
    {0, nullptr},
};

// Direct construction is allowed here, so the slots supply Py_tp_new. The fields hold plain C++
// values and no Python references, so the type needs no garbage collector support.
PyType_Spec kSpec = {"qor_sdk.OtelConfig", static_cast<int>(sizeof(Config)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

// Decodes one code point of valid UTF-8 (the texts come from Python strings) at `i`.
char32_t next_code_point(const std::string& s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four. This relies on valid UTF-8 with i at the start of a character. The check that
  // follows stops a cut-off sequence from being read past the end.
  size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + length > s.size()) length = 1;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For C3 A9 the lead gives 3, then (3 << 6) | 0x29 = 0xE9, and i moves on by 2.
  char32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

}  // namespace

call_frame::LazyClass& otel_config_class() {
  static call_frame::LazyClass cls{"OtelConfig", &kSpec};
  return cls;
}

// The return value is copied while the borrow is still held, and the borrow ends with the
// function. The caller may therefore use the result without keeping the Python object alive.
OtelConfigFields otel_config_arg(PyObject* object) {
  call_frame::Borrowed<OtelConfigFields> config(object, otel_config_class());
  return *config;
}

std::optional<OtelConfigFields> optional_otel_config_arg(PyObject* object) {
  if (object == nullptr) return std::nullopt;
  return otel_config_arg(object);
}

// The settings are moved into fields_ first because the record points into the stored id. That
// pointer holds as long as this object stays where it is, which is why the class cannot be copied.
// A null session_id in the record means that none was given.
CoreOtelConfig::CoreOtelConfig(OtelConfigFields fields) : fields_(std::move(fields)) {
  if (fields_.session_id && fields_.session_id->find('\0') != std::string::npos) {
    throw qor_sdk_wrapper::SdkError(qor_sdk_wrapper::SdkError::Kind::Internal);
  }
  record_.enable = fields_.enable ? 1 : 0;
  record_.session_id = fields_.session_id ? fields_.session_id->c_str() : nullptr;
  record_.export_interval_ms = fields_.export_interval_ms;
}

std::string quoted(const std::string& utf8) {
  std::string out = "\"";
  size_t i = 0;
  while (i < utf8.size()) {
    size_t start = i;
    char32_t cp = next_code_point(utf8, i);
    switch (cp) {
      // Here continue applies to the while loop, so an escaped character skips the printable test
      // below. The quote and the backslash are printable and would otherwise be copied again
      // unescaped.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp))) {
      // The original bytes from start to i are copied, so a printable character needs no encoding
      // back to UTF-8.
      out.append(utf8, start, i - start);
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      out += hex;
    }
  }
  out += '"';
  return out;
}

}  // namespace qor_sdk::otel_config
