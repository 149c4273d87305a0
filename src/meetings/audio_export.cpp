/*
 * Exports a meeting's mixed recording as an unchanged copy. Cheap refusals come first, then the
 * record is read again under the data-store lock to find the source and the paths that must not be
 * overwritten. Format, size and overwrite checks and the copy itself run after that lock is
 * released. The copy goes through a temporary file that is flushed and measured before it replaces
 * the destination.
 */
#include "meetings/audio_export.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "meetings/export.hpp"
#include "meetings/library.hpp"
#include "models/install_state.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoSavedAudio = "This meeting has no saved audio for the selected source.";
constexpr std::size_t kCopyBufferBytes = 64 * 1024;

// Finalising counts as recording, because the audio may not be complete until it ends.
bool is_recording(std::string_view state) { return state == status::kRecording || state == status::kFinalizing; }

Result<> refuse_recording(std::string_view state) {
  if (is_recording(state)) return fail(std::string("Stop the recording before exporting its audio."));
  return {};
}

// Links are followed, so a link to a regular file passes. A folder, a FIFO or a path without
// metadata does not.
bool is_plain_file(const fs::path& path) {
  const auto meta = platform::file_metadata(path, true);
  return meta && meta->kind == platform::FileKind::Regular;
}

// The file to copy, with the paths an export must not replace. Some of those paths may not exist.
struct ExportSource {
  fs::path source;
  std::vector<fs::path> protected_paths;
};

// Under the data-store lock: the record again, its mixed recording and every path of its media.
Result<ExportSource> collect_source(MeetingLibrary& library, std::string_view id) {
  VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(const MeetingRecord record, load_meeting(library, id));
  // Tested again because the status may have changed since the caller loaded the record under an
  // earlier lock.
  VX_RETURN_IF_ERROR(refuse_recording(record.detail.summary.status));
  VX_ASSIGN_OR_RETURN(fs::path source, resolve_meeting_audio(library.store, record, "mixed"));
  if (!is_plain_file(source)) return fail(std::string(kNoSavedAudio));
  ExportSource found{source, {source}};
  if (auto paths = meeting_audio_paths(library.store, id)) {
    found.protected_paths.insert(found.protected_paths.end(), {paths->mixed, paths->microphone, paths->system});
  }
  found.protected_paths.push_back(library.store.data_dir() / "meetings" / (std::string(id) + ".import.wav"));
  // Pointers to the optional fields avoid copying them; a field without a value adds no path.
  for (const auto* media :
       {&record.legacy_audio, &record.legacy_microphone_audio, &record.legacy_system_audio, &record.source_media}) {
    if (*media) found.protected_paths.emplace_back(**media);
  }
  return found;
}

// The copy itself, into the temporary file that the caller removes on failure.
Result<> fill_temporary(const platform::File& from, std::uint64_t size, const fs::path& temporary,
                        platform::File& to) {
  std::vector<std::byte> buffer(kCopyBufferBytes);
  std::uint64_t copied = 0;
  from.advise_sequential();
  for (;;) {
    auto got = from.read_some(buffer);
    if (!got) return fail(fmt::format("Cannot copy the meeting audio: {}", got.error().text()));
    // A read of zero bytes is the end of the file.
    if (*got == 0) break;
    const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *got);
    if (auto written = to.write_all(chunk); !written) {
      return fail(fmt::format("Cannot copy the meeting audio: {}", written.error().text()));
    }
    copied += *got;
  }
  // Flushed before the caller renames it, so that a crash cannot leave the final name on data that
  // never reached the disk.
  if (auto synced = to.sync(); !synced) return fail(fmt::format("Cannot save data: {}", synced.error().text()));
  // Closed explicitly because closing can still report a write error, which a destructor could not
  // return.
  if (auto closed = to.close(); !closed) return fail(fmt::format("Cannot save data: {}", closed.error().text()));
  auto written = platform::file_metadata(temporary, true);
  if (!written) return fail(fmt::format("Cannot verify the exported audio: {}", written.error().text()));
  // Two separate checks. The copied count catches a source that changed length: 1000 bytes at
  // opening but 1200 read is refused. The size on disk catches a temporary file that holds less or
  // more than was read.
  if (copied != size || written->size != size) {
    return fail(std::string("The exported audio is incomplete. The original recording was preserved."));
  }
  return {};
}

}  // namespace

bool is_same_file(const fs::path& a, const fs::path& b) {
  const auto canonical_a = platform::canonical_path(a);
  const auto canonical_b = platform::canonical_path(b);
  // Equal canonical paths settle it. If either path cannot be resolved or they differ, the device
  // and inode decide, and without metadata for both the answer is false.
  if (canonical_a && canonical_b && *canonical_a == *canonical_b) return true;
  // stat, not open: a FIFO in either place must not block the check.
  const auto meta_a = platform::file_metadata(a, true);
  const auto meta_b = platform::file_metadata(b, true);
  return meta_a && meta_b && meta_a->device == meta_b->device && meta_a->inode == meta_b->inode;
}

Result<> copy_audio_export(const fs::path& source, const fs::path& destination) {
  // A bare name such as "a.wav" has an empty parent path and is refused, and so is a root such as
  // "/", which has no relative part.
  if (!destination.has_relative_path() || destination.parent_path().empty()) {
    return fail(std::string("The destination has no parent directory."));
  }
  const fs::path parent = destination.parent_path();
  const auto parent_meta = platform::file_metadata(parent, true);
  if (!parent_meta || parent_meta->kind != platform::FileKind::Directory) {
    return fail(std::string("The destination directory does not exist."));
  }
  // Links are not followed here, so the link itself is seen. A destination that does not exist yet
  // has no metadata and passes.
  if (const auto meta = platform::file_metadata(destination, false); meta && meta->kind == platform::FileKind::Symlink) {
    return fail(std::string("Cannot overwrite a linked destination file."));
  }
  // Non-blocking, so that a FIFO put in the recording's place cannot stall the open.
  platform::OpenOptions read_only;
  read_only.non_blocking = true;
  auto from = platform::File::open(source, read_only);
  if (!from) return fail(fmt::format("Cannot read the saved meeting audio: {}", from.error().text()));
  // Asked of the open file, not the path, so it describes the very file that is read below.
  auto size = from->size();
  if (!size) return fail(fmt::format("Cannot inspect the saved meeting audio: {}", size.error().text()));

  // Placed in the destination's own folder, because a rename can replace a file in one step only
  // within one file system. The new id keeps exports apart.
  const fs::path temporary = parent / fmt::format(".voxtane-{}.tmp", store::new_record_id());
  auto to = platform::File::create_new(temporary);
  // Returns without the clean-up: no temporary file was created by this call, so there is none to
  // remove.
  if (!to) return fail(fmt::format("Cannot create a temporary data file: {}", to.error().text()));
  // Used for each failure between creating the temporary file and renaming it. The result of the
  // removal is ignored in favour of the first error.
  auto abandon = [&temporary](std::string message) {
    (void)platform::remove_file(temporary);
    return fail(std::move(message));
  };
  if (auto filled = fill_temporary(*from, *size, temporary, *to); !filled) return abandon(filled.error());
  if (auto moved = platform::rename_replacing(temporary, destination); !moved) {
    return abandon(fmt::format("Cannot replace the saved file: {}", moved.error().text()));
  }
  // Syncing the folder makes the rename itself durable. The temporary name is gone by now, so a
  // failure here has nothing to remove.
  if (auto synced = platform::sync_directory(parent); !synced) {
    return fail(fmt::format("Cannot replace the saved file: {}", synced.error().text()));
  }
  return {};
}

Result<> export_saved_audio(MeetingLibrary& library, std::string_view id, const fs::path& destination) {
  VX_ASSIGN_OR_RETURN(const MeetingDetail detail, load_meeting_locked(library, id));
  // An early refusal that spares the remaining work; the binding test is the one made under the
  // lock.
  VX_RETURN_IF_ERROR(refuse_recording(detail.summary.status));
  VX_RETURN_IF_ERROR(check_export_directory(library.store.data_dir(), destination));
  VX_ASSIGN_OR_RETURN(const ExportSource found, collect_source(library, id));

  // Only the extension is tested, ignoring ASCII case, so ".WAV" passes.
  if (!text::equals_ascii_ci(found.source.extension().string(), ".wav")) {
    return fail(std::string(
        "The saved audio for this meeting is not in WAV format, so it cannot be exported as an original WAV recording."));
  }
  const auto meta = platform::file_metadata(found.source, true);
  if (!meta) return fail(fmt::format("Cannot inspect the saved meeting audio: {}", meta.error().text()));
  if (meta->size == 0) return fail(std::string(kNoSavedAudio));

  // Only an existing destination can be one of the meeting's own files. It is resolved first, then
  // compared with each protected path, which also finds hard links.
  if (models::path_exists(destination)) {
    auto canonical = platform::canonical_path(destination);
    if (!canonical) return fail(fmt::format("Cannot resolve export destination: {}", canonical.error().text()));
    for (const fs::path& media : found.protected_paths) {
      if (is_same_file(*canonical, media)) return fail(std::string(kExportIsOriginalMedia));
    }
  }
  return copy_audio_export(found.source, destination);
}

Result<> run_meeting_audio_export(MeetingLibrary& library, std::string_view id, const fs::path& destination,
                                  models::ResourceManager& resources) {
  // The handle must stay a named local: it is held until the copy has finished and the function
  // returns.
  VX_ASSIGN_OR_RETURN(models::ActivityHandle handle, resources.begin_tracked_operation(models::ActivityKind::MediaSupport));
  return export_saved_audio(library, id, destination);
}

}  // namespace vx::meetings
