// Model entries: loading a container file into a shared, memory-mapped model and answering
// questions about it.

#include "core/entry/model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "core/entry/entry_api.h"
#include "qormodel/src/container/value_reader.h"
#include "zirvo/src/base/utf8.h"

namespace qor_entry {

namespace {

using qormodel::container::ContainerError;
using qormodel::container::ContainerErrorKind;
using qormodel::metadata::StftConfig;

// Closes the descriptor on every path out of the load.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

ContainerError io_failure(const char* path) { return ContainerError::io(path, errno); }

// Opens, examines and maps the file; the reader's failures and ours travel as one type.
qormodel::container::Result<std::shared_ptr<LoadedModel>> load(const char* path) {
  // Non-blocking so that a FIFO or other special file cannot hang the caller; such files then
  // fail to map.
  FileDescriptor fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return io_failure(path);

  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return io_failure(path);
  if (status.st_size < 0) {
    // "memory map length overflows isize"
    return ContainerError::io(path, EOVERFLOW);
  }
  const std::size_t length = static_cast<std::size_t>(status.st_size);
  // An empty file is mapped as one byte and then refused by the reader.
  const std::size_t mapped_length = length == 0 ? 1 : length;
  void* address = ::mmap(nullptr, mapped_length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (address == MAP_FAILED) return io_failure(path);

  auto loaded = std::make_shared<LoadedModel>();
  loaded->mapping = std::make_unique<FileMapping>(address, mapped_length);
  auto description =
      qormodel::container::deserialization::read_model_container(loaded->mapping->data(), length);
  if (!description.ok()) return std::move(description).error();
  loaded->description = std::move(description).value();
  return loaded;
}

StftConfig model_stft(const QorModel* model) noexcept {
  return model->model->description.metadata.stft_config();
}

}  // namespace

FileMapping::~FileMapping() { ::munmap(const_cast<void*>(address_), mapped_length_); }

QorErrorCode model_load_error_code(const ContainerError& error) noexcept {
  switch (error.kind) {
    case ContainerErrorKind::UnsupportedVersion: return QOR_ERROR_MODEL_VERSION_UNSUPPORTED;
    case ContainerErrorKind::Misaligned: return QOR_ERROR_MODEL_DATA_UNALIGNED;
    case ContainerErrorKind::Io: return QOR_ERROR_FILE_SYSTEM;
    default: return QOR_ERROR_MODEL_INVALID;
  }
}

SharedModel share_model(const QorModel* model) noexcept {
  return model == nullptr ? nullptr : model->model;
}

}  // namespace qor_entry

QOR_API QorErrorCode qor_model_create_from_file(QorModel** out, const char* path) noexcept {
  if (out == nullptr || path == nullptr) return QOR_ERROR_NULL_POINTER;
  const std::size_t path_length = std::strlen(path);
  if (!zirvo::utf8::is_valid(std::string_view(path, path_length))) {
    return QOR_ERROR_FILE_PATH_INVALID;
  }
  auto loaded = qor_entry::load(path);
  if (!loaded.ok()) return qor_entry::model_load_error_code(loaded.error());

  const std::string& identifier = loaded.value()->description.identifier;
  if (identifier.find('\0') != std::string::npos) return QOR_ERROR_MODEL_INVALID;
  auto* handle = new QorModel{std::move(loaded).value(), identifier};
  *out = handle;
  return QOR_ERROR_SUCCESS;
}

QOR_API void qor_model_destroy(QorModel* model) noexcept { delete model; }

QOR_API const char* qor_model_get_id(const QorModel* model) noexcept {
  return model == nullptr ? nullptr : model->id.c_str();
}

QOR_API QorErrorCode qor_model_get_optimal_block_size(const QorModel* model, uint32_t sample_rate,
                                                      size_t* out) noexcept {
  if (model == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  const auto stft = qor_entry::model_stft(model);
  if (stft.sample_rate == 0) {
    // A model without a rate has no block size that matches its hop.
    *out = 0;
    return QOR_ERROR_SUCCESS;
  }
  // The hop comes from the file: widen so that rate x hop cannot wrap, then saturate.
  const unsigned __int128 block =
      static_cast<unsigned __int128>(sample_rate) * stft.hop_size / stft.sample_rate;
  *out = block > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                    : static_cast<size_t>(block);
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_model_get_optimal_sample_rate(const QorModel* model,
                                                       uint32_t* out) noexcept {
  if (model == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  *out = qor_entry::model_stft(model).sample_rate;
  return QOR_ERROR_SUCCESS;
}
