#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/downloads.hpp"
#include "models/install_state.hpp"
#include "models/pins.hpp"
#include "models/readiness.hpp"
#include "punctuation/model_package.hpp"

// The punctuation package's step of the model installer: its pinned files and address, the
// download of each file into the staging folder, their check against the pins, the manifest, and
// the activation of the folder with receipts for every file. Every failure is returned at once,
// with nothing activated; the staging folder is left for the installer to remove.
namespace vx::punctuation {

// One pinned file of a package.
struct PackageFilePin {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const PackageFilePin&) const = default;
};

// The package's rows in the pin tables; none when the tables do not list it.
const models::PunctuationPins* punctuation_package_pins(const models::PinTables& pins, PunctuationModelId id);

// The address of one package file at the revision this build's pins record, or the "not
// published yet" sentence while none is recorded.
[[nodiscard]] Result<std::string> punctuation_download_url(PunctuationModelId id, std::string_view file_name);

// The files an install of the package fetches, in the pins' order: the "not published yet" sentence
// while no revision is recorded, "The punctuation model download is unavailable: its pinned
// checksum is not recorded." while a file has no size or digest.
[[nodiscard]] Result<std::vector<PackageFilePin>> punctuation_install_files(const models::PinTables& pins,
                                                                            PunctuationModelId id);

// Creates {root}/punctuation when missing and a fresh ".install-{id}-{uuid}" folder in it; a
// containment text, or "Cannot stage punctuation: {}".
[[nodiscard]] Result<std::filesystem::path> stage_punctuation_package(const std::filesystem::path& models_root,
                                                                      PunctuationModelId id);

// Fetches one file to `destination`; `done` is the size of the files before it.
using DownloadPackageFile = std::function<Result<>(const PackageFilePin& file,
                                                   const std::filesystem::path& destination, std::uint64_t done)>;

// What the installer hands the package step.
struct PunctuationPackageStep {
  PunctuationModelId id = PunctuationModelId::V1;
  std::vector<PackageFilePin> files;
  models::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadPackageFile download;
  // Once every file has arrived.
  std::function<void()> downloads_finished;
  std::filesystem::path staging;
  std::filesystem::path models_root;
  std::filesystem::path punctuation_folder;
  std::filesystem::path package_folder;
};

// Downloads every file into the staging folder, checks each against its pin, writes and reads back
// the manifest, moves the folder into place and records receipts for its files. "Install
// cancelled.", "The downloaded {name} did not match its pinned checksum. Nothing was installed.",
// "Cannot prepare the punctuation manifest: {}", "The punctuation package has an invalid
// manifest.", "Cannot save the punctuation manifest: {}", or the text of the step that failed.
[[nodiscard]] Result<> write_punctuation_manifest(const PunctuationPackageStep& step,
                                                  const models::ModelReadiness& readiness);

// Where the production download callback fetches from and reports to.
struct PunctuationDownloads {
  models::DownloadEndpoints endpoints;
  PunctuationModelId id = PunctuationModelId::V1;
  std::string revision;
  // The install state's entry and the figure its progress counts towards.
  std::string install_id;
  std::uint64_t progress_total = 0;
  models::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// The download callback: the file's address at the revision, then the pinned download labelled
// "punctuation model", its progress reported as `done` plus the bytes received.
[[nodiscard]] Result<> download_punctuation_file(const PunctuationDownloads& downloads, const PackageFilePin& file,
                                                 const std::filesystem::path& destination, std::uint64_t done);
// The downloads-finished callback: the install is verifying.
void mark_punctuation_downloaded(std::string_view install_id);

}  // namespace vx::punctuation
