/*
 * Shows a settings page inside the application or opens a punctuation model's web page. Both
 * actions run as a pool job while the caller waits. Their result starts out as the shutting-down
 * refusal, which stands unless the job replaces it.
 */
#include "commands/pages.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/task_pool.hpp"
#include "models/downloads.hpp"
#include "punctuation/model_package.hpp"
#include "setup/external_links.hpp"

namespace vx::commands {

namespace fs = std::filesystem;

namespace {

// The complete set of accepted names. The comparison is exact, so "Setup" is refused, and a new
// page must be added here and to the array's size.
constexpr std::array<std::string_view, 6> kSettingsPages = {"setup",      "meetings",   "dictation",
                                                            "shortcuts",  "appearance", "microphone"};

}  // namespace

Result<> show_page(const ShowPage& show, const std::string& page) {
  if (std::find(kSettingsPages.begin(), kSettingsPages.end(), page) == kSettingsPages.end()) {
    return fail(std::string(kChooseSettingsPage));
  }
  // An error of the wait itself is returned first; otherwise the caller gets what show returned.
  Result<> shown = fail(std::string(kPoolShuttingDown));
  VX_RETURN_IF_ERROR(task_pool().run_and_wait("show page", [&](std::stop_token) { shown = show(page); }));
  return shown;
}

Result<std::string> punctuation_model_page(const fs::path& models_dir, const std::optional<std::string>& id) {
  using punctuation::PunctuationModelId;
  // V2 is the default. Without an id, V1 is chosen only when the install state reports V1, so a
  // folder with no package leads to the V2 page. A given id that does not parse is an error and
  // does not fall back to the default.
  PunctuationModelId package = PunctuationModelId::V2;
  if (id) {
    const auto parsed = punctuation::parse_punctuation_model_id(*id);
    if (!parsed) return fail(std::string(kUnknownPunctuationPackage));
    package = *parsed;
  } else if (punctuation::punctuation_packages().punctuation_install_state(models_dir, false) ==
             PunctuationModelId::V1) {
    package = PunctuationModelId::V1;
  }
  // The hub's host is the one the model downloads come from.
  return fmt::format("https://{}/{}", models::production_download_endpoints().hub_host,
                     punctuation::punctuation_repository_id(package));
}

Result<> open_punctuation_model_page(const fs::path& models_dir, const std::optional<std::string>& id) {
  Result<> opened = fail(std::string(kPoolShuttingDown));
  VX_RETURN_IF_ERROR(task_pool().run_and_wait("open model page", [&](std::stop_token) {
    // Built inside the job because, without an id, it has to look at the models folder.
    auto address = punctuation_model_page(models_dir, id);
    opened = address ? setup::open_web_address(*address, "model page") : fail(address.error());
  }));
  return opened;
}

std::vector<Row> page_rows(fs::path models_dir) {
  std::vector<Row> rows;
  rows.push_back({"open_punctuation_model_page", [models_dir = std::move(models_dir)](const Arguments& args,
                                                                                     const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(open_punctuation_model_page(models_dir, args.get<std::optional<std::string>>("id")));
                    return Answer::null();
                  }});
  return rows;
}

}  // namespace vx::commands
