#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cleanup/pipeline.hpp"
#include "common/result.hpp"
#include "meetings/record.hpp"
#include "meetings/text_services.hpp"

// A meeting's cleaned transcript: the recognised transcript put through the rule clean-up one
// speaker block or paragraph at a time, stored as `cleanedTranscript` as a cancellable meeting
// operation. The recognised `transcript` is never changed.
namespace vx::meetings {

inline constexpr std::string_view kMeetingCleanupCancelled = "Meeting cleanup cancelled.";

// Cleans one block or paragraph; clean_meeting_transcript unless a test puts its own here.
using PieceCleaner = std::function<Result<std::string>(const cleanup::MeetingCleanupContext&, std::string_view)>;

// The plain-text road: the text split at every "\n\n" (empty pieces kept), every piece that is not
// blank cleaned whole, the pieces joined with "\n\n"; the first failure stops the pass.
[[nodiscard]] Result<std::string> clean_transcript_paragraphs(std::string_view text,
                                                              const cleanup::MeetingCleanupContext& settings,
                                                              const PieceCleaner& clean = {});

// The whole clean-up of meeting `id` under the stored state "processingNotes": the saved detail,
// or the first failure's text (stored on the meeting, cut, when the operation had begun). Always
// ends by releasing its activity handle and then publishing the state.
[[nodiscard]] Result<MeetingDetail> run_meeting_cleanup(const MeetingTextServices& services, std::string_view id,
                                                        const PieceCleaner& clean = {});

}  // namespace vx::meetings
