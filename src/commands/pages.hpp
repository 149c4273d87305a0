#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/rows.hpp"
#include "common/result.hpp"

// The main window's settings pages and the punctuation packages' public pages.
namespace vx::commands {

inline constexpr std::string_view kChooseSettingsPage = "Choose a settings page.";
inline constexpr std::string_view kUnknownPunctuationPackage = "Unknown punctuation package.";

// Opens or focuses the main window at a page and tells it to navigate there.
using ShowPage = std::function<Result<>(const std::string& page)>;

// One of "setup", "meetings", "dictation", "shortcuts", "appearance" or "microphone", exactly, is
// handed to `show` on the blocking pool; any other text is refused and nothing is shown.
[[nodiscard]] Result<> show_page(const ShowPage& show, const std::string& page);

// The https page of a punctuation package on the model hub: the id's package, or without one the
// installed package when that is v1, else v2.
[[nodiscard]] Result<std::string> punctuation_model_page(const std::filesystem::path& models_dir,
                                                         const std::optional<std::string>& id);
// The same page opened in the browser.
[[nodiscard]] Result<> open_punctuation_model_page(const std::filesystem::path& models_dir,
                                                   const std::optional<std::string>& id);

// open_punctuation_model_page over the models folder (show_page is a shell row).
std::vector<Row> page_rows(std::filesystem::path models_dir);

}  // namespace vx::commands
