#pragma once
// The loaded model behind a QorModel handle: the read-only file mapping and the decoded
// container that views it, shared by reference count with every object created from it.

#include <cstddef>
#include <memory>
#include <string>

#include "include/qor.h"
#include "qormodel/src/container/deserialization.h"
#include "qormodel/src/container/error.h"

namespace qor_entry {

// A read-only mapping of a whole file, unmapped on destruction.
class FileMapping {
 public:
  FileMapping(const void* address, std::size_t mapped_length) noexcept
      : address_(address), mapped_length_(mapped_length) {}
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  const std::uint8_t* data() const noexcept { return static_cast<const std::uint8_t*>(address_); }

 private:
  const void* address_;
  std::size_t mapped_length_;
};

// Members are destroyed in reverse order: the description (whose tensors view the mapping)
// goes before the mapping.
struct LoadedModel {
  std::unique_ptr<FileMapping> mapping;
  qormodel::container::ModelDescription description;
};

using SharedModel = std::shared_ptr<const LoadedModel>;

// Result code of a failed model load.
QorErrorCode model_load_error_code(const qormodel::container::ContainerError& error) noexcept;

// Another counted reference to the handle's loaded model (for objects created from it).
SharedModel share_model(const QorModel* model) noexcept;

}  // namespace qor_entry

struct QorModel {
  qor_entry::SharedModel model;
  std::string id;  // the identifier as a C string, fixed at load time
};
