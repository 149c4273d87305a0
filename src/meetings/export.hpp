#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "meetings/library_state.hpp"

// Exporting one stored meeting to a file the user chose: a document (text, Markdown, HTML, PDF)
// or the saved WAV recording, after the checks that keep the export away from the application's own
// data and the meeting's own media. An existing file is replaced only by a complete one.
namespace vx::meetings {

inline constexpr std::string_view kExportIsOriginalMedia =
    "The export destination is original meeting media. Choose a different filename.";

struct ExportRequest {
  std::string id;
  std::filesystem::path path;
  std::string format;                             // "text", "markdown", "html", "pdf", "wav" or "audio"
  std::optional<std::string> transcript_version;  // "recognized" (also when absent) or "cleaned"
};

// The export task of `export_meeting`: "wav" and "audio" export the saved recording, the other
// formats render the meeting (the chosen transcript) and write it atomically. The meeting itself
// is never written.
[[nodiscard]] Result<> run_meeting_export(MeetingLibrary& library, const ExportRequest& request);

// Refuses a destination without a parent folder, one whose folder cannot be resolved, and one
// inside the data folder or inside a legacy data folder that a "migrations" receipt names.
[[nodiscard]] Result<> check_export_directory(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& destination);

}  // namespace vx::meetings
