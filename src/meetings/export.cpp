/*
 * Writes one saved meeting to a given path as a document, a PDF or audio. Audio requests are
 * handed on at once; for the others the meeting is loaded, the transcript chosen, the destination
 * checked, and the text rendered and written, in that order. A destination is refused inside the
 * app's data folder, inside a legacy folder named by a migration receipt, or when it is one of the
 * meeting's own media files.
 */
#include "meetings/export.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meetings/audio_export.hpp"
#include "meetings/export_documents.hpp"
#include "meetings/library.hpp"
#include "meetings/pdf.hpp"
#include "models/install_state.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so "/data/app2" is not inside "/data/app", while a folder is
// inside itself. Nothing is resolved here, so links and ".." must be gone from both paths
// beforehand.
bool inside(const fs::path& path, const fs::path& folder) {
  // Without this an empty folder would match at once and contain every path.
  if (folder.empty()) return false;
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// A receipt's legacy folder as the canonical folder it is now, or, when it no longer resolves,
// as written with "." and ".." taken out.
fs::path protected_folder(const std::string& source_root) {
  if (auto canonical = platform::canonical_path(source_root)) return *canonical;
  // Works on the text alone: "/old/x/../data" becomes "/old/data" though neither may exist any
  // more.
  fs::path normal = fs::path(source_root).lexically_normal();
  // "/old/data/" ends in an empty component, which no destination folder has.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

Result<> check_legacy_folders(const fs::path& data_dir, const fs::path& parent) {
  const fs::path migrations = data_dir / "migrations";
  std::error_code error;
  fs::directory_iterator entries(migrations, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path& entry = entries->path();
    if (entry.extension() != ".json") continue;
    // A receipt that cannot be read refuses the export, since the folder it protects is unknown.
    // One without a text `sourceRoot` is skipped.
    VX_ASSIGN_OR_RETURN(const json::Value receipt, store::read_data_file(data_dir, entry));
    if (!receipt.is_object()) continue;
    const auto root = receipt.find("sourceRoot");
    if (root == receipt.end() || !root->is_string()) continue;
    if (inside(parent, protected_folder(root->get<std::string>()))) {
      return fail(std::string("Choose an export destination outside the original legacy data directory."));
    }
  }
  // An error in opening or listing the folder ends the loop and lands here, because a receipt not
  // seen could name the destination.
  if (error) return fail(fmt::format("Cannot inspect legacy data protection: {}", error.message()));
  return {};
}

// The record's media paths, resolved; one that does not resolve protects nothing.
std::vector<fs::path> canonical_media_paths(const MeetingRecord& record) {
  std::vector<fs::path> paths;
  for (const auto* media :
       {&record.legacy_audio, &record.legacy_microphone_audio, &record.legacy_system_audio, &record.source_media}) {
    if (!*media) continue;
    if (auto canonical = platform::canonical_path(**media)) paths.push_back(std::move(*canonical));
  }
  return paths;
}

}  // namespace

Result<> check_export_directory(const fs::path& data_dir, const fs::path& destination) {
  // The second test refuses a bare root such as "/", which names no file.
  if (destination.empty() || !destination.has_relative_path()) return fail(std::string("Choose an export destination."));
  const fs::path parent = destination.parent_path();
  // Only the parent is resolved, as the file itself need not exist yet. Resolving it also catches
  // a link that leads into a protected folder.
  auto canonical = platform::canonical_path(parent);
  if (!canonical) return fail(fmt::format("Cannot open export directory: {}", canonical.error().text()));
  // `data_dir` is compared as given, so it must already be in canonical form.
  if (inside(*canonical, data_dir)) return fail(std::string("Choose an export destination outside the app data directory."));
  return check_legacy_folders(data_dir, *canonical);
}

Result<> run_meeting_export(MeetingLibrary& library, const ExportRequest& request) {
  // Returns before the transcript choice and the destination checks below, which therefore do not
  // apply to audio.
  if (request.format == "wav" || request.format == "audio") return export_saved_audio(library, request.id, request.path);

  VX_ASSIGN_OR_RETURN(MeetingDetail detail, load_meeting_locked(library, request.id));
  if (request.transcript_version && *request.transcript_version == "cleaned") {
    if (!detail.cleaned_transcript) return fail(std::string("Clean this meeting before exporting its cleaned transcript."));
    // Replaces the transcript in this local copy only, so the renderers need not know which
    // version was asked for. No version, or "recognized", keeps the loaded one.
    detail.transcript = *detail.cleaned_transcript;
  } else if (request.transcript_version && *request.transcript_version != "recognized") {
    return fail(std::string("Choose the cleaned or recognized transcript."));
  }
  const fs::path& data_dir = library.store.data_dir();
  VX_RETURN_IF_ERROR(check_export_directory(data_dir, request.path));

  std::vector<fs::path> media;
  {
    // Held only to the end of this block, so rendering and writing do not keep the data store
    // locked.
    VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
    VX_ASSIGN_OR_RETURN(const MeetingRecord record, load_meeting(library, request.id));
    media = canonical_media_paths(record);
  }
  // A path where nothing exists cannot be one of the media files. An existing one is resolved
  // first, so a link to the original recording is recognized too.
  if (models::path_exists(request.path)) {
    auto destination = platform::canonical_path(request.path);
    if (!destination) return fail(fmt::format("Cannot resolve export destination: {}", destination.error().text()));
    if (std::find(media.begin(), media.end(), *destination) != media.end()) return fail(std::string(kExportIsOriginalMedia));
  }

  // The whole document is built in memory first, so a failed rendering leaves an existing file at
  // the destination as it was.
  std::string bytes;
  if (request.format == "pdf") {
    VX_ASSIGN_OR_RETURN(bytes, render_meeting_pdf(detail));
  } else {
    VX_ASSIGN_OR_RETURN(bytes, render_meeting_document(detail, request.format));
  }
  return store::write_file_atomic(request.path, bytes);
}

}  // namespace vx::meetings
