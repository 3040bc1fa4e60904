// Test hook over the type-stub records: stub_records() walks the four lists and returns them
// as plain Python data, from which scripts/render_stubs.py writes qor_sdk.pyi.

#include <span>
#include <string>

#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"
#include "src/lib/testing.h"

namespace qor_sdk {

namespace {

using call_frame::Ref;
namespace stubs = call_frame::stubs;

// A null text becomes None and an empty string stays "", so the reader of the records can tell an
// absent doc from an empty one.
Ref text_or_none(const char* text) {
  return text != nullptr ? call_frame::from_text(text) : call_frame::none();
}

// PyDict_SetItemString takes a reference of its own, so `value` gives up its reference on return
// and callers can pass temporaries or moved Refs. Setting a key twice replaces the first value.
void set(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) call_frame::throw_python_error();
}

// Like PyDict_SetItemString, PyList_Append does not steal: the list adds its own reference and
// `item` drops the caller's.
void append(PyObject* list, Ref item) {
  if (PyList_Append(list, item.get()) < 0) call_frame::throw_python_error();
}

Ref new_dict() { return call_frame::checked(PyDict_New()); }
Ref new_list() { return call_frame::checked(PyList_New(0)); }

// Turns one type into its annotation text plus the modules that text needs imported. The other
// converters call this for each type they hold, so imports are reported per use and repeats across
// records are left for the reader to merge.
Ref type_data(const stubs::Type& type) {
  const stubs::Description description = stubs::describe(type);
  Ref dict = new_dict();
  set(dict.get(), "text", call_frame::from_text(description.text));
  Ref imports = new_list();
  // The order of this table, not the bit values, fixes the order of the names. A bit without a row
  // here would be dropped silently, so a new import flag needs a row too.
  constexpr std::pair<unsigned, const char*> kModules[] = {
      {stubs::kImportQorSdk, "qor_sdk"}, {stubs::kImportTyping, "typing"},
      {stubs::kImportOs, "os"},          {stubs::kImportPathlib, "pathlib"},
      {stubs::kImportNumpy, "numpy"},    {stubs::kImportNumpyTyping, "numpy.typing"},
      {stubs::kImportAsyncio, "asyncio"}};
  for (const auto& [bit, module] : kModules) {
    // For example, flags of kImportNumpy | kImportOs give ["os", "numpy"], and no flags give an
    // empty list.
    if (description.imports & bit) append(imports.get(), call_frame::from_text(module));
  }
  set(dict.get(), "imports", std::move(imports));
  return dict;
}

// Keeps the order of the span, which matters for parameters. An empty span gives an empty list
// rather than None, so readers can loop without a check.
template <class Item, class F>
Ref list_of(std::span<const Item> items, F&& convert) {
  Ref list = new_list();
  for (const Item& item : items) append(list.get(), convert(item));
  return list;
}

Ref param_data(const stubs::Param& param) {
  Ref dict = new_dict();
  set(dict.get(), "name", call_frame::from_text(param.name));
  set(dict.get(), "type", type_data(param.type));
  // None under "default" means the parameter has no default. One that exists is always a dict,
  // even if its text were "None", so the two cases stay distinct.
  if (param.fallback != nullptr) {
    Ref fallback = new_dict();
    set(fallback.get(), "text", call_frame::from_text(param.fallback->text));
    set(fallback.get(), "type", type_data(param.fallback->type));
    set(dict.get(), "default", std::move(fallback));
  } else {
    set(dict.get(), "default", call_frame::none());
  }
  set(dict.get(), "kind", call_frame::from_text("positional_or_keyword"));
  return dict;
}

Ref member_data(const stubs::Member& member) {
  Ref dict = new_dict();
  set(dict.get(), "name", call_frame::from_text(member.name));
  set(dict.get(), "type", type_data(member.type));
  set(dict.get(), "doc", text_or_none(member.doc));
  return dict;
}

// The switch has no default label, so compilers can warn when a new enumerator lacks a case. The
// return after it covers values outside the enumeration.
const char* kind_name(stubs::MethodKind kind) {
  switch (kind) {
    case stubs::MethodKind::kInstance: return "instance";
    case stubs::MethodKind::kStatic: return "static";
    case stubs::MethodKind::kConstructor: return "constructor";
    case stubs::MethodKind::kFunction: return "function";
  }
  return "instance";
}

Ref method_data(const stubs::Method& method) {
  Ref dict = new_dict();
  set(dict.get(), "name", call_frame::from_text(method.name));
  set(dict.get(), "params", list_of(method.params, param_data));
  set(dict.get(), "returns", type_data(method.returns));
  set(dict.get(), "doc", text_or_none(method.doc));
  set(dict.get(), "kind", call_frame::from_text(kind_name(method.kind)));
  return dict;
}

void set_place(PyObject* dict, const char* file, unsigned line) {
  set(dict, "file", call_frame::from_text(file));
  set(dict, "line", call_frame::from_u32(line));
}

// Each loop follows the `next` pointers of one list until null, so records come out in link order,
// unsorted; "file" and "line" let the reader order them. If a step throws, the Refs release what
// was built so far.
PyObject* stub_records(PyObject*, PyObject*) {
  return call_frame::call([] {
    Ref functions = new_list();
    for (const stubs::Function* f = stubs::functions(); f != nullptr; f = f->next) {
      Ref dict = new_dict();
      set(dict.get(), "name", call_frame::from_text(f->name));
      set(dict.get(), "params", list_of(f->params, param_data));
      set(dict.get(), "returns", type_data(f->returns));
      set(dict.get(), "doc", text_or_none(f->doc));
      set(dict.get(), "module", call_frame::from_text(f->module));
      set_place(dict.get(), f->file, f->line);
      // The move hands over this loop's reference, leaving the list as the dict's owner.
      append(functions.get(), std::move(dict));
    }
    Ref classes = new_list();
    for (const stubs::Class* c = stubs::classes(); c != nullptr; c = c->next) {
      Ref dict = new_dict();
      set(dict.get(), "module", call_frame::from_text(c->module));
      set(dict.get(), "name", call_frame::from_text(c->name));
      set(dict.get(), "doc", text_or_none(c->doc));
      set(dict.get(), "getters", list_of(c->getters, member_data));
      set(dict.get(), "setters", list_of(c->setters, member_data));
      set(dict.get(), "bases", list_of(c->bases, type_data));
      set_place(dict.get(), c->file, c->line);
      append(classes.get(), std::move(dict));
    }
    Ref blocks = new_list();
    // Blocks are not joined to their classes here: the reader must match "class" against the class
    // records' names.
    for (const stubs::MethodBlock* b = stubs::method_blocks(); b != nullptr; b = b->next) {
      Ref dict = new_dict();
      set(dict.get(), "class", call_frame::from_text(b->class_name));
      set(dict.get(), "class_attributes", list_of(b->class_attributes, member_data));
      set(dict.get(), "getters", list_of(b->getters, member_data));
      set(dict.get(), "setters", list_of(b->setters, member_data));
      set(dict.get(), "methods", list_of(b->methods, method_data));
      set_place(dict.get(), b->file, b->line);
      append(blocks.get(), std::move(dict));
    }
    Ref enumerations = new_list();
    for (const stubs::Enumeration* e = stubs::enumerations(); e != nullptr; e = e->next) {
      Ref dict = new_dict();
      set(dict.get(), "name", call_frame::from_text(e->name));
      set(dict.get(), "doc", text_or_none(e->doc));
      set(dict.get(), "module", call_frame::from_text(e->module));
      set(dict.get(), "variants", list_of(e->variants, [](const stubs::Variant& v) {
            // Variants carry only a name and a doc, with no type or value.
            Ref variant = new_dict();
            set(variant.get(), "name", call_frame::from_text(v.name));
            set(variant.get(), "doc", text_or_none(v.doc));
            return variant;
          }));
      set_place(dict.get(), e->file, e->line);
      append(enumerations.get(), std::move(dict));
    }
    // These four keys, like those inside the records, are what the reading script looks up, so
    // renaming one means changing both sides.
    Ref result = new_dict();
    set(result.get(), "functions", std::move(functions));
    set(result.get(), "classes", std::move(classes));
    set(result.get(), "method_blocks", std::move(blocks));
    set(result.get(), "enumerations", std::move(enumerations));
    return result;
  });
}

// Function objects made from this table keep pointing into it, so it must have static storage. The
// all-null entry ends it.
PyMethodDef kHooks[] = {
    {"stub_records", stub_records, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_stub_test_hooks(PyObject* hooks) {
  if (PyModule_AddFunctions(hooks, kHooks) < 0) call_frame::throw_python_error();
}

}  // namespace qor_sdk
