/*
 * Turns a JSON list of file names, sizes and digests into groups that can be looked up by id. The
 * text comes from identity_list_text, goes through BundledIdentities::parse and then with_pins,
 * which fills missing identities from the production pin table. bundled_identities keeps the
 * outcome in a function-local static that identity_group_files reads. Because the outcome is kept,
 * a test has to set its seam before the first lookup.
 */
#include "models/bundled_identities.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "common/embedded.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "store/store.hpp"

namespace vx::models {

namespace {

// A null is a success that holds no number, which keeps "not recorded" apart from a wrong type:
// the Result carries the error, the inner optional the absence.
Result<std::optional<std::uint64_t>> optional_u64(const json::Value& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  VX_ASSIGN_OR_RETURN(std::uint64_t n, json::to_u64(v, field));
  return std::optional<std::uint64_t>(n);
}

Result<BundledIdentityFile> read_file_entry(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"name", "bytes", "sha256"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(v, "struct BundledIdentityFile", kKeys));
  BundledIdentityFile file;
  VX_ASSIGN_OR_RETURN(const json::Value* name, record.require("name"));
  VX_ASSIGN_OR_RETURN(file.name, json::to_string(*name, "name"));
  VX_ASSIGN_OR_RETURN(const json::Value* bytes, record.require("bytes"));
  VX_ASSIGN_OR_RETURN(file.bytes, optional_u64(*bytes, "bytes"));
  VX_ASSIGN_OR_RETURN(const json::Value* sha256, record.require("sha256"));
  VX_ASSIGN_OR_RETURN(file.sha256, json::to_optional_string(*sha256, "sha256"));
  return file;
}

Result<BundledIdentityGroup> read_group(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "directory", "files"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(v, "struct BundledIdentityGroup", kKeys));
  BundledIdentityGroup group;
  VX_ASSIGN_OR_RETURN(const json::Value* id, record.require("id"));
  VX_ASSIGN_OR_RETURN(group.id, json::to_string(*id, "id"));
  VX_ASSIGN_OR_RETURN(const json::Value* directory, record.require("directory"));
  VX_ASSIGN_OR_RETURN(group.directory, json::to_string(*directory, "directory"));
  VX_ASSIGN_OR_RETURN(const json::Value* files, record.require("files"));
  // Checked before the loop so that an object or a scalar is rejected. An empty array passes and
  // gives a group without files, which group_files later passes over.
  if (!files->is_array()) return fail("invalid type for `files`: expected a sequence");
  for (const json::Value& item : *files) {
    VX_ASSIGN_OR_RETURN(BundledIdentityFile file, read_file_entry(item));
    group.files.push_back(std::move(file));
  }
  return group;
}

}  // namespace

// The first failing field returns its error, so a partly filled list never leaves this function.
// The schema version and platform are stored without being compared to anything.
Result<BundledIdentities> BundledIdentities::parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error().describe());
  static constexpr std::array<std::string_view, 4> kKeys = {"schemaVersion", "platform", "trust", "groups"};
  VX_ASSIGN_OR_RETURN(auto record, json::RecordReader::open(*parsed, "struct BundledIdentities", kKeys));
  BundledIdentities out;
  VX_ASSIGN_OR_RETURN(const json::Value* schema, record.require("schemaVersion"));
  VX_ASSIGN_OR_RETURN(out.schema_version_, json::to_u32(*schema, "schemaVersion"));
  VX_ASSIGN_OR_RETURN(const json::Value* platform, record.require("platform"));
  VX_ASSIGN_OR_RETURN(out.platform_, json::to_string(*platform, "platform"));
  VX_ASSIGN_OR_RETURN(const json::Value* groups, record.require("groups"));
  if (!groups->is_array()) return fail("invalid type for `groups`: expected a sequence");
  for (const json::Value& item : *groups) {
    VX_ASSIGN_OR_RETURN(BundledIdentityGroup group, read_group(item));
    out.groups_.push_back(std::move(group));
  }
  return out;
}

BundledIdentities BundledIdentities::with_pins(const PinTable& table) const {
  struct Source {
    std::string_view group, family, model_id;
  };
  // Group ids need not equal the pin table's model ids: a file of "cleanup-model" is looked up
  // under family kLocalText, model "lfm2.5-1.2b" and its own name. A group without a line here is
  // copied unchanged.
  static constexpr std::array<Source, 3> kSources = {{
      {"moonshine-medium", pin_family::kMoonshine, "moonshine-medium"},
      {"moonshine-small", pin_family::kMoonshine, "moonshine-small"},
      {"cleanup-model", pin_family::kLocalText, "lfm2.5-1.2b"},
  }};
  BundledIdentities out = *this;
  for (BundledIdentityGroup& group : out.groups_) {
    for (const Source& source : kSources) {
      if (group.id != source.group) continue;
      for (BundledIdentityFile& file : group.files) {
        // An identity the list records stands: the pin table only fills the gaps.
        if (file.pinned()) continue;
        // Size and digest come from the same row, so a filled identity never mixes two sources. A
        // file without a row stays as the list gave it.
        if (const PinRow* row = table.find(source.family, source.model_id, file.name)) {
          file.bytes = row->bytes;
          file.sha256 = row->sha256;
        }
      }
    }
  }
  return out;
}

// The span points into this object's storage, so it must not outlive the list. An empty group does
// not end the search: a later group with the same id can still answer.
std::optional<std::span<const BundledIdentityFile>> BundledIdentities::group_files(std::string_view id) const {
  for (const BundledIdentityGroup& group : groups_) {
    if (group.id == id && !group.files.empty()) return std::span<const BundledIdentityFile>(group.files);
  }
  return std::nullopt;
}

std::optional<std::string> identity_list_text() {
  // Once the seam has a value, a file that cannot be read gives none; the embedded document is not
  // tried instead.
  if (auto seam = test_seam_value(kTestIdentityListVariable)) {
    auto text = store::read_file_capped(*seam);
    if (!text) return std::nullopt;
    return std::move(*text);
  }
  auto embedded = embedded_document(kIdentityListDocument);
  if (!embedded) return std::nullopt;
  return std::string(*embedded);
}

const BundledIdentities* bundled_identities() {
  // Parsed at the first lookup, once, whichever thread comes first; a failure stands for good.
  static const std::optional<BundledIdentities> parsed = []() -> std::optional<BundledIdentities> {
    auto text = identity_list_text();
    if (!text) return std::nullopt;
    auto list = BundledIdentities::parse(*text);
    if (!list) return std::nullopt;
    return list->with_pins(production_pin_table());
  }();
  // Points into the static, so the pointer and the spans taken through it stay valid until the
  // program exits.
  return parsed ? &*parsed : nullptr;
}

std::optional<std::span<const BundledIdentityFile>> identity_group_files(std::string_view id) {
  const BundledIdentities* list = bundled_identities();
  if (list == nullptr) return std::nullopt;
  return list->group_files(id);
}

}  // namespace vx::models
