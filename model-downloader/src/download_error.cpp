#include "model-downloader/src/download_error.h"

namespace qor_model_downloader {

std::string DownloadError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + payload_;
    case Kind::ManifestDownload:
      return "Failed to download manifest: " + payload_;
    case Kind::ManifestParse:
      return "Failed to parse manifest: " + payload_;
    case Kind::ModelNotFound:
      return "Model `" + payload_ + "` not found in manifest";
    case Kind::MissingCompatibleVersion:
      return "Model `" + payload_ + "` missing compatible version v" + std::to_string(version_);
    case Kind::ModelFileDownload:
      return "Failed to download model file: " + payload_;
    case Kind::ChecksumMismatch:
      return "Checksum mismatch for downloaded model";
  }
  return payload_;
}

}  // namespace qor_model_downloader
