#pragma once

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
  std::vector<BundledIdentityFile> files;
};

class BundledIdentities {
 public:
  // Reads `groups` (each with `id` and `files`, each file with `name`, `bytes` and `sha256`, the
  // last two null when not recorded); every other key is skipped. A missing key, a repeated key or
  // a wrong type rejects the document.
  [[nodiscard]] static Result<BundledIdentities> parse(std::string_view text);

  // This list with every file of "moonshine-medium", "moonshine-small" and "cleanup-model" that has
  // a row in the pin table (the same model, the same name) taking that row's size and digest.
  BundledIdentities with_pins(const PinTable& table) const;

  // The files of the first group with exactly this id and a non-empty list; none otherwise.
  std::optional<std::span<const BundledIdentityFile>> group_files(std::string_view id) const;
  std::span<const BundledIdentityGroup> groups() const { return groups_; }

 private:
  BundledIdentities() = default;
  std::vector<BundledIdentityGroup> groups_;
};

// The embedded list with the production pin table's digests, built once for the process; none
// when it does not parse.
const BundledIdentities* bundled_identities();

// bundled_identities()->group_files(id); none when the list did not parse.
std::optional<std::span<const BundledIdentityFile>> identity_group_files(std::string_view id);

}  // namespace vx::models
