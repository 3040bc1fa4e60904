#pragma once
// The downloader's failure value. Its display text is the only form in which a failure leaves
// the downloader; every payload is the text of the failure where it happened (a file-system
// error, an HTTP client error, a JSON reader error).

#include <cstdint>
#include <string>

namespace qor_model_downloader {

class DownloadError {
 public:
  enum class Kind {
    Io,
    ManifestDownload,
    ManifestParse,
    ModelNotFound,
    MissingCompatibleVersion,
    ModelFileDownload,
    ChecksumMismatch,
  };

  static DownloadError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static DownloadError manifest_download(std::string text) {
    return {Kind::ManifestDownload, std::move(text)};
  }
  static DownloadError manifest_parse(std::string text) {
    return {Kind::ManifestParse, std::move(text)};
  }
  static DownloadError model_not_found(std::string model_id) {
    return {Kind::ModelNotFound, std::move(model_id)};
  }
  static DownloadError missing_compatible_version(std::string model_id, uint32_t version) {
    DownloadError e{Kind::MissingCompatibleVersion, std::move(model_id)};
    e.version_ = version;
    return e;
  }
  static DownloadError model_file_download(std::string text) {
    return {Kind::ModelFileDownload, std::move(text)};
  }
  static DownloadError checksum_mismatch() { return {Kind::ChecksumMismatch, {}}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& payload() const noexcept { return payload_; }
  // The display form, e.g. "Failed to download manifest: http status: 503".
  std::string display() const;

 private:
  DownloadError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
  uint32_t version_ = 0;
};

}  // namespace qor_model_downloader
