#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "meetings/library_state.hpp"
#include "models/resource_manager.hpp"

// Exporting a meeting's saved mixed recording as the very WAV file the recorder wrote: copied
// beside the destination under a temporary name, verified, then moved into place.
namespace vx::meetings {

// The task of `export_meeting_audio`: a media-work activity handle for the whole export (refused
// while an update restart is pending), then export_saved_audio.
[[nodiscard]] Result<> run_meeting_audio_export(MeetingLibrary& library, std::string_view id,
                                                const std::filesystem::path& destination,
                                                models::ResourceManager& resources = models::resource_manager());

// The meeting's mixed recording (its own file, else the legacy one) copied to the destination,
// refused while it records or finalises, for a destination the export check refuses, and for one
// that is the recording itself or any other media of the meeting.
[[nodiscard]] Result<> export_saved_audio(MeetingLibrary& library, std::string_view id,
                                          const std::filesystem::path& destination);

// Streams `source` into a new temporary file beside `destination`, flushes and verifies its size,
// then replaces the destination with it; on failure the temporary file is gone and the destination
// untouched.
[[nodiscard]] Result<> copy_audio_export(const std::filesystem::path& source, const std::filesystem::path& destination);

// Both paths name one file: equal canonical paths, else the same device and inode (hard links).
// Neither file is opened.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vx::meetings
