#pragma once
// One-dimensional float32 arrays through the NumPy C API. NumPy is imported the first time an
// array is needed, so `import qor_sdk` works before NumPy is loaded.

#include <Python.h>

#include <cstddef>
#include <span>
#include <vector>

#include "src/frame/ref.h"

namespace qor_sdk::call_frame {

// A caller's array read where its samples lie (any stride); never written.
class F32Array {
 public:
  size_t size() const noexcept { return size_; }
  float operator[](size_t i) const noexcept;
  // Copies the samples, in order, into `out` (size() floats).
  void copy_to(float* out) const noexcept;
  std::vector<float> to_vector() const;
  // The samples as one contiguous run in the caller's memory (unit stride, or fewer than two
  // samples, and float-aligned); null when they must be copied first.
  const float* contiguous() const noexcept;
  // The samples as one contiguous run for a core call: the caller's memory when contiguous()
  // gives it, otherwise a copy gathered into `scratch`, which must outlive the use. The data
  // pointer is never null (an empty array may have no storage; core entries take no null
  // samples). Touches no Python object, so it runs without the interpreter lock.
  std::span<const float> in_place_or_gathered(std::vector<float>& scratch) const;

 private:
  friend F32Array to_f32_array(PyObject* value);
  Ref array_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  Py_ssize_t stride_ = 0;  // in bytes, may be negative
};

// Accepts an ndarray (or subclass) with exactly one dimension whose element type is
// equivalent to native float32; refuses anything else with TypeError
// "'<type>' object is not an instance of 'ndarray'".
F32Array to_f32_array(PyObject* value);

// A new float32 array of `size` samples that owns its buffer; `*data` receives the buffer.
Ref new_f32_array(size_t size, float** data);

// A new float32 array that takes over `samples` without copying them (the array's base object
// owns the vector).
Ref f32_array_owning(std::vector<float>&& samples);

// A new float32 array holding a copy of `samples`.
Ref f32_array_from(const float* samples, size_t size);

}  // namespace qor_sdk::call_frame
