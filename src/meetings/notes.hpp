#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/operations.hpp"
#include "common/result.hpp"
#include "meetings/cancel_token.hpp"
#include "meetings/record.hpp"
#include "meetings/text_services.hpp"
#include "meetings/transcript.hpp"

// A meeting's notes: Markdown written by the local notes model or an OpenRouter model from one of
// six presets, section by section over a long transcript, stored as `notes` by a cancellable
// meeting operation. A failed run keeps the earlier notes.
namespace vx::meetings {

inline constexpr std::string_view kMeetingGenerationCancelled = "Meeting generation cancelled.";
inline constexpr std::size_t kNoteInstructionLimit = 16'384;
inline constexpr std::size_t kNoteInstructionModelLimit = 2'000;
inline constexpr std::uint32_t kNoteOutputTokens = 1'024;

// The sections of `text`, each at most `size` bytes (but never empty), cut just after the last
// Unicode white space that starts past half of the cut, else at the cut moved back to a
// character's start. Joined they give back the text.
std::vector<std::string_view> split_text_sections(std::string_view text, std::size_t size);

// Nothing, or "Meeting generation cancelled." once the token is set.
[[nodiscard]] Result<> check_generation_cancelled(const CancelToken& token);

// The system prompt of a run: the preset's prompt, the guard, the speaker-label note when both
// "Speaker 1:" and "Speaker 2:" occur, and the trimmed instructions in their wrapper when not blank.
std::string notes_system_prompt(NotesPreset preset, std::string_view transcript, std::string_view instructions);
// The section size for that prompt: 5,800 less the prompt, at least 800, at most 2,400 for
// "formattedTranscript" and 4,500 for every other preset.
std::size_t notes_section_size(NotesPreset preset, std::size_t system_prompt_bytes);

// The model work of one run: the checks of the texts, the model chosen by the AI context, one
// request per section and the section results joined. Publishes the state first.
[[nodiscard]] Result<std::string> generate_meeting_notes(const MeetingTextServices& services,
                                                         const ai::AiContext& context, std::string_view transcript,
                                                         std::string_view instructions, NotesPreset preset,
                                                         const CancelToken& token);

// The whole run on meeting `id`: the saved detail with its new notes, or the failure's text
// (stored on the meeting once the operation had begun). Every path after the AI context was read
// releases the activity handle and then publishes the state.
[[nodiscard]] Result<MeetingDetail> run_meeting_notes(const MeetingTextServices& services, std::string_view id,
                                                      NotesPreset preset, std::string_view instructions);

}  // namespace vx::meetings
