#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vx {
class TaskPool;
}

// Pages opened in the user's browser. The pages never hand over an address of their own choosing:
// they name a fixed legal page, a model or a licence group's link, and only what that name resolves
// to is opened.
namespace vx::setup {

inline constexpr std::string_view kInvalidWebAddress = "Invalid web address.";
inline constexpr std::string_view kTrademarkPage = "https://voxtane.app/trademark";
inline constexpr std::string_view kPrivacyPage = "https://voxtane.app/privacy";
inline constexpr std::string_view kShareAlikeLegalCode = "https://creativecommons.org/licenses/by-sa/4.0/legalcode.en";

// Accepts an https address with a host and without credentials ("Invalid web address."), then
// starts the browser on the unchanged text without waiting for it ("Cannot open the {label}: {}").
[[nodiscard]] Result<> open_web_address(std::string_view address, std::string_view label);

// The same as a task of the pool; a task that could not run or threw gives its failure text.
[[nodiscard]] Result<> open_external_link(TaskPool& pool, std::string_view address, std::string_view label);

// One of the two legal pages, by its exact address ("Unknown legal link.").
[[nodiscard]] Result<> open_legal_link(TaskPool& pool, std::string_view url);

// One row of the model licence catalog.
struct ModelLicense {
  std::vector<std::string> catalogIds;
  std::string kind;
  std::string license;
  std::string licenseUrl;
};

// Reads a model licence catalog; "Cannot read the model license catalog: {}".
[[nodiscard]] Result<std::vector<ModelLicense>> parse_model_licenses(std::string_view text);
// The embedded catalog, parsed on first use; the outcome is kept.
[[nodiscard]] const Result<std::vector<ModelLicense>>& model_license_catalog();

// The licence page of a model: the punctuation packages' share-alike legal code without reading
// the catalog, else the first "model" row listing the id ("Unknown model license."), whose name
// and https address must hold ("Invalid model license URL.").
[[nodiscard]] Result<std::string> model_license_address(std::string_view id,
                                                        const Result<std::vector<ModelLicense>>& catalog);
[[nodiscard]] Result<> open_model_license(TaskPool& pool, std::string_view id);

// The link at the zero-based index of a download licence group ("Unknown license link.").
[[nodiscard]] Result<> open_download_license(TaskPool& pool, std::string_view group, std::uint64_t index);

}  // namespace vx::setup
