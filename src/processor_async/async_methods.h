#pragma once
// The method bodies ProcessorAsync and VadAsync share. `Fields` is a class's instance fields,
// whose `object` is its wrapper object (qor_sdk_wrapper::processor_async::AsyncObject). Every
// body takes only a shared borrow of the Python object, and only while it runs: calls from
// several threads or coroutines queue on the object's lock instead of being refused.

#include <Python.h>

#include <optional>
#include <utility>

#include "sdk-wrapper/src/async_objects.h"
#include "src/frame/args.h"
#include "src/frame/classes.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/numpy.h"
#include "src/lib/awaitable.h"
#include "src/model/model_object.h"
#include "src/processor/processor_config.h"

namespace qor_sdk::processor_async {

namespace pa = qor_sdk_wrapper::processor_async;

inline pa::AudioConfig audio_config(const processor::ProcessorConfigFields& config) {
  return {config.sample_rate, static_cast<size_t>(config.block_size), config.variable_block_size};
}

template <class Fields>
const auto& async_object(PyObject* self) {
  return call_frame::instance<Fields>(self)->fields.object;
}

// The constructor: `model`, `config=None`, `otel_config=None`. `create(model, otel)` makes
// the synchronous wrapper record; a given config initialises it at once, with the calling
// thread parked (and holding the interpreter lock) until the pool job replies.
template <class Fields, class Create>
PyObject* new_async_object(PyTypeObject* type, PyObject* args, PyObject* kwargs,
                           const call_frame::Signature<3>& signature, Create create) {
  return call_frame::call([&] {
    const auto values = signature.match(args, kwargs);
    auto made = model::create_model_object(values, create);
    decltype(Fields::object) object(std::move(made.object));
    // A failure from here on drops the only reference to the cell, destroying the core object.
    if (made.config) object.initialize_blocking(audio_config(*made.config));
    return call_frame::new_instance(type, Fields{std::move(object)});
  });
}

// initialize_async(config): resolves to None.
template <class Fields>
PyObject* initialize_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                           const call_frame::Signature<1>& signature) {
  return call_frame::call([&] {
    call_frame::SharedBorrow borrow(call_frame::instance<Fields>(self)->borrow);
    const auto values = signature.match(args, nargs, kw);
    const processor::ProcessorConfigFields config =
        call_frame::convert("config", [&] { return processor::processor_config_arg(values[0]); });
    return spawn_awaitable(async_object<Fields>(self).initialize(audio_config(config)),
                           [](pa::Done) { return call_frame::none(); });
  });
}

// process_async(audio): the samples are copied here, in logical order, into the block the job
// works on; later writes to the caller's array do not reach it. `to_python` makes the result
// of the processed block.
template <class Fields>
PyObject* process_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                        const call_frame::Signature<1>& signature,
                        call_frame::Ref (*to_python)(pa::Samples)) {
  return call_frame::call([&] {
    call_frame::SharedBorrow borrow(call_frame::instance<Fields>(self)->borrow);
    const auto values = signature.match(args, nargs, kw);
    const call_frame::F32Array audio =
        call_frame::convert("audio", [&] { return call_frame::to_f32_array(values[0]); });
    pa::Samples samples(audio.size());
    audio.copy_to(samples.data());
    return spawn_awaitable(async_object<Fields>(self).process(std::move(samples)), to_python);
  });
}

// terminate_session_async(): resolves to None.
template <class Fields>
PyObject* terminate_session_async(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    call_frame::SharedBorrow borrow(call_frame::instance<Fields>(self)->borrow);
    return spawn_awaitable(async_object<Fields>(self).terminate_session(),
                           [](pa::Done) { return call_frame::none(); });
  });
}

// A context getter: `make(record)` runs on the calling thread under the object's lock, which
// it waits for with the interpreter lock held (the calls ahead of it need neither that lock
// nor this thread to finish, see sdk-wrapper/src/async_call.h); `wrap` makes the Python object.
template <class Fields, class Make, class Wrap>
PyObject* get_context(PyObject* self, Make make, Wrap wrap) {
  return call_frame::call([&] {
    call_frame::SharedBorrow borrow(call_frame::instance<Fields>(self)->borrow);
    return wrap(async_object<Fields>(self).with_record_blocking(make));
  });
}

}  // namespace qor_sdk::processor_async
