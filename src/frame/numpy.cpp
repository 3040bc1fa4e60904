/*
 * Reads callers' one-dimensional float32 arrays in place and makes new ones for results. On the
 * way in, to_f32_array checks the object and builds a view that holds a reference to it, and the
 * view's methods then read through a base pointer and a byte stride. On the way out, samples are
 * either copied into a buffer that NumPy allocates or left in a heap vector whose lifetime is tied
 * to the array through a capsule. Functions that call NumPy's C API first run ensure_numpy, since
 * its function table is null until then.
 */
#include "src/frame/numpy.h"

#define PY_ARRAY_UNIQUE_SYMBOL qor_sdk_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>

#include "src/frame/convert.h"
#include "src/frame/frame.h"

namespace qor_sdk::call_frame {

namespace {

// Imports NumPy's C API on first use (the interpreter lock is held, so this runs once).
void ensure_numpy() {
  if (PyArray_API != nullptr) return;
  if (_import_array() < 0) {
    // The import can fail after the table pointer is set, so it is cleared to make the next call
    // try again instead of returning early.
    PyArray_API = nullptr;
    throw_python_error();
  }
}

}  // namespace

float F32Array::operator[](size_t i) const noexcept {
  float sample;
  // The address may not be float-aligned, so the bytes are copied rather than dereferenced. With
  // stride -4, sample 2 lies 8 bytes before data_.
  std::memcpy(&sample, data_ + static_cast<Py_ssize_t>(i) * stride_, sizeof sample);
  return sample;
}

void F32Array::copy_to(float* out) const noexcept {
  if (stride_ == static_cast<Py_ssize_t>(sizeof(float))) {
    if (size_ != 0) std::memcpy(out, data_, size_ * sizeof(float));
    return;
  }
  for (size_t i = 0; i < size_; ++i) out[i] = (*this)[i];
}

const float* F32Array::contiguous() const noexcept {
  const bool unit = size_ < 2 || stride_ == static_cast<Py_ssize_t>(sizeof(float));
  const bool aligned = reinterpret_cast<std::uintptr_t>(data_) % alignof(float) == 0;
  return unit && aligned ? reinterpret_cast<const float*>(data_) : nullptr;
}

std::span<const float> F32Array::in_place_or_gathered(std::vector<float>& scratch) const {
  // Stands in for an empty view, where both data_ and the scratch vector's pointer may be null;
  // the span has length 0, so it is not read.
  static const float kNoSample = 0.0f;
  const float* data = contiguous();
  if (data == nullptr) {
    scratch = to_vector();
    data = scratch.data();
  }
  return {data != nullptr ? data : &kNoSample, size_};
}

std::vector<float> F32Array::to_vector() const {
  std::vector<float> samples(size_);
  copy_to(samples.data());
  return samples;
}

F32Array to_f32_array(PyObject* value) {
  ensure_numpy();
  if (!PyArray_Check(value)) raise_not_instance(value, "ndarray");
  auto* array = reinterpret_cast<PyArrayObject*>(value);
  PyArray_Descr* float32 = PyArray_DescrFromType(NPY_FLOAT32);
  if (float32 == nullptr) throw_python_error();
  bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), float32) != 0;
  // The descriptor is a new reference, dropped before the check below can throw.
  Py_DECREF(float32);
  if (PyArray_NDIM(array) != 1 || !equivalent) raise_not_instance(value, "ndarray");
  F32Array view;
  view.array_ = Ref::borrow(value);
  view.data_ = static_cast<const char*>(PyArray_DATA(array));
  view.size_ = static_cast<size_t>(PyArray_DIM(array, 0));
  view.stride_ = PyArray_STRIDE(array, 0);
  return view;
}

Ref new_f32_array(size_t size, float** data) {
  ensure_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(size)};
  Ref array = checked(PyArray_SimpleNew(1, dims, NPY_FLOAT32));
  *data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  return array;
}

namespace {

constexpr char kOwnedSamplesName[] = "qor_sdk.samples";

void free_owned_samples(PyObject* capsule) {
  delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, kOwnedSamplesName));
}

}  // namespace

Ref f32_array_owning(std::vector<float>&& samples) {
  // An empty vector may have a null data pointer, so it gets an ordinary zero-length array and no
  // capsule.
  if (samples.empty()) {
    float* unused = nullptr;
    return new_f32_array(0, &unused);
  }
  ensure_numpy();
  auto* owned = new std::vector<float>(std::move(samples));
  Ref owner = Ref::steal(PyCapsule_New(owned, kOwnedSamplesName, free_owned_samples));
  // Without a capsule nothing owns the heap vector: the samples go back to the caller before the
  // throw. Once the capsule exists, its destructor frees the vector on later failures.
  if (!owner) {
    samples = std::move(*owned);
    delete owned;
    throw_python_error();
  }
  npy_intp dims[1] = {static_cast<npy_intp>(owned->size())};
  Ref array = checked(PyArray_SimpleNewFromData(1, dims, NPY_FLOAT32, owned->data()));
  // Steals the reference to the owner, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
    throw_python_error();
  }
  return array;
}

Ref f32_array_from(const float* samples, size_t size) {
  float* data = nullptr;
  Ref array = new_f32_array(size, &data);
  if (size != 0) std::memcpy(data, samples, size * sizeof(float));
  return array;
}

}  // namespace qor_sdk::call_frame
