/*
 * Turns one saved WAV file into a recognition result along one of two paths, chosen by the model
 * id. For Granite, 16 kHz mono audio is staged into fixed blocks, each block is checked for
 * speech, a planner decides where to cut, and the text of each non-silent cut joins the
 * transcript. For other models, frames are averaged to mono and fed to a recognition stream at the
 * file's own rate. Either path fills its engine slot on first use and leaves it filled for the
 * next file. The cancel flag is polled between steps, and a cancel or failure returns an error in
 * place of the text gathered so far.
 */
#include "meetings/local_transcription.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>
#include <vector>

#include "audio/mono_16k_reader.hpp"
#include "audio/speech_gate.hpp"
#include "common/ai_cancelled.hpp"
#include "common/unicode.hpp"
#include "dictation/recognition/streams.hpp"
#include "dictation/recognition/worker_stream.hpp"
#include "engines/granite_worker/runtime.hpp"
#include "engines/transcript_sections.hpp"
#include "meetings/granite_sections.hpp"

namespace vx::meetings {

namespace granite = engines::granite;

namespace {

constexpr std::string_view kIncompleteFrame = "WAV ends with an incomplete interleaved audio frame.";
constexpr std::string_view kInvalidText = "Granite worker returned invalid transcript text.";
constexpr std::string_view kTranscriptionCancelled = "Transcription cancelled.";
// Halving stops here: a shorter section is refused as it is.
constexpr std::size_t kSmallestSplit = 16'000;

// NaN and infinities become silence and the rest is held within -1 to 1, so 1.5 gives 1.0. The
// finite test has to come first, because clamping a NaN returns NaN, which would then spoil the
// whole frame's average.
float granite_sample_rule(float sample) {
  if (!std::isfinite(sample)) return 0.0f;
  return std::clamp(sample, -1.0f, 1.0f);
}

// One `Transcribe` request for the samples, checked as the worker will check them.
Result<std::string> send_section(granite::GraniteWorkerClient& client, std::span<const float> samples,
                                 const std::atomic<bool>& cancel) {
  // The body is the raw bytes of the floats, so 16,000 samples make 64,000 bytes.
  std::string body(samples.size() * sizeof(float), '\0');
  if (!body.empty()) std::memcpy(body.data(), samples.data(), body.size());
  VX_RETURN_IF_ERROR(granite::granite_section_samples(body));
  VX_ASSIGN_OR_RETURN(const granite::GraniteReply reply,
                      client.request(granite::GraniteOperation::Transcribe, body, cancel,
                                     granite::kGraniteTranscribeLimit));
  // request_granite_section compares against this exact text to decide on halving, so both places
  // must keep using the same constant.
  if (std::holds_alternative<granite::GraniteReply::InputTooLong>(reply.value)) {
    return fail(std::string(granite::kInputTooLongText));
  }
  // Any reply of another kind gives null here and is refused just like text that is too long or
  // holds a NUL byte.
  const auto* text = std::get_if<granite::GraniteReply::Text>(&reply.value);
  if (text == nullptr || text->text.size() > granite::kMaxTextBytes ||
      text->text.find('\0') != std::string::npos) {
    return fail(std::string(kInvalidText));
  }
  return text->text;
}

// The audio of one file on its way to sections: the retained track, the planner and the text.
class GraniteFileRun {
 public:
  // The client and the flag are kept by reference and must outlive the run.
  GraniteFileRun(granite::GraniteWorkerClient& client, const std::atomic<bool>& cancel)
      : client_(client), cancel_(cancel) {
    track_.retention_limit = kGraniteTrackRetention;
    staging_.reserve(kGraniteBlockSamples);
  }

  // Stages 16 kHz samples and runs the block step on every full block.
  [[nodiscard]] Result<> stage(std::span<const float> samples) {
    // The input may have any length. What does not fill a block stays staged for the next call or
    // for finish().
    for (const float s : samples) {
      staging_.push_back(s);
      if (staging_.size() == kGraniteBlockSamples) VX_RETURN_IF_ERROR(block_step());
    }
    return {};
  }

  // The shorter last block, then whatever follows the last cut.
  [[nodiscard]] Result<> finish() {
    // The short block must reach the track and the planner before the final section is asked for,
    // or the file's tail would be missing from it.
    if (!staging_.empty()) VX_RETURN_IF_ERROR(block_step());
    if (const auto rest = planner_.final_section()) {
      VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel_));
      VX_RETURN_IF_ERROR(cut(*rest));
    }
    return {};
  }

  // Complete only after finish() has succeeded; until then staged samples and audio after the last
  // cut are not in the text.
  engines::RecognitionResult take() { return transcript_.take(); }

 private:
  [[nodiscard]] Result<> block_step() {
    VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel_));
    // For Granite the companion values are the audio itself.
    VX_RETURN_IF_ERROR(audio::check_gate_alignment(track_, staging_, staging_));
    VX_ASSIGN_OR_RETURN(const audio::SpeechGateStats gate, audio::compute_speech_gate(staging_, &cancel_));
    // The length is read before the clear because the planner still needs it. One speech sample is
    // enough to mark the whole block as speech.
    const std::size_t length = staging_.size();
    staging_.clear();
    if (const auto span = planner_.add_block(length, gate.speech_samples > 0)) VX_RETURN_IF_ERROR(cut(*span));
    return {};
  }

  // Gets the span's audio from the track and adds its text under the window's own bounds. A silent
  // window returns early and adds nothing. The check after the request drops text that arrived
  // once a cancel was set.
  [[nodiscard]] Result<> cut(SectionSpan span) {
    VX_ASSIGN_OR_RETURN(const engines::AudioWindow window, engines::take_track_window(track_, span.start, span.end));
    VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel_));
    if (granite_section_is_silent(window.audio)) return {};
    VX_ASSIGN_OR_RETURN(const std::string text, request_granite_section(client_, window.audio, cancel_));
    VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel_));
    return transcript_.add_section({window.start, window.end}, text);
  }

  granite::GraniteWorkerClient& client_;
  const std::atomic<bool>& cancel_;
  audio::GatedAudioTrack track_;
  std::vector<float> staging_;
  // Its spans index into the track, so both must be given the same blocks in the same order.
  GraniteSectionPlanner planner_;
  GraniteTranscript transcript_;
};

Result<> check_transcription_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return fail(std::string(kTranscriptionCancelled));
  return {};
}

// The file read frame by frame at its own rate and fed one second at a time; reading stops early
// once a worker stream stops taking audio.
Result<> feed_file(dictation::RecognitionStream& stream, const std::filesystem::path& wav,
                   const std::atomic<bool>& cancel) {
  VX_ASSIGN_OR_RETURN(audio::WavSampleStream file, audio::open_wav_sample_stream(wav));
  const std::uint16_t channels = file.channels;
  const std::uint32_t rate = file.sample_rate;
  // A stream without a worker never counts as interrupted, so its file is read to the end.
  const auto stopped_taking = [&stream] {
    const dictation::WorkerStream* worker = stream.worker();
    return worker != nullptr && worker->interrupted;
  };
  std::vector<float> second;
  second.reserve(rate);
  float sum = 0.0f;
  std::uint16_t in_frame = 0;
  for (;;) {
    VX_RETURN_IF_ERROR(check_transcription_cancelled(cancel));
    // Two layers: an empty optional is the end of the file, while a held error is a failed read.
    auto sample = file.samples.next();
    if (!sample) break;
    if (!*sample) return fail(std::move(sample->error()));
    sum += granite_sample_rule(**sample);
    // Samples are cleaned before they are averaged: a stereo frame of 0.5 and 2.0 sums to 1.5 and
    // gives 0.75.
    if (++in_frame < channels) continue;
    second.push_back(sum / static_cast<float>(channels));
    sum = 0.0f;
    in_frame = 0;
    if (second.size() == rate) {
      VX_RETURN_IF_ERROR(dictation::feed_recognition_audio(stream, second, rate));
      second.clear();
      // This is a success, so the caller still finishes the stream and takes the outcome from
      // there.
      if (stopped_taking()) return {};
    }
  }
  // Five samples of a stereo file leave one over, which fails the file even though earlier seconds
  // were already fed.
  if (in_frame != 0) return fail(std::string(kIncompleteFrame));
  VX_RETURN_IF_ERROR(check_transcription_cancelled(cancel));
  if (!second.empty()) VX_RETURN_IF_ERROR(dictation::feed_recognition_audio(stream, second, rate));
  return {};
}

Result<engines::RecognitionResult> transcribe_with_recognition_engine(std::optional<engines::SpeechEngine>& slot,
                                                                      const std::filesystem::path& models_dir,
                                                                      const dictation::SharedRecognitionSettings& settings,
                                                                      const std::filesystem::path& wav,
                                                                      std::string_view model_id,
                                                                      const std::atomic<bool>& cancel) {
  // The model id counts only while the slot is empty. A filled slot is used as it is, so changing
  // the model needs release() first.
  if (!slot) {
    VX_ASSIGN_OR_RETURN(engines::SpeechEngine loaded,
                        dictation::load_recognition_model(models_dir, model_id, &cancel, settings));
    slot.emplace(std::move(loaded));
  }
  VX_RETURN_IF_ERROR(check_transcription_cancelled(cancel));
  VX_ASSIGN_OR_RETURN(dictation::RecognitionStream stream, dictation::begin_recognition_stream(*slot, &cancel));
  // A failed feed closes the stream instead of finishing it; the engine stays in its slot.
  if (auto fed = feed_file(stream, wav, cancel); !fed) {
    dictation::close_recognition_stream(std::move(stream));
    return fail(std::move(fed.error()));
  }
  VX_ASSIGN_OR_RETURN(engines::RecognitionResult result, dictation::finish_recognition_stream(std::move(stream)));
  // A cancel that came while the stream finished drops what it gave.
  VX_RETURN_IF_ERROR(check_transcription_cancelled(cancel));
  return result;
}

}  // namespace

// Calls itself on each half when the model finds the section too long. The limit is tested on the
// refused piece: 20,000 samples still split into two of 10,000, but a refused 16,000 returns the
// error.
Result<std::string> request_granite_section(granite::GraniteWorkerClient& client, std::span<const float> samples,
                                            const std::atomic<bool>& cancel) {
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel));
  auto text = send_section(client, samples, cancel);
  if (text) return text;
  if (text.error() != granite::kInputTooLongText) {
    // Only a section the model found too long is worth sending again; the worker that failed
    // otherwise is not trusted with more.
    client.shutdown();
    return text;
  }
  if (client.stopped() || samples.size() <= kSmallestSplit) return text;
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel));
  // With an odd count the second half takes the extra sample: 20,001 becomes 10,000 and 10,001.
  const std::size_t half = samples.size() / 2;
  VX_ASSIGN_OR_RETURN(std::string first, request_granite_section(client, samples.first(half), cancel));
  VX_ASSIGN_OR_RETURN(const std::string second, request_granite_section(client, samples.subspan(half), cancel));
  // The space goes in only between two non-empty texts, so an empty half leaves no stray blank.
  if (!first.empty() && !second.empty()) first += ' ';
  first += second;
  return first;
}

Result<engines::RecognitionResult> transcribe_file_with_granite(std::optional<granite::GraniteWorkerClient>& slot,
                                                                const std::filesystem::path& models_dir,
                                                                const std::filesystem::path& wav,
                                                                const std::atomic<bool>& cancel,
                                                                const granite::GraniteClientOptions& options) {
  // The slot is filled only after a successful start, so a failed start leaves it empty for the
  // next attempt.
  if (!slot) {
    VX_ASSIGN_OR_RETURN(granite::GraniteWorkerClient started, granite::start_granite_worker(models_dir, cancel, options));
    slot.emplace(std::move(started));
  }
  VX_ASSIGN_OR_RETURN(audio::Mono16kReader reader, audio::Mono16kReader::open(wav, granite_sample_rule));
  GraniteFileRun run(*slot, cancel);
  // The reader hands over one source second at a time; the flag is read before each.
  std::vector<float> second;
  second.reserve(audio::kMeetingSampleRate + 1);
  for (;;) {
    VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel));
    second.clear();
    VX_ASSIGN_OR_RETURN(const bool more, reader.next_block(second));
    if (!more) break;
    VX_RETURN_IF_ERROR(run.stage(second));
  }
  // Checked before finish(), so a file that breaks off inside a frame costs no further requests.
  if (reader.ended_inside_frame()) return fail(std::string(kIncompleteFrame));
  VX_RETURN_IF_ERROR(run.finish());
  return run.take();
}

// Only stores its arguments; an engine starts with the first file that needs it.
MeetingSpeechEngines::MeetingSpeechEngines(std::filesystem::path models_dir, std::function<void()> publish,
                                           dictation::SharedRecognitionSettings recognition,
                                           engines::granite::GraniteClientOptions granite_options)
    : models_dir_(std::move(models_dir)),
      publish_(std::move(publish)),
      recognition_(std::move(recognition)),
      granite_options_(std::move(granite_options)) {}

MeetingSpeechEngines::~MeetingSpeechEngines() { release(); }

void MeetingSpeechEngines::release() {
  granite_.reset();
  if (engine_) {
    // Moving the engine out leaves the optional engaged, so the reset is what makes the next file
    // load again. A second release() finds both slots empty and does nothing.
    engines::drop_speech_engine(std::move(*engine_));
    engine_.reset();
  }
}

Result<engines::RecognitionResult> transcribe_with_granite_worker(MeetingSpeechEngines& engines,
                                                                  const std::filesystem::path& wav,
                                                                  std::string_view model_id,
                                                                  const std::atomic<bool>& cancel) {
  // Runs for each file, before any engine is started; an empty function is skipped.
  if (engines.publish_) engines.publish_();
  if (model_id == kGraniteSpeechModel) {
    return transcribe_file_with_granite(engines.granite_, engines.models_dir_, wav, cancel, engines.granite_options_);
  }
  return transcribe_with_recognition_engine(engines.engine_, engines.models_dir_, engines.recognition_, wav, model_id,
                                            cancel);
}

}  // namespace vx::meetings
