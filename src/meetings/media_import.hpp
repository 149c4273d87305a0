#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "meetings/library_state.hpp"
#include "meetings/record.hpp"

namespace vx::models {
class ResourceManager;
}

// A media file becomes a new meeting: FFmpeg converts its first audio stream into the meeting's
// 16 kHz mono 16-bit WAV, bounded in input size, output size and time, as a cancellable meeting
// operation in the state "importing".
namespace vx::meetings {

inline constexpr std::string_view kMediaImportCancelled = "Media import cancelled.";
inline constexpr std::string_view kImportedMeetingTitle = "Imported meeting";

struct MediaImportLimits {
  std::uint64_t max_input_bytes = 34'359'738'368;   // 32 GiB
  std::uint64_t max_output_bytes = 2'147'483'648;   // 2 GiB
  std::chrono::milliseconds max_time = std::chrono::seconds(900);
  std::chrono::milliseconds poll = std::chrono::milliseconds(40);
};

// What an import needs of the application.
struct MediaImportServices {
  MeetingLibrary& library;
  // Publishes the state snapshot; called with no lock held.
  std::function<void()> publish_state;
  // resource_manager() when null.
  models::ResourceManager* resources = nullptr;
  MediaImportLimits limits = {};
};

// The first 200 characters of the file name without its extension, or "Imported meeting" when
// that is blank.
std::string imported_meeting_title(const std::filesystem::path& media);

// FFmpeg's arguments: the first audio stream of `media` as 16 kHz mono 16-bit WAV in `converted`.
std::vector<std::string> media_conversion_arguments(const std::filesystem::path& media,
                                                    const std::filesystem::path& converted);

// The whole import of `media` (made absolute first): the saved detail of the new meeting, or the
// failure text, stored on the meeting ("failed") once its record exists, unless it was cancelled.
// Publishes the state when the record is created and when the import ends.
[[nodiscard]] Result<MeetingDetail> run_media_import(const MediaImportServices& services,
                                                     const std::filesystem::path& media);

}  // namespace vx::meetings
