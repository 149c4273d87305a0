#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "meetings/cancel_token.hpp"
#include "meetings/diarization/run.hpp"
#include "meetings/diarization/worker.hpp"
#include "meetings/transcript.hpp"

// Speaker labels on a meeting transcription: the worker's turns given to the segments by overlap,
// by the nearest turn within a second or by the segment before, named "Speaker 1", "Speaker 2", …
// in order of first speech; and the two transcriptions of a meeting recorded per source merged
// into "You" and the other side's speakers.
namespace vx::meetings {

enum class LabellingMode {
  // The whole (mixed) recording: a segment without a turn takes the first turn's speaker, and one
  // voice alone leaves the transcript unlabelled.
  mixed,
  // The system audio of a per-source recording: a segment without a turn is "Other speakers".
  system_side,
};

// Labels the transcription in place with the worker's turns of `audio_file`. Without a models
// folder, or with nothing but blank text, nothing happens. A failed labelling becomes the warning
// "Speaker labeling failed: {text}"; only a cancel is an error ("AI operation cancelled.").
[[nodiscard]] Result<> label_transcription_speakers(const std::optional<std::filesystem::path>& models_folder,
                                                    const std::filesystem::path& audio_file,
                                                    RecognitionResult& transcription, LabellingMode mode,
                                                    const std::filesystem::path& data_dir, const CancelToken& cancel,
                                                    const diarization::SpeakerLabellingOptions& options = {});

// A transcription without segments and with non-blank text gets one segment of the whole text.
void ensure_transcription_segment(RecognitionResult& transcription);

// Gives each non-blank segment its speaker from the turns (sorting the segments by start); no
// turns change nothing.
void assign_speaker_turns(RecognitionResult& transcription, std::span<const diarization::Turn> turns,
                          LabellingMode mode);

struct MergedTranscription {
  RecognitionResult result;
  // render_transcript_with_speakers of the result, labels on.
  std::string transcript;
};

// The microphone side as "You" and the system side with its labels (or "Other speakers"), in time
// order as one transcription.
MergedTranscription merge_source_transcriptions(RecognitionResult microphone, RecognitionResult system);

}  // namespace vx::meetings
