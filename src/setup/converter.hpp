#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

// The converter that "converter.json" configures, and the guard that keeps locating models or the
// converter (and the setup changes that write files) away from a running recording.
namespace vx::setup {

inline constexpr std::string_view kFinishRecordingBeforeLocating =
    "Finish recording before locating models or the converter.";

// Refuses while a meeting records or the dictation state is "loading", "listening", "finishing" or
// "cleaning"; idle and error pass.
[[nodiscard]] Result<> ensure_locate_allowed(bool meeting_recording, std::string_view dictation_state);

// The existing file (not a folder) that "converter.json" in the data directory names as its one
// JSON string, else "tools/ffmpeg" beside the running executable when that is a file; never fails.
std::optional<std::filesystem::path> configured_converter_path(const std::filesystem::path& data_dir);

// The FFmpeg program media import runs, the first that applies: the configured path (which must
// still name a file), VOXTANE_FFMPEG (or the former product's variable; it must name a file), the
// data directory's "tools/ffmpeg/bin/ffmpeg", then the first absolute PATH folder holding an
// executable "ffmpeg". The program is not run here.
[[nodiscard]] Result<std::filesystem::path> resolve_ffmpeg(const std::filesystem::path& data_dir,
                                                           const std::optional<std::filesystem::path>& configured);

}  // namespace vx::setup
