/*
 * Ties punctuation packages on disk to the selection that a model load starts from. A manifest is
 * parsed strictly, its sizes and digests go to the shared readiness object for verification, and
 * the outcomes decide which package folder is chosen. The choice is returned with a stamp of each
 * file it depends on, so a later call can repeat the choice and compare the two instead of hashing
 * again itself. The free functions at the end forward to one process-wide PunctuationPackages,
 * which holds only a reference to its readiness object. Unreadable or malformed input becomes an
 * empty optional or a Missing outcome.
 */
#include "punctuation/model_package.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "models/models_folder.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"

namespace vx::punctuation {

namespace fs = std::filesystem;
using models::VerifyOutcome;

namespace {

// The views point at string literals, so the texts handed out from a row stay valid for the whole
// run.
struct PackageRow {
  std::string_view id;
  std::string_view display_name;
  std::string_view repository;
};
// Indexed by the numeric value of PunctuationModelId: V1 is 0 and V2 is 1. A new package needs its
// row at the position of its enum value, because lookups go both ways by position.
constexpr std::array<PackageRow, 2> kPackages = {{
    {"voxtane-punct-v1", "Voxtane Punctuation", "Voxtane/voxtane-punct-v1"},
    {"voxtane-punct-v2", "Voxtane Punctuation v2", "Voxtane/voxtane-punct-v2"},
}};

// Used both as the exact set of names a manifest must list and as the order of the first three
// stamps in a selection.
constexpr std::array<std::string_view, 3> kPackageFiles = {kModelFile, kTokenizerFile, kConfigFile};

// The host of the public model repository that the packages are published on.
constexpr std::string_view kRepositoryHost = "https://huggingface.co";

// There is no bounds check, so the id must be one of the declared enum values.
const PackageRow& row(PunctuationModelId id) { return kPackages[static_cast<std::size_t>(id)]; }

// A SHA-256 digest is 32 bytes, hence 64 hex digits, in either case. The cast to unsigned char is
// needed because std::isxdigit is undefined for negative char values.
bool is_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Object keys are unique, so once each key is known to be allowed, equal counts mean that none is
// missing. With three allowed names, two present keys pass the loop but fail the size comparison.
// The allowed list must not repeat a name.
bool only_keys(const json::Value& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return object.size() == allowed.size();
}

// Element 0 is carried over as it is and element 1 is rounded down to a multiple of 100:
// 123,456,789 becomes 123,456,700. Stamps are compared for equality, so each time must pass
// through here before it is stored.
StampTime stamp_time(const std::array<std::int64_t, 2>& time) {
  const auto nanos = static_cast<std::uint32_t>(time[1]);
  return StampTime{time[0], nanos - nanos % 100};
}

}  // namespace

std::string_view punctuation_model_id_text(PunctuationModelId id) { return row(id).id; }
std::string_view punctuation_display_name(PunctuationModelId id) { return row(id).display_name; }
std::string_view punctuation_repository_id(PunctuationModelId id) { return row(id).repository; }

// The row index becomes the enum value, the reverse of the lookup in row().
std::optional<PunctuationModelId> parse_punctuation_model_id(std::string_view text) {
  for (std::size_t i = 0; i < kPackages.size(); ++i) {
    if (kPackages[i].id == text) return static_cast<PunctuationModelId>(i);
  }
  return std::nullopt;
}

fs::path punctuation_model_dir(const fs::path& root, PunctuationModelId id) {
  return root / kPunctuationFolder / punctuation_model_id_text(id);
}

fs::path onnx_runtime_dll_path(const fs::path& root) {
  return models::sherpa_runtime_dir(root) / platform::names::kOnnxRuntimeLibrary;
}

std::optional<Manifest> parse_punctuation_manifest(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  // The key check comes before the lookups below, so all three keys are known to exist when they
  // are read.
  if (!parsed || !parsed->is_object() || !only_keys(*parsed, {"schema", "id", "files"})) return std::nullopt;
  auto schema = json::to_u32((*parsed)["schema"], "schema");
  const json::Value& id = (*parsed)["id"];
  const json::Value& files = (*parsed)["files"];
  if (!schema || *schema != 1 || !id.is_string() || !parse_punctuation_model_id(id.get<std::string>()) ||
      !files.is_array() || files.size() != kPackageFiles.size()) {
    return std::nullopt;
  }
  Manifest manifest{*schema, id.get<std::string>(), {}};
  std::uint64_t total = 0;
  for (const json::Value& record : files) {
    // The record is const, and operator[] on a const JSON object requires the key to be present;
    // this check guarantees it.
    if (!record.is_object() || !only_keys(record, {"name", "bytes", "sha256"})) return std::nullopt;
    const json::Value& name = record["name"];
    auto size = json::to_u64(record["bytes"], "bytes");
    const json::Value& sha = record["sha256"];
    if (!name.is_string() || !size || *size == 0 || !sha.is_string() || !is_hex_digest(sha.get<std::string>())) {
      return std::nullopt;
    }
    // Compares against the room left, since adding first could wrap around. If total were 5 below
    // the maximum, a size of 6 would be refused and a size of 5 accepted.
    if (*size > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += *size;
    manifest.files.push_back({name.get<std::string>(), *size, sha.get<std::string>()});
  }
  // Together with the earlier demand for exactly three records, finding each wanted name once also
  // rules out duplicates and foreign names. The records may come in any order.
  for (std::string_view wanted : kPackageFiles) {
    const auto count = std::count_if(manifest.files.begin(), manifest.files.end(),
                                     [&](const FileRecord& r) { return r.name == wanted; });
    if (count != 1) return std::nullopt;
  }
  return manifest;
}

// Does not validate: the text parses back only if the manifest already meets the rules of
// parse_punctuation_manifest.
std::string write_punctuation_manifest_text(const Manifest& manifest) {
  json::Value v = json::Value::object();
  v["schema"] = manifest.schema;
  v["id"] = manifest.id;
  json::Value files = json::Value::array();
  for (const FileRecord& record : manifest.files) {
    json::Value r = json::Value::object();
    r["name"] = record.name;
    r["bytes"] = record.bytes;
    r["sha256"] = record.sha256;
    files.push_back(std::move(r));
  }
  v["files"] = std::move(files);
  return json::write_pretty(v);
}

std::optional<Manifest> read_punctuation_manifest(const fs::path& root, PunctuationModelId id) {
  platform::OpenOptions options;
  // Opening something like a named pipe could otherwise wait for a writer before the file kind can
  // be checked.
  options.non_blocking = true;
  auto file = platform::File::open(punctuation_model_dir(root, id) / kManifestFile, options);
  if (!file) return std::nullopt;
  auto status = file->status();
  if (!status || status->kind != platform::FileKind::Regular || status->bytes > kMaxManifestBytes) return std::nullopt;
  // The file may grow between the look and the read.
  auto bytes = file->read_up_to(kMaxManifestBytes + 1);
  // One byte more than the limit was requested, so a result of 16,385 bytes reveals a file that is
  // too large, while exactly 16,384 is still accepted.
  if (!bytes || bytes->size() > kMaxManifestBytes) return std::nullopt;
  auto manifest = parse_punctuation_manifest(*bytes);
  // A well-formed manifest of the other package, copied into this folder, is refused here.
  if (!manifest || manifest->id != punctuation_model_id_text(id)) return std::nullopt;
  return manifest;
}

std::optional<Stamp> stamp_file(const fs::path& path) {
  platform::OpenOptions options;
  options.non_blocking = true;
  auto file = platform::File::open(path, options);
  if (!file) return std::nullopt;
  auto status = file->status();
  if (!status || status->kind != platform::FileKind::Regular) return std::nullopt;
  Stamp stamp{status->bytes, stamp_time(status->modified), std::nullopt};
  // Where no creation time is reported the field stays empty, and two such stamps can still be
  // equal.
  if (status->created) stamp.created = stamp_time(*status->created);
  return stamp;
}

bool stamps_equal(const std::vector<std::optional<Stamp>>& a, const std::vector<std::optional<Stamp>>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The canonical form is tried first, so different spellings of one existing folder compare equal
// in a selection. If even the current directory cannot be read, a relative path is returned as
// given.
fs::path absolutize_path(const fs::path& path) {
  if (auto canonical = platform::canonical_path(path)) return *canonical;
  if (path.is_absolute()) return path;
  std::error_code error;
  const fs::path current = fs::current_path(error);
  return error ? path : current / path;
}

VerifyOutcome PunctuationPackages::onnx_runtime_verified(const fs::path& root, bool foreground) const {
  return readiness_.onnx_runtime_verified(root, foreground);
}

VerifyOutcome PunctuationPackages::punctuation_package_verified(PunctuationModelId id, const fs::path& root,
                                                                bool foreground) const {
  auto manifest = read_punctuation_manifest(root, id);
  if (!manifest) return VerifyOutcome::Missing;
  std::vector<models::PinnedFile> files;
  for (const FileRecord& record : manifest->files) {
    // Manifests may spell digests in upper case; verification receives them in lower case.
    files.push_back({record.name, record.bytes, lower_ascii(record.sha256)});
  }
  return readiness_.verify_file_list(files, punctuation_model_dir(root, id), root, foreground);
}

VerifyOutcome PunctuationPackages::punctuation_model_state(PunctuationModelId id, const fs::path& root,
                                                           bool foreground) const {
  // Both checks run even if the first one fails, unlike in punctuation_install_state.
  return models::combine({onnx_runtime_verified(root, foreground), punctuation_package_verified(id, root, foreground)});
}

std::optional<PunctuationModelId> PunctuationPackages::punctuation_install_state(const fs::path& root,
                                                                                 bool foreground) const {
  // Neither package is usable without the runtime, so a failure here skips reading and verifying
  // them.
  if (onnx_runtime_verified(root, foreground) != VerifyOutcome::Ready) return std::nullopt;
  for (PunctuationModelId id : {PunctuationModelId::V2, PunctuationModelId::V1}) {
    if (punctuation_package_verified(id, root, foreground) == VerifyOutcome::Ready) return id;
  }
  return std::nullopt;
}

Selection PunctuationPackages::find_punctuation_model(const fs::path& root,
                                                      const std::optional<fs::path>& override_dir) const {
  fs::path directory;
  if (override_dir) {
    directory = *override_dir;
  } else {
    // With nothing installed the v1 folder is named anyway, and the worker's load reports it missing.
    directory = punctuation_model_dir(root, punctuation_install_state(root, false).value_or(PunctuationModelId::V1));
  }
  directory = absolutize_path(directory);
  Selection selection;
  // A missing file still adds an empty entry, so positions stay fixed and its later appearance
  // shows up as a difference.
  for (std::string_view name : kPackageFiles) selection.stamps.push_back(stamp_file(directory / name));
  if (!override_dir) selection.stamps.push_back(stamp_file(directory / kManifestFile));
  selection.stamps.push_back(stamp_file(onnx_runtime_dll_path(root)));
  selection.root = absolutize_path(root);
  selection.directory = std::move(directory);
  selection.overridden = override_dir.has_value();
  return selection;
}

// Repeats the whole choice, including background verification when there is no override. A
// selection of v1 therefore stops being current once v2 is found Ready, even if no v1 file
// changed. Passing the stored directory back as the override keeps an overridden selection from
// switching to an installed package.
bool PunctuationPackages::selection_is_current(const Selection& selection) const {
  const Selection fresh = find_punctuation_model(
      selection.root, selection.overridden ? std::optional<fs::path>(selection.directory) : std::nullopt);
  return fresh.overridden == selection.overridden && fresh.root == selection.root &&
         fresh.directory == selection.directory && stamps_equal(fresh.stamps, selection.stamps);
}

const PunctuationPackages& punctuation_packages() {
  // Built on the first call; C++ guarantees that concurrent first calls construct it once.
  static const PunctuationPackages packages(models::model_readiness());
  return packages;
}

VerifyOutcome punctuation_model_state(PunctuationModelId id, const fs::path& root, bool foreground) {
  return punctuation_packages().punctuation_model_state(id, root, foreground);
}

Selection find_punctuation_model(const fs::path& root, const std::optional<fs::path>& override_dir) {
  return punctuation_packages().find_punctuation_model(root, override_dir);
}

bool selection_is_current(const Selection& selection) { return punctuation_packages().selection_is_current(selection); }

// The explicit empty test matters because std::all_of is true for an empty range. For V2, revision
// "3fa9" and file "tokenizer.json", the path after the host is
// Voxtane/voxtane-punct-v2/resolve/3fa9/tokenizer.json.
Result<std::string> punctuation_download_url(PunctuationModelId id, std::string_view revision,
                                             std::string_view file_name) {
  // A package without a recorded revision has no address either.
  const bool published = !revision.empty() && std::all_of(revision.begin(), revision.end(), [](char c) {
                           return std::isxdigit(static_cast<unsigned char>(c));
                         });
  if (!published) {
    return fail(fmt::format("{} is not published yet. Its download is unavailable until the upload is complete.",
                            punctuation_display_name(id)));
  }
  return fmt::format("{}/{}/resolve/{}/{}", kRepositoryHost, punctuation_repository_id(id), revision, file_name);
}

}  // namespace vx::punctuation
