/*
 * Turns a DownloadError into its one-line text by choosing a fixed phrase by kind and adding the
 * payload, which is a failure text for some kinds and a model id for others.
 */
#include "model-downloader/src/download_error.h"

namespace qor_model_downloader {

std::string DownloadError::display() const {
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on `literal + std::string`.
  std::string text;
  switch (kind_) {
    case Kind::Io: text.append("I/O error: ").append(payload_); break;
    case Kind::ManifestDownload:
      text.append("Failed to download manifest: ").append(payload_);
      break;
    case Kind::ManifestParse: text.append("Failed to parse manifest: ").append(payload_); break;
    case Kind::ModelNotFound:
      text.append("Model `").append(payload_).append("` not found in manifest");
      break;
    // The one kind that reads version_: payload "m" with version 3 gives "Model `m` missing
    // compatible version v3".
    case Kind::MissingCompatibleVersion:
      text.append("Model `").append(payload_).append("` missing compatible version v");
      text.append(std::to_string(version_));
      break;
    case Kind::ModelFileDownload:
      text.append("Failed to download model file: ").append(payload_);
      break;
    // checksum_mismatch stores an empty payload, so the phrase stands alone.
    case Kind::ChecksumMismatch: text.append("Checksum mismatch for downloaded model"); break;
  }
  return text;
}

}  // namespace qor_model_downloader
