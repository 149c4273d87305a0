/*
 * Finds the FFmpeg program and refuses locate requests while a recording is under way. One lookup
 * treats a bad configuration as absent and moves on, while the other reports it as an error. Both
 * accept a candidate by the same file test.
 */
#include "setup/converter.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"
#include "platform/search_path.hpp"
#include "models/media_support.hpp"
#include "store/store.hpp"

namespace vx::setup {

namespace fs = std::filesystem;

namespace {

// Links are followed, so a link to a folder is refused like the folder itself. Execute permission
// is not tested, and a path without readable metadata counts as no file.
bool names_a_file(const fs::path& path) {
  const auto meta = platform::file_metadata(path, /*follow_links=*/true);
  return meta && meta->kind != platform::FileKind::Directory;
}

}  // namespace

Result<> ensure_locate_allowed(bool meeting_recording, std::string_view dictation_state) {
  if (meeting_recording || dictation_state == "loading" || dictation_state == "listening" ||
      dictation_state == "finishing" || dictation_state == "cleaning") {
    return fail(std::string(kFinishRecordingBeforeLocating));
  }
  return {};
}

std::optional<fs::path> configured_converter_path(const fs::path& data_dir) {
  // An unreadable file, invalid JSON, a value that is not a string or a path that names no file
  // all fall through to the copy beside the executable.
  if (auto bytes = store::read_file_capped(data_dir / models::kConverterFile)) {
    auto parsed = json::parse_strict(*bytes);
    if (parsed && parsed->is_string()) {
      fs::path configured = parsed->get<std::string>();
      if (names_a_file(configured)) return configured;
    }
  }
  if (auto executable = platform::current_executable_path()) {
    const fs::path beside = executable->parent_path() / "tools" /
                            (std::string(platform::names::kFfmpeg) + std::string(platform::names::kExecutableSuffix));
    if (names_a_file(beside)) return beside;
  }
  return std::nullopt;
}

Result<fs::path> resolve_ffmpeg(const fs::path& data_dir, const std::optional<fs::path>& configured) {
  // A configured path or variable that is set but names no file ends the search with an error.
  // Falling through would run a different FFmpeg from the one chosen and hide the wrong setting.
  if (configured) {
    if (names_a_file(*configured)) return *configured;
    return fail("The configured FFmpeg executable does not exist.");
  }
  if (const auto variable = store::read_app_env("FFMPEG")) {
    const fs::path named(*variable);
    if (names_a_file(named)) return named;
    return fail("VOXTANE_FFMPEG does not point to an executable file.");
  }
  const std::string program = std::string(platform::names::kFfmpeg) + std::string(platform::names::kExecutableSuffix);
  const fs::path tools = data_dir / "tools" / "ffmpeg" / "bin" / program;
  if (names_a_file(tools)) return tools;
  if (auto found = platform::find_on_search_path(program, platform::inherited_search_path())) return fs::path(*found);
  return fail("FFmpeg is required for media import. Install FFmpeg or set VOXTANE_FFMPEG to its executable.");
}

}  // namespace vx::setup
