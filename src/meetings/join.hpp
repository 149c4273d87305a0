#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "meetings/library_state.hpp"
#include "meetings/record.hpp"
#include "store/store.hpp"

namespace vx::models {
class ResourceManager;
}

// Joining 2 to 32 saved meetings into one new meeting whose audio is theirs laid end to end, with
// joined microphone and system tracks when every source has them. The sources are only read.
namespace vx::meetings {

inline constexpr std::size_t kMinJoinedMeetings = 2;
inline constexpr std::size_t kMaxJoinedMeetings = 32;

// One 16-bit PCM mono audio file of a source, as opened for joining.
struct JoinTrack {
  std::filesystem::path path;
  std::uint64_t data_offset = 0;
  std::uint64_t data_len = 0;  // bytes of sample data
  std::uint32_t sample_rate = 0;
};

struct JoinSource {
  MeetingRecord record;
  JoinTrack mixed;
  // The microphone and system tracks, when the source has both.
  std::optional<std::pair<JoinTrack, JoinTrack>> separate;
};

// The temporary and final name of each file of the joined meeting.
struct JoinOutputFile {
  std::filesystem::path temporary;
  std::filesystem::path final_path;
};
struct JoinOutputPaths {
  JoinOutputFile mixed;
  JoinOutputFile microphone;
  JoinOutputFile system;
};

// What a join needs of the application.
struct MeetingJoinServices {
  MeetingLibrary& library;
  // Publishes the state snapshot; called with no lock held.
  std::function<void()> publish_state;
  // resource_manager() when null.
  models::ResourceManager* resources = nullptr;
  // Called with the new meeting's id once it exists and before its audio is copied, with no lock
  // held; lets a caller watch the meeting in the state "importing".
  std::function<void(const std::string&)> on_created = {};
};

// The saved audio at `path` when it is 16-bit mono PCM at a rate above zero; else the reader's
// text or "Only Voxtane recordings (16-bit mono PCM) can be joined.".
[[nodiscard]] Result<JoinTrack> open_join_track(const std::filesystem::path& path);

// The three files of the new meeting `id`, every path checked against the data directory.
[[nodiscard]] Result<JoinOutputPaths> join_output_paths(const store::StoreContext& store, std::string_view id);

// The longest of a source's tracks in seconds (whole samples over the track's rate).
double join_track_duration(const JoinSource& source);

// Writes the joined files of meeting `id` (the mixed one, and with `separate` the microphone and
// system ones), each source filling the same share of samples in each, and moves them into place
// without replacing anything; the final mixed file's duration in seconds.
[[nodiscard]] Result<double> write_joined_audio(const store::StoreContext& store, std::string_view id,
                                                std::span<const JoinSource> sources, bool separate);

// The outages not caused by recognition, moved later by `offset` seconds.
std::vector<AudioOutage> shift_audio_outages(std::span<const AudioOutage> outages, double offset);
// Each warning as "Part {part}: {warning}".
std::vector<std::string> label_part_warnings(std::span<const std::string> warnings, std::size_t part);

// The whole join of `ids` in that order into a new "ready" meeting: its detail, or the first
// refusal or failure (stored on the new meeting as "failed" once it exists). Publishes the state
// whenever the activity handle was taken.
[[nodiscard]] Result<MeetingDetail> run_meeting_join(const MeetingJoinServices& services,
                                                     std::span<const std::string> ids,
                                                     const std::optional<std::string>& title);

}  // namespace vx::meetings
