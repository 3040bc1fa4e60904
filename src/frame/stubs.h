#pragma once
// The typed description of the module's Python API: one static record per module function,
// class, method block and enumeration, with names, parameters, defaults, annotations and
// docstrings.
//
// A callable's record is the one place its signature is written: the docstring with the text
// signature that the interpreter reads (`signed_doc`, built at compile time), the method
// table's row (call_frame::method_row) and the argument matcher (call_frame::signature_of)
// are derived from it, and the type-stub file qor_sdk.pyi is rendered from it. To that end the
// records of each kind push themselves at load time onto a lock-free list, which the module
// itself never walks (the test build's hooks read them for scripts/render_stubs.py).
//
// Records sit beside the class or function they describe. Registration never allocates and
// never fails, so it is safe in the loader's initialisers, before the interpreter exists.

#include <atomic>
#include <cstddef>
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
    kList,      // list[first]
    kAudio,     // a float32 NumPy array: needs numpy and numpy.typing
    kFuture,    // asyncio.Future[first], what an awaitable method returns: needs asyncio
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
inline constexpr Type kAudio{Type::Kind::kAudio};

constexpr Type own(const char* class_name) { return {Type::Kind::kClass, class_name}; }
constexpr Type optional(const Type& inner) { return {Type::Kind::kOptional, nullptr, &inner}; }
constexpr Type tuple(const Type& first, const Type& second) {
  return {Type::Kind::kTuple, nullptr, &first, &second};
}
constexpr Type list(const Type& inner) { return {Type::Kind::kList, nullptr, &inner}; }
// The future an awaitable method returns, resolving to `result`: a caller that forgets to
// await it holds a future, not the result, and a type checker says so.
constexpr Type future(const Type& result) { return {Type::Kind::kFuture, nullptr, &result}; }

inline constexpr Type kOptionalInt = optional(kInt);
inline constexpr Type kOptionalStr = optional(kStr);
inline constexpr Type kFutureNone = future(kNone);
inline constexpr Type kFutureStr = future(kStr);
inline constexpr Type kFutureAudio = future(kAudio);

// Bits of the modules an annotation needs imported.
enum Import : unsigned {
  kImportQorSdk = 1,
  kImportTyping = 2,
  kImportOs = 4,
  kImportPathlib = 8,
  kImportNumpy = 16,
  kImportNumpyTyping = 32,
  kImportAsyncio = 64,
};

struct Description {
  std::string text;
  unsigned imports = 0;
};

Description describe(const Type& type);

// A parameter's default: its value as a Python literal, which the text signature and the stub
// show, and the value's type. A parameter that defaults to None takes None as omitted.
struct Default {
  const char* text;
  Type type;
};

inline constexpr Default kDefaultNone{"None", kNone};
inline constexpr Default kDefaultFalse{"False", kBool};
inline constexpr Default kDefaultZero{"0", kInt};

// Every parameter of the module may be given by position or by keyword.
enum class ParamKind : uint8_t { kPositionalOrKeyword };

struct Param {
  const char* name;
  Type type;
  const Default* fallback = nullptr;
  ParamKind kind = ParamKind::kPositionalOrKeyword;
};

// A module function takes no `self` either; its record is a Method of kind kFunction.
enum class MethodKind : uint8_t { kInstance, kStatic, kConstructor, kFunction };

struct Method {
  const char* name;
  std::span<const Param> params;
  Type returns;     // the class itself for a constructor
  const char* doc;  // the docstring's body, without the text signature; null for none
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

// What a docstring with a text signature is made of: "name($self, a, b=None)\n--\n\n" and
// the body; `$self` only for a method that takes its instance.
struct SignedDoc {
  const char* name;
  bool takes_self;
  std::span<const Param> params;
  const char* body;
};

// Writes the docstring into `out` (when not null) and returns its length.
constexpr size_t write_signed_doc(const SignedDoc& doc, char* out) {
  size_t size = 0;
  const auto put = [&](const char* text) {
    for (; *text != '\0'; ++text, ++size) {
      if (out != nullptr) out[size] = *text;
    }
  };
  put(doc.name);
  put("(");
  if (doc.takes_self) put("$self");
  for (size_t i = 0; i < doc.params.size(); ++i) {
    if (doc.takes_self || i != 0) put(", ");
    put(doc.params[i].name);
    if (doc.params[i].fallback != nullptr) {
      put("=");
      put(doc.params[i].fallback->text);
    }
  }
  put(")\n--\n\n");
  if (doc.body != nullptr) put(doc.body);
  return size;
}

template <size_t N>
struct FixedText {
  char text[N];
};

// The docstring as a constant, for a constexpr `doc` whose length is `Size`:
// `signed_text<write_signed_doc(doc, nullptr)>(doc)`.
template <size_t Size>
constexpr FixedText<Size + 1> signed_text(const SignedDoc& doc) {
  FixedText<Size + 1> result{};
  write_signed_doc(doc, result.text);
  result.text[Size] = '\0';
  return result;
}

// A method's or module function's docstring; a constructor's shows the class's name and takes
// the class's docstring body, `class_doc`.
constexpr SignedDoc signed_doc_of(const Method& method, const char* class_doc = nullptr) {
  if (method.kind == MethodKind::kConstructor) {
    return {method.returns.name, false, method.params, class_doc};
  }
  return {method.name, method.kind == MethodKind::kInstance, method.params, method.doc};
}

template <const Method& M, const char* ClassDoc>
inline constexpr auto kSignedDoc =
    signed_text<write_signed_doc(signed_doc_of(M, ClassDoc), nullptr)>(signed_doc_of(M, ClassDoc));

// The docstring the interpreter shows for the method or module function of record `M`, text
// signature in front.
template <const Method& M>
constexpr const char* signed_doc() {
  static_assert(M.kind != MethodKind::kConstructor, "a constructor's docstring is its class's");
  return kSignedDoc<M, nullptr>.text;
}

// The docstring of the class that constructor record `New` makes: the constructor's text
// signature under the class's name, then the class's docstring `Doc`.
template <const Method& New, const char* Doc>
constexpr const char* class_doc() {
  static_assert(New.kind == MethodKind::kConstructor);
  return kSignedDoc<New, Doc>.text;
}

inline constexpr const char kModuleName[] = "qor_sdk";

// Records link themselves into their list in their constructor; `next` is the only field
// that changes after that.
struct Function {
  explicit Function(const Method& record,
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
