#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_verification.hpp"
#include "models/readiness.hpp"
#include "punctuation/worker_protocol.hpp"

// The punctuation model package in the models folder: its two ids and folders, the installer's
// manifest, the checks that the package and the shared ONNX Runtime are intact, and the choice of
// the folder the worker loads. Checks never produce a text; `foreground` is passed to verification
// unchanged (the folder choice asks in the background, the worker's load in the foreground).
namespace vx::punctuation {

enum class PunctuationModelId : std::uint8_t { V1 = 0, V2 = 1 };

inline constexpr std::string_view kPunctuationFolder = "punctuation";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kModelFile = "model.int8.onnx";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";
inline constexpr std::string_view kConfigFile = "punct-config.json";
inline constexpr std::size_t kMaxManifestBytes = 16'384;

// "voxtane-punct-v1" / "voxtane-punct-v2".
std::string_view punctuation_model_id_text(PunctuationModelId id);
// "Voxtane Punctuation" / "Voxtane Punctuation v2".
std::string_view punctuation_display_name(PunctuationModelId id);
// "Voxtane/voxtane-punct-v1" / "Voxtane/voxtane-punct-v2".
std::string_view punctuation_repository_id(PunctuationModelId id);
// The id for exactly its text (case-sensitive), none for anything else.
std::optional<PunctuationModelId> parse_punctuation_model_id(std::string_view text);

// {root}/punctuation/{id}.
std::filesystem::path punctuation_model_dir(const std::filesystem::path& root, PunctuationModelId id);
// The ONNX Runtime library of the shared CPU speech runtime, which the worker loads.
std::filesystem::path onnx_runtime_dll_path(const std::filesystem::path& root);

struct FileRecord {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const FileRecord&) const = default;
};

struct Manifest {
  std::uint32_t schema = 1;
  std::string id;
  std::vector<FileRecord> files;
  bool operator==(const Manifest&) const = default;
};

// A valid manifest from its bytes: exactly the keys schema 1, id (a package id), files (three
// records of exactly name, bytes, sha256: each package file once, non-zero sizes whose sum fits
// 64 bits, 64-hex digests); none otherwise.
std::optional<Manifest> parse_punctuation_manifest(std::string_view bytes);
// Two-space pretty JSON in key order, no final newline.
std::string write_punctuation_manifest_text(const Manifest& manifest);
// The package's manifest when it is a regular file of at most 16,384 bytes that parses and names
// this id; none otherwise.
std::optional<Manifest> read_punctuation_manifest(const std::filesystem::path& root, PunctuationModelId id);

// The stamp of a file with links followed; none unless the path leads to a regular file. Times
// are kept in 100 ns steps.
std::optional<Stamp> stamp_file(const std::filesystem::path& path);
// Entry by entry: two nulls are equal, a null and a stamp are not, stamps by bytes and both times.
bool stamps_equal(const std::vector<std::optional<Stamp>>& a, const std::vector<std::optional<Stamp>>& b);
// The canonical path, else the absolute one, else the path unchanged; never fails.
std::filesystem::path absolutize_path(const std::filesystem::path& path);

// The checks against one readiness (its pins and verification receipts).
class PunctuationPackages {
 public:
  explicit PunctuationPackages(const models::ModelReadiness& readiness) : readiness_(readiness) {}

  // The shared runtime library against its pin.
  models::VerifyOutcome onnx_runtime_verified(const std::filesystem::path& root, bool foreground) const;
  // Every record of the package's manifest verified; no valid manifest is Missing.
  models::VerifyOutcome punctuation_package_verified(PunctuationModelId id, const std::filesystem::path& root,
                                                     bool foreground) const;
  // The worst of the two above.
  models::VerifyOutcome punctuation_model_state(PunctuationModelId id, const std::filesystem::path& root,
                                                bool foreground) const;
  // v2, else v1, whichever is Ready together with the runtime (v1 untouched when v2 qualifies).
  std::optional<PunctuationModelId> punctuation_install_state(const std::filesystem::path& root,
                                                              bool foreground) const;
  // The folder to load: the override, else the installed package, else v1's folder; with the
  // stamps of its files (manifest only without override) and of the runtime library.
  Selection find_punctuation_model(const std::filesystem::path& root,
                                   const std::optional<std::filesystem::path>& override_dir) const;
  // A fresh choice for the selection's root and override equals the selection.
  bool selection_is_current(const Selection& selection) const;

 private:
  const models::ModelReadiness& readiness_;
};

// The same with this process's pins and receipts.
const PunctuationPackages& punctuation_packages();
models::VerifyOutcome punctuation_model_state(PunctuationModelId id, const std::filesystem::path& root,
                                              bool foreground);
Selection find_punctuation_model(const std::filesystem::path& root,
                                 const std::optional<std::filesystem::path>& override_dir);
bool selection_is_current(const Selection& selection);

// The secure address of one package file at the pinned revision, or "{display name} is not
// published yet. Its download is unavailable until the upload is complete." when the revision is
// empty or holds anything but hexadecimal digits.
[[nodiscard]] Result<std::string> punctuation_download_url(PunctuationModelId id, std::string_view revision,
                                                           std::string_view file_name);

}  // namespace vx::punctuation
