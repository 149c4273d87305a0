/*
 * Maps a folder name to one of the application's directories, checks it and hands it to the file
 * manager callback, and wraps the diagnostics text as an answer. folder_rows binds both to their
 * command names and moves the callbacks into the rows.
 */
#include "commands/folder_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"

namespace vx::commands {

Result<> open_path(const AppFolders& folders, std::string_view kind) {
  std::filesystem::path folder;
  if (kind == "models") {
    folder = folders.models_dir;
  } else if (kind == "data") {
    folder = folders.data_dir;
  } else if (kind == "logs") {
    folder = folders.data_dir / "logs";
  } else {
    return fail(std::string(kUnknownAppFolder));
  }
  // Unreadable metadata and a plain file in the folder's place give the same message as a missing
  // folder.
  const auto metadata = platform::file_metadata(folder, true);
  if (!metadata || metadata->kind != platform::FileKind::Directory) return fail(std::string(kAppFolderMissing));
  const auto canonical = platform::canonical_path(folder);
  if (!canonical) return fail(std::string(kAppFolderMissing));
  if (!folders.open) return fail(std::string(kCannotOpenFolder) + "no file manager is available");
  const Result<> opened = folders.open(*canonical);
  if (!opened) return fail(std::string(kCannotOpenFolder) + opened.error());
  return {};
}

Result<Answer> encode_diagnostics(Result<std::string> diagnostics) {
  if (!diagnostics) return fail(std::move(diagnostics.error()));
  // The text becomes one JSON string, so JSON inside it arrives quoted and escaped, not as a
  // nested object.
  return Answer(json::Value(std::move(*diagnostics)));
}

std::vector<Row> folder_rows(std::function<Result<std::string>()> diagnostics, AppFolders folders) {
  std::vector<Row> rows;
  // Without a diagnostics callback that command gets no row; open_path gets one either way.
  if (diagnostics) {
    rows.push_back({"get_diagnostics", [diagnostics = std::move(diagnostics)](const Arguments&, const Caller&) {
                      return encode_diagnostics(diagnostics());
                    }});
  }
  rows.push_back({"open_path", [folders = std::move(folders)](const Arguments& arguments, const Caller&) -> Result<Answer> {
                    VX_RETURN_IF_ERROR(open_path(folders, arguments.get<std::string>("kind")));
                    return Answer::null();
                  }});
  return rows;
}

}  // namespace vx::commands
