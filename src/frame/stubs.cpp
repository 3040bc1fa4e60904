/*
 * Collects the static API records into four linked lists, one per kind, and turns annotation trees
 * into text. Each record's constructor fills its fields and then pushes the record itself, so
 * nothing is allocated and the lists point straight at the records. Nothing unlinks a record, so
 * it must stay alive and in place for as long as its list may be walked. Readers start from a head
 * and follow `next`.
 */
#include "src/frame/stubs.h"

namespace qor_sdk::call_frame::stubs {

namespace {

// One list per record kind. The heads are constant-initialised, so they are valid before the
// first record's initialiser runs, whatever the order of the initialisers across files.
template <class Record>
class RecordList {
 public:
  constexpr RecordList() = default;

  // Links the record in front of the current head; a push that loses the race retries with
  // the head it found.
  void push(Record& record) noexcept {
    Record* head = head_.load(std::memory_order_relaxed);
    do {
      // Set before the exchange publishes the record, so a reader never finds it with a stale
      // link. If the list starts at A and C gets in before B, B's first exchange fails, `head`
      // becomes C, and B is linked in front of C.
      record.next = head;
    } while (!head_.compare_exchange_weak(head, &record, std::memory_order_release,
                                          std::memory_order_relaxed));
  }

  // Acquire pairs with the release in push, making the fields written before publication visible
  // to the reader.
  Record* head() const noexcept { return head_.load(std::memory_order_acquire); }

 private:
  std::atomic<Record*> head_{nullptr};
};

constinit RecordList<Function> g_functions;
constinit RecordList<Class> g_classes;
constinit RecordList<MethodBlock> g_method_blocks;
constinit RecordList<Enumeration> g_enumerations;

}  // namespace

Function::Function(const Method& record, std::source_location where) noexcept
    : name(record.name), params(record.params), returns(record.returns), doc(record.doc),
      file(where.file_name()), line(where.line()) {
  g_functions.push(*this);
}

// The docstring may carry a text signature, which doc_body skips: "Foo(a)\n--\n\nText" is kept as
// a pointer to "Text". The spans are views, so the arrays behind them must outlive the record.
Class::Class(const char* name_, const char* doc_, std::span<const Member> getters_,
             std::span<const Member> setters_, std::span<const Type> bases_,
             std::source_location where) noexcept
    : name(name_), doc(doc_body(doc_)), getters(getters_), setters(setters_), bases(bases_),
      file(where.file_name()), line(where.line()) {
  g_classes.push(*this);
}

MethodBlock::MethodBlock(const char* class_name_, std::span<const Method> methods_,
                         std::source_location where) noexcept
    : class_name(class_name_), methods(methods_), file(where.file_name()), line(where.line()) {
  g_method_blocks.push(*this);
}

Enumeration::Enumeration(const char* name_, const char* doc_, std::span<const Variant> variants_,
                         std::source_location where) noexcept
    : name(name_), doc(doc_), variants(variants_), file(where.file_name()), line(where.line()) {
  g_enumerations.push(*this);
}

Function* functions() noexcept { return g_functions.head(); }
Class* classes() noexcept { return g_classes.head(); }
MethodBlock* method_blocks() noexcept { return g_method_blocks.head(); }
Enumeration* enumerations() noexcept { return g_enumerations.head(); }

// Works from the inside out: a wrapper describes its inner types first, then puts its own text
// around theirs and ORs the import bits together. For optional(kPath) the inner bits are 4 | 8 =
// 12, and adding typing's 2 gives 14. Wrapper kinds need non-null inner pointers, which are
// followed unchecked.
Description describe(const Type& type) {
  switch (type.kind) {
    case Type::Kind::kBuiltin: return {type.name, 0};
    case Type::Kind::kClass: return {type.name, kImportQorSdk};
    case Type::Kind::kAny: return {"typing.Any", kImportTyping};
    case Type::Kind::kPath: return {"str | os.PathLike | pathlib.Path", kImportOs | kImportPathlib};
    case Type::Kind::kAudio:
      return {"numpy.typing.NDArray[numpy.float32]", kImportNumpy | kImportNumpyTyping};
    case Type::Kind::kOptional: {
      Description inner = describe(*type.first);
      return {"typing.Optional[" + inner.text + "]", inner.imports | kImportTyping};
    }
    case Type::Kind::kTuple: {
      Description first = describe(*type.first);
      Description second = describe(*type.second);
      // The built-in tuple adds no import of its own, so a tuple of kAudio and kStr needs just the
      // array's 16 | 32 = 48.
      return {"tuple[" + first.text + ", " + second.text + "]", first.imports | second.imports};
    }
    case Type::Kind::kList: {
      Description inner = describe(*type.first);
      return {"list[" + inner.text + "]", inner.imports};
    }
    case Type::Kind::kFuture: {
      Description inner = describe(*type.first);
      return {"asyncio.Future[" + inner.text + "]", inner.imports | kImportAsyncio};
    }
  }
  // Reached only when `kind` holds a value outside the enumerators, as every case above returns.
  return {"typing.Any", kImportTyping};
}

}  // namespace qor_sdk::call_frame::stubs
