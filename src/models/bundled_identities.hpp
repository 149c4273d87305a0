#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/pin_table.hpp"
#include "models/pinned_file.hpp"

// The identities of the files that come with a pre-provisioned models folder (the Moonshine
// runtime and models, the clean-up model, the llama.cpp builds), compiled into the program so that
// a folder chosen at run time can neither supply nor alter them.
namespace vx::models {

inline constexpr std::string_view kIdentityListDocument = "models/identity-list.json";

using BundledIdentityFile = PinnedFile;

struct BundledIdentityGroup {
  std::string id;
  // Relative to a located models folder, "/" between plain names (checked where it is used).
  std::string directory;
  std::vector<BundledIdentityFile> files;
};

// The variable of the test seam that names a file read in place of the embedded list.
inline constexpr std::string_view kTestIdentityListVariable = "VOXTANE_TEST_IDENTITY_LIST";

class BundledIdentities {
 public:
  // Reads `schemaVersion`, `platform` and `groups` (each with `id`, `directory` and `files`, each
  // file with `name`, `bytes` and `sha256`, the last two null when not recorded); every other key
  // is skipped. A missing key, a repeated key or a wrong type rejects the document; the values are
  // judged by their users.
  [[nodiscard]] static Result<BundledIdentities> parse(std::string_view text);

  // This list with every file of "moonshine-medium", "moonshine-small" and "cleanup-model" whose
  // identity it does not record taking the size and digest of its row in the pin table (the same
  // model, the same name), where there is one.
  BundledIdentities with_pins(const PinTable& table) const;

  // The files of the first group with exactly this id and a non-empty list; none otherwise.
  std::optional<std::span<const BundledIdentityFile>> group_files(std::string_view id) const;
  std::span<const BundledIdentityGroup> groups() const { return groups_; }
  std::uint32_t schema_version() const { return schema_version_; }
  const std::string& platform() const { return platform_; }

 private:
  BundledIdentities() = default;
  std::uint32_t schema_version_ = 0;
  std::string platform_;
  std::vector<BundledIdentityGroup> groups_;
};

// The list's text: the file the test seam names (where it is compiled in and set), else the
// embedded document; none when that cannot be read.
std::optional<std::string> identity_list_text();

// identity_list_text() with the production pin table's digests, built once for the process; none
// when it does not parse.
const BundledIdentities* bundled_identities();

// bundled_identities()->group_files(id); none when the list did not parse.
std::optional<std::span<const BundledIdentityFile>> identity_group_files(std::string_view id);

}  // namespace vx::models
