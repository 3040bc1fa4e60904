/*
 * Turns a model id into a verified local file in two stages, a manifest lookup and then the file's
 * download, with a manifest refresh between attempts. download sets up the interrupt check and
 * settings, then runs download_or_throw and converts the exceptions it catches into a
 * DownloadResult. The manifest entry from one fetch is handed to the next, which is how a refresh
 * is told what has already been tried.
 */
#include "model-downloader/src/download.h"

#include <system_error>
#include <utility>

#include "include/qor.h"
#include "model-downloader/src/manifest_cache.h"
#include "model-downloader/src/model_file.h"
#include "model-downloader/src/settings.h"

namespace qor_model_downloader {

namespace {

std::filesystem::path download_or_throw(std::string_view model_id, const std::filesystem::path& dir,
                                        const Settings& settings) {
  const uint32_t version = qor_get_compatible_model_version();
  if (!dir.empty()) {
    // The error_code overload matters: a thrown filesystem_error would match no handler in
    // download.
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw DownloadError::io(error.message());
    // An existing non-directory at the path is refused before any request.
    if (!std::filesystem::is_directory(dir, error)) {
      throw DownloadError::io(error ? error.message()
                                    : std::make_error_code(std::errc::not_a_directory).message());
    }
  }

  ManifestEntry current = fetch_manifest(dir, nullptr, settings);
  const ModelMetadata* found = nullptr;
  try {
    found = &find_model_version(current->manifest.models, model_id, version);
  } catch (const DownloadError&) {
    // The refresh's failure, or the second lookup's, ends the call; the first lookup's is dropped.
    current = fetch_manifest(dir, current, settings);
    found = &find_model_version(current->manifest.models, model_id, version);
  }
  // found points into the manifest reached through current; the copy is what the refreshed record
  // is compared with below.
  const ModelMetadata record = *found;

  try {
    return download_model_file(record, dir, settings);
  } catch (const DownloadError& first) {
    ManifestEntry refreshed;
    const ModelMetadata* again = nullptr;
    try {
      refreshed = fetch_manifest(dir, current, settings);
      again = &find_model_version(refreshed->manifest.models, model_id, version);
    } catch (const DownloadError&) {
      // The caller sees why the download failed, not why the refresh did.
      throw first;
    }
    // The same record would fail the same way.
    if (*again == record) throw first;
    return download_model_file(*again, dir, settings);
  }
}

}  // namespace

const ModelMetadata& find_model_version(const std::map<std::string, Model>& models,
                                        std::string_view model_id, uint32_t version) {
  auto model = models.find(std::string(model_id));
  if (model == models.end()) throw DownloadError::model_not_found(std::string(model_id));
  // Version 12 gives the key "v12"; an entry stored as "12" or "v012" is not matched.
  std::string key(1, 'v');
  key += std::to_string(version);
  auto record = model->second.versions.find(key);
  if (record == model->second.versions.end()) {
    throw DownloadError::missing_compatible_version(std::string(model_id), version);
  }
  // The reference points into models, so it is valid only while the map keeps that element.
  return record->second;
}

DownloadResult download(std::string_view model_id, const std::filesystem::path& download_dir,
                        std::string proxy, const InterruptCheck& interrupted) {
  InterruptScope scope(interrupted ? &interrupted : nullptr);
  DownloadJob job;
  try {
    Settings settings = current_settings();
    settings.proxy = std::move(proxy);
    return {download_or_throw(model_id, download_dir, settings)};
  } catch (const DownloadInterrupted&) {
    return {Interrupted{}};
  } catch (const DownloadForkedAway&) {
    return {DownloadError::io(kForkedAwayText).display()};
  } catch (const DownloadError& e) {
    // A string could also convert to a path, but the exact match selects the variant's second
    // alternative, so ok() is false.
    return {e.display()};
  } catch (const std::bad_alloc&) {
    return {DownloadError::io("out of memory").display()};
  }
}

}  // namespace qor_model_downloader
