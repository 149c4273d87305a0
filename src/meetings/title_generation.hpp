#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "meetings/cancel_token.hpp"
#include "meetings/record.hpp"
#include "meetings/text_services.hpp"

// The automatic title of one meeting: which records still wait for one, the local text model's
// answer for a transcript and the rules it must pass, and storing it unless the meeting changed
// meanwhile. Never a cloud model.
namespace vx::meetings {

inline constexpr std::string_view kNoUsableTitle = "The model did not return a usable meeting title.";
inline constexpr std::uint32_t kTitleOutputTokens = 48;
inline constexpr std::size_t kTitleSectionBytes = 3'500;

// A meeting to title: its id and the fingerprint of its title, transcript and recognition file.
struct TitleCandidate {
  std::string id;
  std::uint64_t fingerprint = 0;
  friend bool operator==(const TitleCandidate&, const TitleCandidate&) = default;
};

// FNV-1a over the title, the transcript and the recognition file (absent and empty differ);
// stable within one run.
std::uint64_t title_fingerprint(const MeetingRecord& record);

// Not edited by the user, not running, recognised completely, with a transcript, and waiting for
// a title or still carrying "Untitled meeting" or "Imported meeting".
bool is_automatic_title_eligible(const MeetingRecord& record);

// Busy local inference, a loaded speech model or an update restart: a later pass may succeed.
bool is_transient_title_error(std::string_view error);

// The model's answer as a title: trimmed, quotation marks and apostrophes stripped from both ends,
// trimmed again; "The model did not return a usable meeting title." when that is empty, a
// placeholder, over 100 characters, holds a control character or begins with "#".
[[nodiscard]] Result<std::string> read_title_answer(std::string_view answer);

// The title for `transcript` from `model` on the local text engine, with its activity handle and
// admission; the speech model's release is asked for first in sequential memory mode.
[[nodiscard]] Result<std::string> generate_meeting_title(const MeetingTextServices& services, std::string_view model,
                                                         std::string_view transcript, const CancelToken& token);

// Titles the candidate when it is still eligible and unchanged before and after the generation and
// titles are still on; true when a title was stored. Holds the data-store lock only around reads
// and the save, never during the model call.
[[nodiscard]] Result<bool> title_one_meeting(const MeetingTextServices& services, const TitleCandidate& candidate,
                                             const CancelToken& token, std::string_view model);

}  // namespace vx::meetings
