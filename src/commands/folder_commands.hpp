#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/rows.hpp"
#include "common/result.hpp"

// Opening one of the application's folders in the desktop's file manager, and the diagnostics
// command beside it.
namespace vx::commands {

inline constexpr std::string_view kUnknownAppFolder = "Unknown app folder.";
inline constexpr std::string_view kAppFolderMissing = "The app folder does not exist yet.";
inline constexpr std::string_view kCannotOpenFolder = "Cannot open the folder: ";

struct AppFolders {
  std::filesystem::path models_dir;
  std::filesystem::path data_dir;
  // Hands the folder to the file manager without waiting; the error is the system's text.
  std::function<Result<>(const std::filesystem::path& folder)> open;
};

// "models", "data" or "logs" (the "logs" folder of the data directory), exactly so written; the
// folder must exist, and is handed over in its canonical form.
[[nodiscard]] Result<> open_path(const AppFolders& folders, std::string_view kind);

// The text of get_diagnostics as the JSON string both channels answer with; an error passes through.
[[nodiscard]] Result<Answer> encode_diagnostics(Result<std::string> diagnostics);

// get_diagnostics over `diagnostics` (the compact JSON text) and open_path over `folders`.
std::vector<Row> folder_rows(std::function<Result<std::string>()> diagnostics, AppFolders folders);

}  // namespace vx::commands
