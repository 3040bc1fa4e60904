#pragma once
// The Model class: one loaded model file, and what other classes need to use one.
//
// Objects created from a model (processors, detectors, the analyzer pair) pass the handle to
// the core, which takes its own reference to the loaded model and its file mapping; they do
// not need the Python object afterwards. A class that does keep the Python object holds it in
// a ModelRef released after its own core handles (see WithModel).

#include <Python.h>

#include <utility>

#include "sdk-wrapper/src/model.h"
#include "src/frame/classes.h"
#include "src/frame/ref.h"

namespace qor_sdk::model {

struct ModelFields {
  qor_sdk_wrapper::ModelHandle handle;  // never null in a live object
};

call_frame::LazyClass& model_class();

// A `model` argument: checked to be a Model and read under a shared borrow for the guard's
// lifetime. Raises the argument error of the call frame otherwise.
class ModelArg {
 public:
  explicit ModelArg(PyObject* object) : model_(object, model_class()) {}
  const QorModel* handle() const noexcept { return model_->handle.get(); }
  PyObject* object() const noexcept { return model_.object(); }

 private:
  call_frame::Borrowed<ModelFields> model_;
};

// A strong reference to a Model object, for objects that keep their model.
class ModelRef {
 public:
  explicit ModelRef(const ModelArg& model) : object_(call_frame::Ref::borrow(model.object())) {}
  const QorModel* handle() const noexcept {
    return call_frame::instance<ModelFields>(object_.get())->fields.handle.get();
  }
  PyObject* object() const noexcept { return object_.get(); }

 private:
  call_frame::Ref object_;
};

// The fields of a class that keeps its Model: members are destroyed in reverse order, so
// `handles` (the class's core handles, declared in their own release order) are released
// first and the model reference last.
template <class Handles>
struct WithModel {
  WithModel(ModelRef model_ref, Handles core_handles)
      : model(std::move(model_ref)), handles(std::move(core_handles)) {}
  ModelRef model;
  Handles handles;
};

}  // namespace qor_sdk::model
