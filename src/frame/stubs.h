#pragma once
// The typed description of the module's Python API: one static record per module function,
// class, method block and enumeration, with names, parameters, defaults, annotations and
// docstrings. Each record pushes itself at load time onto a lock-free list of its kind. The
// module never walks these lists: they exist so that the type-stub file qor_sdk.pyi can be
// generated from the same place that defines the API (the test build's hooks read them).
//
// Records sit beside the class or function they describe. Registration never allocates and
// never fails, so it is safe in the loader's initialisers, before the interpreter exists.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>

namespace qor_sdk::call_frame::stubs {

// An annotation, as a small constant tree; its text and the modules it needs are built on
// demand by `describe`.
struct Type {
  enum class Kind : uint8_t {
    kBuiltin,   // int, float, str, bool, None, Exception: no import
    kClass,     // a class of this module: needs qor_sdk
    kOptional,  // typing.Optional[inner]: needs typing
    kAny,       // typing.Any: needs typing
    kPath,      // str | os.PathLike | pathlib.Path: needs os and pathlib
    kTuple,     // tuple[first, second]
  };
  Kind kind;
  const char* name = nullptr;
  const Type* first = nullptr;
  const Type* second = nullptr;
};

inline constexpr Type kInt{Type::Kind::kBuiltin, "int"};
inline constexpr Type kFloat{Type::Kind::kBuiltin, "float"};
inline constexpr Type kStr{Type::Kind::kBuiltin, "str"};
inline constexpr Type kBool{Type::Kind::kBuiltin, "bool"};
inline constexpr Type kNone{Type::Kind::kBuiltin, "None"};
inline constexpr Type kException{Type::Kind::kBuiltin, "Exception"};
inline constexpr Type kAny{Type::Kind::kAny};
inline constexpr Type kPath{Type::Kind::kPath};

constexpr Type own(const char* class_name) { return {Type::Kind::kClass, class_name}; }
constexpr Type optional(const Type& inner) { return {Type::Kind::kOptional, nullptr, &inner}; }
constexpr Type tuple(const Type& first, const Type& second) {
  return {Type::Kind::kTuple, nullptr, &first, &second};
}

inline constexpr Type kOptionalInt = optional(kInt);
inline constexpr Type kOptionalStr = optional(kStr);

// Bits of the modules an annotation needs imported.
enum Import : unsigned {
  kImportQorSdk = 1,
  kImportTyping = 2,
  kImportOs = 4,
  kImportPathlib = 8,
};

struct Description {
  std::string text;
  unsigned imports = 0;
};

Description describe(const Type& type);

// A parameter's default: a maker of the value (a new reference) and the value's type. Its
// text is the value's repr, taken under the interpreter lock when someone asks for it.
struct Default {
  PyObject* (*make)();
  Type type;
};

PyObject* make_none();
PyObject* make_false();
PyObject* make_zero();

inline constexpr Default kDefaultNone{make_none, kNone};
inline constexpr Default kDefaultFalse{make_false, kBool};
inline constexpr Default kDefaultZero{make_zero, kInt};

// The default's repr, or "..." when it cannot be obtained. Needs the interpreter lock.
std::string default_text(const Default& fallback);

// Every parameter of the module may be given by position or by keyword.
enum class ParamKind : uint8_t { kPositionalOrKeyword };

struct Param {
  const char* name;
  Type type;
  const Default* fallback = nullptr;
  ParamKind kind = ParamKind::kPositionalOrKeyword;
};

enum class MethodKind : uint8_t { kInstance, kStatic, kConstructor };

struct Method {
  const char* name;
  std::span<const Param> params;
  Type returns;  // the class itself for a constructor
  const char* doc;
  MethodKind kind = MethodKind::kInstance;
};

struct Member {
  const char* name;
  Type type;
  const char* doc;
};

struct Variant {
  const char* name;
  const char* doc;
};

// The docstring without the text-signature lines that the interpreter reads
// ("name(params)\n--\n\n" in front); a docstring without them is returned whole.
constexpr const char* doc_body(const char* doc) {
  if (doc == nullptr) return nullptr;
  for (const char* p = doc; *p != '\0'; ++p) {
    if (*p != '\n') continue;
    if (p[1] == '-' && p[2] == '-' && p[3] == '\n' && p[4] == '\n') return p + 5;
    return doc;  // the first line is not followed by the "--" marker
  }
  return doc;
}

inline constexpr const char kModuleName[] = "qor_sdk";

// Records link themselves into their list in their constructor; `next` is the only field
// that changes after that.
struct Function {
  Function(const char* name, std::span<const Param> params, Type returns, const char* doc,
           std::source_location where = std::source_location::current()) noexcept;
  const char* name;
  std::span<const Param> params;
  Type returns;
  const char* doc;
  const char* file;
  unsigned line;
  const char* module = kModuleName;
  Function* next = nullptr;
};

struct Class {
  Class(const char* name, const char* doc, std::span<const Member> getters,
        std::span<const Member> setters, std::span<const Type> bases,
        std::source_location where = std::source_location::current()) noexcept;
  const char* module = kModuleName;
  const char* name;  // also the class's identity for its method blocks
  const char* doc;
  std::span<const Member> getters;
  std::span<const Member> setters;
  std::span<const Type> bases;
  const char* file;
  unsigned line;
  Class* next = nullptr;
};

struct MethodBlock {
  MethodBlock(const char* class_name, std::span<const Method> methods,
              std::source_location where = std::source_location::current()) noexcept;
  const char* class_name;
  std::span<const Member> class_attributes;  // empty in this module
  std::span<const Member> getters;           // empty in this module
  std::span<const Member> setters;           // empty in this module
  std::span<const Method> methods;
  const char* file;
  unsigned line;
  MethodBlock* next = nullptr;
};

struct Enumeration {
  Enumeration(const char* name, const char* doc, std::span<const Variant> variants,
              std::source_location where = std::source_location::current()) noexcept;
  const char* name;  // also its identity
  const char* doc;
  const char* module = kModuleName;
  std::span<const Variant> variants;
  const char* file;
  unsigned line;
  Enumeration* next = nullptr;
};

// Heads of the four lists, newest record first.
Function* functions() noexcept;
Class* classes() noexcept;
MethodBlock* method_blocks() noexcept;
Enumeration* enumerations() noexcept;

}  // namespace qor_sdk::call_frame::stubs
