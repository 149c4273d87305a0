/*
 * Takes a saved meeting from request to stored transcript. Preparation checks the request, picks
 * model and audio files, and as its last step begins the meeting's operation; the run then
 * transcribes through a local or a cloud function handed to one shared routine, which chooses
 * between the two source tracks and the mixed file. The outcome, good or bad, is written to the
 * meeting under the job's cancel token. Finishing has a turning point: until it takes the
 * operation, failures end it through the token, and afterwards they are recorded on the record it
 * holds. The data store lock is held for short blocks during preparation, not across the run.
 */
#include "meetings/transcription.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "ai/settings.hpp"
#include "audio/mono_16k_reader.hpp"
#include "audio/resample.hpp"
#include "common/ai_cancelled.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "meetings/library.hpp"
#include "meetings/operations.hpp"
#include "meetings/recognition_result.hpp"
#include "meetings/transcript.hpp"
#include "models/readiness.hpp"
#include "store/settings.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"
#include "store/uuids.hpp"

namespace vx::meetings {

namespace fs = std::filesystem;

namespace {

// The limit is inclusive: a model argument of 128 bytes passes and one of 129 is refused.
constexpr std::size_t kMaxModelArgumentBytes = 128;
constexpr std::string_view kSpeechPurpose = "meeting transcription";
constexpr std::string_view kIncompleteFrame = "WAV ends with an incomplete interleaved audio frame.";
// A second whose sum of squares is at most its sample count times this is silent.
constexpr double kAudibleEnergyPerSample = 1e-8;

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// The error_code overload makes a missing or unreadable path read as false instead of throwing.
bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// NaN must go first: std::clamp would pass it through, the energy sum would become NaN, and a
// second with one bad sample would count as silent however loud it is. Infinite samples are
// clamped to 1 or -1.
float audible_sample_rule(float sample) {
  if (std::isnan(sample)) return 0.0f;
  return std::clamp(sample, -1.0f, 1.0f);
}

// Comparing with the scaled count avoids a division, so an empty block is simply silent (0 > 0 is
// false). For 16000 samples the limit is 0.00016: a steady level of 0.0002 sums to 0.00064 and is
// audible, while 0.00005 sums to 0.00004 and is not.
bool audible(const std::vector<float>& samples) {
  double energy = 0;
  for (const float s : samples) energy += static_cast<double>(s) * s;
  return energy > static_cast<double>(samples.size()) * kAudibleEnergyPerSample;
}

Result<> check_cancelled(const CancelToken& token) { return ai::check_ai_cancelled(token.flag()); }

using TranscribeFile = std::function<Result<RecognitionResult>(const fs::path&)>;

// The choice between the two per-source tracks and the mixed file, shared by both engines. The
// labelling folder of a cloud job is empty, so its speakers are never labelled.
Result<MeetingTranscription> transcribe_meeting_files(const TranscriptionJob& job, const TranscribeFile& transcribe,
                                                      const std::function<void()>& release,
                                                      const fs::path& data_dir) {
  const CancelToken& token = job.token;
  const diarization::SpeakerLabellingOptions& labelling = job.services.workers.labelling;
  // Both tracks must still exist as files; preparation resolved their paths without testing that.
  // If either is gone, the mixed file is used.
  if (job.per_source && is_file(job.per_source->microphone) && is_file(job.per_source->system)) {
    const SourceFiles& sides = *job.per_source;
    VX_ASSIGN_OR_RETURN(const bool microphone_audible, has_audible_audio(sides.microphone, token));
    // Stays false when the microphone is silent, which spares reading the system track: one silent
    // side already decides for the mixed file.
    bool system_audible = false;
    if (microphone_audible) {
      VX_ASSIGN_OR_RETURN(system_audible, has_audible_audio(sides.system, token));
    }
    if (microphone_audible && system_audible) {
      // A failure here ends the whole job, unlike one on the system side, which keeps the
      // microphone's text.
      VX_ASSIGN_OR_RETURN(RecognitionResult microphone, transcribe(sides.microphone));
      VX_RETURN_IF_ERROR(check_cancelled(token));
      Result<RecognitionResult> system = transcribe(sides.system);
      // Cancellation is tested before the system result is looked at; otherwise a run cancelled
      // during the second track would be taken for a failed side and kept as a partial transcript.
      VX_RETURN_IF_ERROR(check_cancelled(token));
      if (!system) {
        // What the microphone heard is kept, marked as not the whole meeting.
        microphone.completeness = RecognitionCompleteness::incomplete;
        microphone.warnings.push_back(system.error());
        return merge_source_transcriptions(std::move(microphone), RecognitionResult{});
      }
      const bool incomplete = microphone.completeness == RecognitionCompleteness::incomplete ||
                              system->completeness == RecognitionCompleteness::incomplete;
      // An incomplete side is merged even when its text is blank, so its state is not lost by
      // starting over on the mixed file. Two complete sides of which one is blank fall through,
      // and the engine, not released yet, runs once more on the mixed file.
      if (incomplete || (!is_blank(microphone.text) && !is_blank(system->text))) {
        release();
        // Just the system track is labelled; the microphone's result goes into the merge as it is.
        VX_RETURN_IF_ERROR(label_transcription_speakers(job.labelling_models, sides.system, *system,
                                                        LabellingMode::system_side, data_dir, token, labelling));
        return merge_source_transcriptions(std::move(microphone), std::move(*system));
      }
      // One side said nothing: the mixed file tells the whole meeting with its speakers.
    }
  }
  VX_ASSIGN_OR_RETURN(RecognitionResult mixed, transcribe(job.mixed_audio));
  VX_RETURN_IF_ERROR(check_cancelled(token));
  release();
  VX_RETURN_IF_ERROR(label_transcription_speakers(job.labelling_models, job.mixed_audio, mixed, LabellingMode::mixed,
                                                  data_dir, token, labelling));
  // Rendered before `mixed` is moved into the result. Labels are on here whatever the meeting's
  // own setting is; finishing renders again without them when that setting is off.
  std::string transcript = render_transcript_with_speakers(mixed, true);
  return MeetingTranscription{std::move(mixed), std::move(transcript)};
}

// Requires `job.cloud` to be set, which the caller tests. The release step is empty because this
// route loads no local engine.
Result<MeetingTranscription> transcribe_in_the_cloud(const TranscriptionJob& job, const fs::path& data_dir) {
  VX_RETURN_IF_ERROR(check_cancelled(job.token));
  const auto transcribe = [&job](const fs::path& wav) {
    return transcribe_file_with_openrouter(*job.cloud, wav, job.token);
  };
  return transcribe_meeting_files(job, transcribe, [] {}, data_dir);
}

// Every "recognition" outage of the record replaced by `outages`.
void replace_recognition_outages(std::vector<AudioOutage>& stored, std::vector<AudioOutage> outages) {
  // Outages from other sources stay, so a new run replaces what earlier runs reported without
  // touching the rest. An empty `outages` therefore just clears the old recognition entries.
  std::erase_if(stored, [](const AudioOutage& o) { return o.source == outage_source::kRecognition; });
  for (AudioOutage& outage : outages) stored.push_back(std::move(outage));
}

// The transcript history file of one finished run, written once under a new name.
Result<> write_history_file(MeetingLibrary& library, std::string_view id, const RecognitionResult& result,
                            std::string_view raw, std::string_view model_label, const std::string& file_name) {
  const fs::path& data_dir = library.store.data_dir();
  VX_ASSIGN_OR_RETURN(const fs::path record_path, meeting_record_path(library.store, id));
  const fs::path folder = record_path.parent_path() / (std::string(id) + ".asr");
  // The folder is checked before it is created, so a path that does not resolve leaves nothing on
  // disk.
  if (auto inside = store::resolve_data_path(data_dir, folder); !inside) {
    return fail(std::string(kCannotPreserveRecognition) + inside.error());
  }
  std::error_code error;
  // A folder left by an earlier run is no error; each run adds its own file to it.
  fs::create_directories(folder, error);
  if (error) return fail(std::string(kCannotPreserveRecognition) + error.message());

  // Keys inserted in byte order, which is the order the file keeps.
  json::Value history = json::Value::object();
  history["completeness"] = std::string(completeness_text(result.completeness));
  history["createdAt"] = store::format_utc_timestamp();
  // Present when the text was changed after recognition: "raw" then holds the original and
  // "guarded" the changed text. Without this key, "raw" is the text itself.
  if (result.original_text) history["guarded"] = result.text;
  history["model"] = std::string(model_label);
  history["raw"] = std::string(raw);
  json::Value segments = json::Value::array();
  for (const Segment& segment : result.segments) segments.push_back(engines::segment_to_value(segment));
  history["segments"] = std::move(segments);
  history["warnings"] = result.warnings;
  return store::write_json_file(data_dir, folder / file_name, history);
}

}  // namespace

Result<TranscriptionJob> prepare_meeting_transcription(const TranscriptionServices& services, std::string_view id,
                                                       const std::optional<std::string>& model) {
  MeetingLibrary& library = services.library;
  // Held from the first check until it moves into the job, so no gap opens between preparing and
  // running; a refusal drops it on return.
  VX_ASSIGN_OR_RETURN(models::ActivityHandle activity,
                      services.resource_manager().begin_tracked_operation(models::ActivityKind::Meeting));
  // No model at all is allowed and means the one from the settings; an empty string is refused.
  if (model && (model->empty() || model->size() > kMaxModelArgumentBytes || model->find('\0') != std::string::npos)) {
    return fail(std::string(kChooseInstalledSpeechModel));
  }

  // The block limits how long the lock is held: the settings loads further down are handed the
  // same lock and must not find it taken by this function.
  fs::path mixed;
  {
    VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
    VX_ASSIGN_OR_RETURN(const MeetingRecord record, load_meeting(library, id));
    const std::string& stored = record.detail.summary.status;
    if (stored == status::kRecording || stored == status::kFinalizing) return fail(std::string(kRecordingStillSaving));
    auto resolved = resolve_meeting_audio(library.store, record, "mixed");
    if (!resolved || !is_file(*resolved)) return fail(std::string(kNoSavedAudio));
    mixed = std::move(*resolved);
  }

  std::optional<CloudSpeechSettings> cloud;
  if (model && *model == kOpenRouterModelArgument) {
    VX_ASSIGN_OR_RETURN(const ai::AiSettings ai_settings, ai::load_ai_settings(library.store));
    // The model id is checked before the key is read, so a missing choice never brings the key
    // into memory.
    if (!store::is_valid_model_id(ai_settings.speechModel)) return fail(std::string(kChooseOpenRouterSpeechModel));
    VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
    VX_ASSIGN_OR_RETURN(platform::SecretBytes key, ai::load_openrouter_key(library.store.data_dir()));
    cloud = CloudSpeechSettings{ai_settings.speechModel, std::move(key)};
  }

  auto loaded = store::load_settings_locked(library.store.data_dir(), library.store.data_store_lock());
  // Unreadable settings do not stop the transcription; the defaults choose the model and the
  // labelling.
  const store::Settings settings = loaded ? std::move(*loaded) : store::default_settings();
  std::string label;
  if (cloud) {
    label = std::string(kOpenRouterLabelPrefix) + cloud->model_id;
  } else if (model) {
    label = *model;
  } else {
    // The meeting's own speech model wins over the general one when it is set.
    label = settings.meetingAsrModel.empty() ? settings.asrModel : settings.meetingAsrModel;
  }

  std::optional<fs::path> labelling_models;
  // The order matters for cost: the model's state is looked up after the cheap tests pass. An
  // absent value later means that speakers are not labelled, not that the job fails.
  if (!cloud && settings.meetingSpeakerLabels &&
      models::diarization_model_state(services.models_dir, true) == models::VerifyOutcome::Ready) {
    labelling_models = services.models_dir;
  }

  std::optional<SourceFiles> per_source;
  {
    VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
    // Loaded again because the lock was let go in between and the record may have changed since
    // the first look.
    VX_ASSIGN_OR_RETURN(const MeetingRecord record, load_meeting(library, id));
    // An imported meeting has only its converted file.
    if ((record.detail.source == "both" || record.detail.source == "legacy") && !record.source_media) {
      auto microphone = resolve_meeting_audio(library.store, record, "microphone");
      auto system = resolve_meeting_audio(library.store, record, "system");
      // Both tracks or neither; a meeting with one resolved side is transcribed from its mixed
      // file.
      if (microphone && system) per_source = SourceFiles{std::move(*microphone), std::move(*system)};
    }
  }

  // Begun last: the refusals above return with no operation to undo, and after this line the job
  // is just assembled.
  VX_ASSIGN_OR_RETURN(BegunOperation begun, begin_meeting_operation(library, id, status::kTranscribing));
  // Positional initialisation: the order must follow the fields of TranscriptionJob.
  return TranscriptionJob{std::string(id),      std::move(mixed),       std::move(label), std::move(per_source),
                          std::move(cloud),     std::move(labelling_models), services, begun.token,
                          std::move(activity)};
}

Result<MeetingTranscription> transcribe_meeting_locally(const TranscriptionJob& job, MeetingSpeechEngines& engines,
                                                        const fs::path& data_dir) {
  VX_RETURN_IF_ERROR(check_cancelled(job.token));
  const auto transcribe = [&](const fs::path& wav) {
    return transcribe_with_granite_worker(engines, wav, job.model_label, job.token.flag());
  };
  // The labelling worker must not compete with a loaded speech model for memory.
  return transcribe_meeting_files(job, transcribe, [&engines] { engines.release(); }, data_dir);
}

Result<MeetingDetail> run_meeting_transcription(TranscriptionJob job) {
  // These copies outlive `job`, which is destroyed before the final publish. The services copy
  // also holds `owner`, which keeps the library behind the reference alive until the end.
  const TranscriptionServices services = job.services;
  MeetingLibrary& library = services.library;
  models::ResourceManager& resources = services.resource_manager();
  const std::string id = job.meeting_id;
  const std::string label = job.model_label;
  const CancelToken token = job.token;
  const fs::path data_dir = library.store.data_dir();
  // Once the operation has begun, an early return must pass through here or through
  // finish_meeting_transcription; a bare error would leave the meeting in its "transcribing"
  // state.
  const auto failed = [&](std::string text) {
    return finish_meeting_operation(library, id, token, fail(std::move(text)), OperationKind::transcript);
  };

  // Wrapped in a lambda so that each return inside still reaches the clean-up and the publish
  // below.
  Result<MeetingDetail> finished = [&]() -> Result<MeetingDetail> {
    auto activity = resources.begin_tracked_operation(models::ActivityKind::Meeting);
    if (!activity) return failed(std::move(activity).error());
    if (job.cloud) {
      // The shared routine passes this on to the labelling step, so clearing it keeps a cloud job
      // unlabelled even if it was set.
      job.labelling_models.reset();
      return finish_meeting_transcription(library, id, token, transcribe_in_the_cloud(job, data_dir), label);
    }

    if (token.cancelled()) return failed(std::string(kMeetingOperationCancelled));
    // The current settings are applied before admission is asked for, so that the decision uses
    // them; if they cannot be loaded, the manager keeps what it has.
    if (auto settings = store::load_settings_locked(data_dir, library.store.data_store_lock())) {
      resources.apply_resource_settings(*settings);
    }
    resources.mark_model_busy(false);
    // A refused admission returns without end_speech_job; every path after an admitted one must
    // reach that call.
    if (auto admitted = resources.admit_speech_inference(label, kSpeechPurpose); !admitted) {
      return failed(std::move(admitted).error());
    }
    dictation::SharedRecognitionSettings recognition = services.workers.recognition
                                                           ? services.workers.recognition
                                                           : dictation::recognition_worker_settings();
    MeetingSpeechEngines engines(services.models_dir, services.publish, std::move(recognition),
                                 services.workers.granite);
    // The inner lambda turns early returns into a value, so a cancelled or failed run still ends
    // the speech job and is recorded.
    Result<MeetingTranscription> result = [&]() -> Result<MeetingTranscription> {
      if (token.cancelled()) return fail(std::string(kMeetingOperationCancelled));
      resources.request_speech_release();
      // The wait may take long, so the token is tested on both sides of it and no worker is
      // started for a meeting cancelled meanwhile.
      VX_RETURN_IF_ERROR(wait_for_speech_model_release(token, resources));
      if (token.cancelled()) return fail(std::string(kMeetingOperationCancelled));
      return transcribe_meeting_locally(job, engines, data_dir);
    }();
    resources.end_speech_job();
    Result<MeetingDetail> detail = finish_meeting_transcription(library, id, token, std::move(result), label);
    // Runs that returned before labelling, such as a failed one or one with just the microphone's
    // text, still hold their engines here.
    engines.release();
    return detail;
  }();
  {
    // The activity handle goes and the key is wiped before the state is published.
    const TranscriptionJob dropped = std::move(job);
  }
  services.publish_state();
  return finished;
}

Result<MeetingDetail> transcribe_meeting(const TranscriptionServices& services, std::string_view id,
                                         const std::optional<std::string>& model) {
  // A refusal returns from here without publishing, since no operation has begun.
  VX_ASSIGN_OR_RETURN(TranscriptionJob job, prepare_meeting_transcription(services, id, model));
  // The meeting reads "transcribing" while the job runs.
  services.publish_state();
  return run_meeting_transcription(std::move(job));
}

// Reads block by block and stops at the first audible one, so a long recording with early speech
// costs little. A file without samples counts as silent unless it ends inside a frame.
Result<bool> has_audible_audio(const fs::path& path, const CancelToken& token) {
  VX_ASSIGN_OR_RETURN(audio::Mono16kReader reader, audio::Mono16kReader::open(path, audible_sample_rule));
  std::vector<float> second;
  second.reserve(audio::kSpeechSampleRate + 1);
  for (;;) {
    VX_RETURN_IF_ERROR(check_cancelled(token));
    second.clear();
    VX_ASSIGN_OR_RETURN(const bool more, reader.next_block(second));
    if (!more) break;
    if (audible(second)) return true;
  }
  // Reached when nothing audible was found: a silent file cut off inside a frame is an error
  // rather than silence. An audible file returns earlier and is not checked for this.
  if (reader.ended_inside_frame()) return fail(std::string(kIncompleteFrame));
  return false;
}

Result<MeetingDetail> finish_meeting_transcription(MeetingLibrary& library, std::string_view id,
                                                   const CancelToken& token, Result<MeetingTranscription> result,
                                                   std::string_view model_label) {
  const auto failed = [&](std::string text) {
    return finish_meeting_operation(library, id, token, fail(std::move(text)), OperationKind::transcript);
  };
  if (!result) return failed(std::move(result).error());
  const RecognitionResult& r = result->result;
  const std::string& rendered = result->transcript;
  // A reference into `result`, which therefore must not be moved from before the record is filled.
  const std::string& raw = r.original_text ? *r.original_text : r.text;
  // All three texts are checked before anything is stored, so one the store would refuse fails the
  // run and leaves neither a history file nor a changed transcript.
  for (const auto& [label, text] : {std::pair<std::string_view, std::string_view>{"Guarded transcript", r.text},
                                    {"Raw transcript", raw},
                                    {"Transcript", rendered}}) {
    if (auto checked = store::check_text_field(label, text); !checked) return failed(std::move(checked).error());
  }
  const bool incomplete = r.completeness == RecognitionCompleteness::incomplete;
  // A blank transcript is a failure for a complete run; an incomplete one goes on, because its
  // warnings and outages still have to be recorded.
  if (!incomplete && is_blank(rendered)) return failed(std::string(kModelReturnedNoText));

  // From here this function holds the operation and its record, so later failures are written to
  // that record instead of going through `failed`.
  VX_ASSIGN_OR_RETURN(FinishingOperation finishing, take_meeting_operation(library, id, token));
  MeetingRecord& record = finishing.record;
  MeetingDetail& d = record.detail;
  // Partial: text is missing for another reason than reduced repetition.
  const bool partial = incomplete && !recognition_only_repetition(r);
  const bool stopped = recognition_stopped_early(r.completeness, r.warnings);

  const std::string file_name = store::new_hyphenated_uuid() + ".json";
  // Written before the record, so the file name stored below never points to a file that was not
  // written. It is kept for partial runs too, even when the meeting's transcript stays as it was.
  if (auto preserved = write_history_file(library, id, r, raw, model_label, file_name); !preserved) {
    return fail(record_operation_failure(library, record, OperationKind::transcript, preserved.error()));
  }

  const double duration = d.summary.duration_seconds;
  std::optional<double> stop_time;
  if (partial && !is_blank(d.transcript)) {
    // A partial run never replaces the transcript the meeting already has.
    d.recognition_completeness = RecognitionCompleteness::incomplete;
    if (stopped) {
      // For an early stop the time alone tells what is missing, and the stored outages are left as
      // they were.
      stop_time = latest_segment_time(r.segments, duration);
    } else {
      std::vector<AudioOutage> outages = recognition_outages(r, duration);
      for (AudioOutage& outage : outages) outage.reason += kPreviousTranscriptKept;
      replace_recognition_outages(d.audio_outages, std::move(outages));
    }
  } else {
    // The rendering made during the run has labels on; with labels off the segments are rendered
    // again, as "You" and "Other speakers" lines or as plain text.
    d.transcript = d.speaker_labels ? rendered : render_transcript_with_speakers(r, false);
    d.transcription_model = std::string(model_label);
    // Counts numbered labels: "You" with "Speaker 1" and "Speaker 2" gives 2.
    d.speaker_count = static_cast<std::uint32_t>(count_speaker_labels(r.segments));
    record.recognition_file = file_name;
    if (!partial) {
      // The cleaned text belongs to the transcript just replaced and would no longer match it.
      d.cleaned_transcript.reset();
      // The first transcription's words stay the meeting's raw record.
      if (!record.raw_transcript) record.raw_transcript = raw;
    }
    replace_recognition_outages(d.audio_outages, recognition_outages(r, duration));
    d.recognition_completeness = partial ? RecognitionCompleteness::incomplete : RecognitionCompleteness::complete;
    if (stopped) stop_time = latest_segment_time(r.segments, duration);
  }
  // Assigned even when empty, which clears the stop time of an earlier run.
  d.transcription_stopped_at_seconds = stop_time;
  d.recognition_warnings = r.warnings;
  d.summary.has_transcript = !is_blank(d.transcript);
  // The name is worked out from `d`, so the transcript, completeness and outages have to be set
  // before this line.
  d.summary.status = stopped ? std::string(status::kInterrupted) : std::string(meeting_status_name(d));
  // A title the user edited is never queued for replacement, and a partial run does not ask for a
  // title.
  if (!partial && !record.title_user_edited) record.automatic_title_pending = true;
  if (stop_time) {
    // A stop at 65.4 s reads "Transcription stopped at 1:05".
    d.error = "Transcription stopped at " + format_clock_time(*stop_time) +
              ". Saved audio is available to transcribe again.";
  } else {
    d.error.reset();
  }
  // Nothing above has changed the stored record on the success path; if this save fails, the error
  // is returned in place of the detail.
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  return std::move(record.detail);
}

}  // namespace vx::meetings
