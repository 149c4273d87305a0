#include "meetings/transcription.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "ai/settings.hpp"
#include "audio/capture_helpers.hpp"
#include "meetings/operations.hpp"
#include "meetings/transcription_fixtures.hpp"
#include "support/keyring.hpp"
#include "support/task_probe.hpp"
#include "tools/tool_wav.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::meetings::test {
namespace {

using audio::capture_test::WavKind;
using audio::capture_test::write_wav;
using Json = nlohmann::ordered_json;

constexpr const char* kModel = "moonshine-medium";

// One speaker line of a transcript.
struct Line {
  std::string label;
  std::string words;
};

// The "[m:ss] Label: words" lines of a transcript; a line of another form fails the test.
std::vector<Line> speaker_lines(const std::string& transcript) {
  static const std::regex form(R"(^\[\d+:\d\d\] ([^:]+): (.+)$)");
  std::vector<Line> lines;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    if (m.size() == 3) lines.push_back({m[1], m[2]});
  }
  return lines;
}

std::string joined_words(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) out += (out.empty() ? "" : " ") + l.words;
  return out;
}

// The labels in order, each run of one label once.
std::vector<std::string> label_runs(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) {
    if (out.empty() || out.back() != l.label) out.push_back(l.label);
  }
  return out;
}

// Two espeak-ng voices in turn, then one voice alone and a voice saying something else.
struct Voices {
  explicit Voices(const fs::path& folder) : folder(folder) {
    vx::test::alternating_voices(folder, two, 10.0);
    vx::test::write_mono(one, vx::test::espeak(folder, "one", {"-p", "10"}, "a single voice on the microphone").samples,
                         22'050);
  }
  fs::path folder;
  fs::path two = folder / "two-voices.wav";
  fs::path one = folder / "one-voice.wav";
};

Json read_json(const fs::path& path) { return Json::parse(vx::test::read_text_file(path)); }

TEST(MeetingTranscription, TwoVoicesBecomeSpeakerLinesAndOneHistoryFile) {
  TranscriptionRig rig;
  Voices voices(rig.temp());
  const std::string id = rig.meeting("microphone", voices.two);

  auto done = transcribe_meeting(rig.services(), id, std::string(kModel));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->summary.status, "transcribed");
  EXPECT_EQ(done->speaker_count, 2u);
  EXPECT_EQ(done->transcription_model, std::string(kModel));
  EXPECT_FALSE(done->error);
  const std::vector<Line> lines = speaker_lines(done->transcript);
  ASSERT_GE(lines.size(), 3u) << done->transcript;
  EXPECT_EQ(done->transcript.substr(0, 18), "[0:00] Speaker 1: ") << done->transcript;
  const std::vector<std::string> runs = label_runs(lines);
  ASSERT_GE(runs.size(), 3u) << done->transcript;
  EXPECT_EQ(std::vector<std::string>(runs.begin(), runs.begin() + 3),
            (std::vector<std::string>{"Speaker 1", "Speaker 2", "Speaker 1"}));
  const std::string words = moonshine_words(voices.two);
  EXPECT_EQ(joined_words(lines), words);

  const MeetingRecord record = rig.record(id);
  EXPECT_EQ(record.raw_transcript, words);
  EXPECT_TRUE(record.automatic_title_pending);
  const std::vector<fs::path> files = rig.history_files(id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(record.recognition_file, files[0].filename().string());
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json")));
  const Json history = read_json(files[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : history.items()) keys.push_back(key);
  // The stand-in never changes its text, so there is no guarded text beside the raw one.
  EXPECT_EQ(keys, (std::vector<std::string>{"completeness", "createdAt", "model", "raw", "segments", "warnings"}));
  EXPECT_EQ(history.at("model"), kModel);
  EXPECT_EQ(history.at("raw"), words);
  EXPECT_EQ(history.at("completeness"), "complete");
  EXPECT_EQ(history.at("warnings"), Json::array());
  ASSERT_FALSE(history.at("segments").empty());
  for (const Json& segment : history.at("segments")) {
    std::vector<std::string> segment_keys;
    for (const auto& [key, value] : segment.items()) segment_keys.push_back(key);
    EXPECT_EQ(segment_keys,
              (std::vector<std::string>{"complete", "end_seconds", "id", "speaker", "start_seconds", "text"}));
    EXPECT_THAT(segment.at("speaker").get<std::string>(), testing::MatchesRegex("Speaker [12]"));
  }
  // What the pages read back is the file's segments.
  const auto segments = read_history_segments(rig.library().store, record);
  ASSERT_TRUE(segments);
  EXPECT_EQ(segments->size(), history.at("segments").size());
  EXPECT_EQ(rig.labelling_starts().size(), 1u);
  EXPECT_GE(rig.published(), 2);
}

TEST(MeetingTranscription, ALaterRunKeepsTheFirstRawTranscriptAndLabelsFollowTheRecord) {
  TranscriptionRig rig;
  Voices voices(rig.temp());
  const std::string id = rig.meeting("microphone", voices.two);
  ASSERT_TRUE(transcribe_meeting(rig.services(), id, std::string(kModel)));
  const std::string first_words = moonshine_words(voices.two);

  // Other audio and the labels switched off on the record: a plain transcript, the raw one kept.
  auto paths = meeting_audio_paths(rig.library().store, id);
  ASSERT_TRUE(paths);
  fs::copy_file(voices.one, paths->mixed, fs::copy_options::overwrite_existing);
  rig.change(id, [](MeetingRecord& r) {
    r.detail.speaker_labels = false;
    r.detail.cleaned_transcript = "cleaned once";
    r.title_user_edited = true;
    r.automatic_title_pending = false;
  });
  auto again = transcribe_meeting(rig.services(), id, std::string(kModel));
  ASSERT_TRUE(again) << again.error();
  const std::string second_words = moonshine_words(voices.one);
  ASSERT_NE(second_words, first_words);
  EXPECT_EQ(again->transcript, second_words);
  EXPECT_FALSE(again->cleaned_transcript);
  const MeetingRecord record = rig.record(id);
  EXPECT_EQ(record.raw_transcript, first_words);
  EXPECT_FALSE(record.automatic_title_pending);  // the user named this meeting
  EXPECT_EQ(rig.history_files(id).size(), 2u);
}

TEST(MeetingTranscription, NoLabellingWorkerWhenLabelsAreOffOrTheModelIsDamaged) {
  TranscriptionRig rig;
  Voices voices(rig.temp());
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"meetingSpeakerLabels off", [&] { rig.settings([](store::Settings& s) { s.meetingSpeakerLabels = false; }); }},
      {"a damaged labelling model",
       [&] {
         rig.settings([](store::Settings& s) { s.meetingSpeakerLabels = true; });
         const fs::path graph = models::diarization_model_dir(rig.models().path()) / "model.int8.onnx";
         std::string bytes = vx::test::read_text_file(graph);
         bytes[bytes.size() / 2] ^= 0x5a;
         vx::test::write_text_file(graph, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const std::string id = rig.meeting("microphone", voices.two);
    auto done = transcribe_meeting(rig.services(), id, std::string(kModel));
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(rig.labelling_starts().empty());
    EXPECT_EQ(done->transcript, moonshine_words(voices.two));
    EXPECT_EQ(done->speaker_count, 0u);
    EXPECT_TRUE(done->recognition_warnings.empty());
    for (const Json& segment : read_json(rig.history_files(id).at(0)).at("segments")) {
      EXPECT_FALSE(segment.contains("speaker"));
    }
  }
}

// A quiet tone: audible, but too quiet for the stand-in to hear words in it.
void write_murmur(const fs::path& path, double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16'000));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.004f * std::sin(0.2f * static_cast<float>(i));
  write_wav(path, 16'000, 1, WavKind::pcm16, samples);
}

TEST(MeetingTranscription, RoutesOfAMeetingRecordedFromBothSides) {
  vx::test::TempDir audio;
  Voices voices(audio.path());
  const fs::path silence = audio / "silence.wav";
  write_wav(silence, 16'000, 1, WavKind::pcm16, std::vector<float>(8 * 16'000, 0.0f));
  const fs::path murmur = audio / "murmur.wav";
  write_murmur(murmur, 8);
  struct Case {
    const char* what;
    fs::path microphone;
    fs::path system;
    std::function<void(const MeetingDetail&)> check;
  };
  const std::vector<Case> cases = {
      {"a silent system track", voices.one, silence,
       [&](const MeetingDetail& d) {
         EXPECT_EQ(joined_words(speaker_lines(d.transcript)), moonshine_words(voices.two));
         EXPECT_EQ(d.speaker_count, 2u);
       }},
      {"a microphone that says no words", murmur, voices.one,
       [&](const MeetingDetail& d) { EXPECT_EQ(joined_words(speaker_lines(d.transcript)), moonshine_words(voices.two)); }},
      {"two speaking sides", voices.one, voices.two,
       [&](const MeetingDetail& d) {
         const std::vector<Line> lines = speaker_lines(d.transcript);
         const auto has = [&](const std::string& label) {
           return std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.label == label; });
         };
         EXPECT_TRUE(has("You")) << d.transcript;
         EXPECT_TRUE(has("Speaker 1") && has("Speaker 2")) << d.transcript;
         EXPECT_EQ(d.summary.status, "transcribed");
       }},
  };
  TranscriptionRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mixed file is the two voices, which neither per-source case hears the same way.
    const std::string id = rig.meeting("both", voices.two, c.microphone, c.system);
    auto done = transcribe_meeting(rig.services(), id, std::string(kModel));
    ASSERT_TRUE(done) << done.error();
    c.check(*done);
  }
}

TEST(MeetingTranscription, RefusalsBeforeTheOperationChangeNothing) {
  TranscriptionRig rig;
  Voices voices(rig.temp());
  struct Case {
    const char* what;
    std::optional<std::string> model;
    std::function<void(const std::string& id)> arrange;
    std::string error;
  };
  const std::string refused_model = "Choose an installed speech model.";
  const std::vector<Case> cases = {
      {"129 bytes", std::string(129, 'm'), {}, refused_model},
      {"no byte", std::string(), {}, refused_model},
      {"a NUL byte", std::string("moonshine\0medium", 16), {}, refused_model},
      {"recording", kModel, [&](const std::string& id) { rig.change(id, [](MeetingRecord& r) { r.detail.summary.status = "recording"; }); },
       "Wait for the recording to finish saving before using its audio."},
      {"finalizing", kModel, [&](const std::string& id) { rig.change(id, [](MeetingRecord& r) { r.detail.summary.status = "finalizing"; }); },
       "Wait for the recording to finish saving before using its audio."},
      {"no saved audio", kModel, [&](const std::string& id) { fs::remove(meeting_audio_paths(rig.library().store, id)->mixed); },
       "This meeting has no saved audio for the selected source."},
      {"another operation", kModel, [&](const std::string& id) { rig.change(id, [](MeetingRecord& r) { r.detail.summary.status = "processingNotes"; }); },
       "This meeting already has an active operation."},
      {"openrouter without a speech model", "openrouter", {},
       "Choose an OpenRouter speech model in Setup before transcribing."},
      {"an update restart", kModel, [&](const std::string&) { ASSERT_TRUE(rig.resources().begin_update_restart()); },
       "Voxtane is restarting to install an update."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = rig.meeting("microphone", voices.one);
    if (c.arrange) c.arrange(id);
    const fs::path file = *meeting_record_path(rig.library().store, id);
    const std::string before = vx::test::read_text_file(file);
    auto refused = transcribe_meeting(rig.services(), id, c.model);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(vx::test::read_text_file(file), before);
    EXPECT_FALSE(fs::exists(rig.history_folder(id)));
    rig.resources().clear_update_restart();
  }
  EXPECT_TRUE(rig.labelling_starts().empty());
}

TEST(MeetingTranscription, FailuresAfterTheOperationBeganAreStoredOnTheMeeting) {
  TranscriptionRig rig;
  Voices voices(rig.temp());
  std::vector<std::string> around_models;
  for (const auto& entry : fs::directory_iterator(rig.models().path().parent_path())) {
    around_models.push_back(entry.path().filename().string());
  }

  // Another speech job holds local inference: the meeting keeps its transcript and shows the refusal.
  const std::string transcribed = rig.meeting("microphone", voices.one);
  rig.change(transcribed, [](MeetingRecord& r) {
    r.detail.transcript = "Earlier words.";
    r.detail.summary.status = "transcribed";
  });
  ASSERT_TRUE(rig.resources().admit_speech_inference("moonshine-small", "dictation"));
  auto refused = transcribe_meeting(rig.services(), transcribed, std::string(kModel));
  rig.resources().end_speech_job();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Speech recognition is already running.");
  MeetingRecord record = rig.record(transcribed);
  EXPECT_EQ(record.detail.summary.status, "transcribed");
  EXPECT_EQ(record.detail.transcript, "Earlier words.");
  EXPECT_EQ(record.detail.error, "Speech recognition is already running.");

  // A model id that climbs out of the models folder is only an unknown model.
  const std::string climbing = rig.meeting("microphone", voices.one);
  auto unknown = transcribe_meeting(rig.services(), climbing, std::string("../x"));
  ASSERT_FALSE(unknown);
  record = rig.record(climbing);
  EXPECT_EQ(record.detail.summary.status, "failed");
  EXPECT_EQ(record.detail.error, unknown.error());
  std::vector<std::string> after;
  for (const auto& entry : fs::directory_iterator(rig.models().path().parent_path())) {
    after.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(after, testing::UnorderedElementsAreArray(around_models));
  EXPECT_FALSE(fs::exists(rig.history_folder(climbing)));
}

TEST(MeetingTranscription, ACancelInTheEngineOrInLabellingWritesNothingAndLeavesNoWorker) {
  struct Case {
    const char* what;
    vx::test::recognition::Environment environment;
    bool in_labelling;
  };
  const std::vector<Case> cases = {
      {"in the engine", {{"VOXTANE_MOONSHINE_STANDIN_LOAD_DELAY_MS", "60000"}}, false},
      {"in labelling", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vx::test::recognition::Environment environment = c.environment;
    vx::test::TempDir logs;
    environment.emplace_back("VOXTANE_MOONSHINE_STANDIN_LOG", (logs / "loads").string());
    TranscriptionRig rig(environment);
    if (c.in_labelling) rig.labelling_command("sleep 60");
    Voices voices(rig.temp());
    const std::string id = rig.meeting("microphone", voices.two);
    auto job = std::async(std::launch::async, [&] { return transcribe_meeting(rig.services(), id, std::string(kModel)); });
    ASSERT_TRUE(vx::test::wait_until(
        [&] { return c.in_labelling ? !rig.labelling_starts().empty() : fs::exists(logs / "loads"); }, 60s));
    ASSERT_TRUE(cancel_meeting_operation(rig.library(), id));
    ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
    auto cancelled = job.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Meeting operation cancelled.");
    EXPECT_EQ(rig.record(id).detail.summary.status, "cancelled");
    EXPECT_FALSE(fs::exists(rig.history_folder(id)));
    for (const int pid : rig.labelling_starts()) EXPECT_TRUE(vx::test::recognition::process_gone(pid));
    for (const auto& event : rig.workers().log->all()) {
      if (event.pid != 0) {
        EXPECT_TRUE(vx::test::recognition::process_gone(event.pid));
      }
    }
  }
}

// A meeting in "transcribing" whose finishing step gets `result`.
struct Finishing {
  const char* what;
  std::function<void(MeetingRecord&)> before;
  RecognitionResult result;
  std::string transcript;  // the rendered one
  std::function<void(const Result<MeetingDetail>&, const MeetingRecord&, TranscriptionRig&, const std::string&)> check;
};

RecognitionResult result_of(std::string text, RecognitionCompleteness completeness = RecognitionCompleteness::complete,
                            std::vector<std::string> warnings = {}) {
  RecognitionResult r;
  r.text = text;
  r.completeness = completeness;
  r.warnings = std::move(warnings);
  Segment s;
  s.start_seconds = 1.0f;
  s.end_seconds = 3.5f;
  s.text = std::move(text);
  s.complete = completeness == RecognitionCompleteness::complete;
  if (!s.text.empty()) r.segments.push_back(s);
  return r;
}

void with_transcript(MeetingRecord& r) {
  r.detail.transcript = "Earlier words.";
  r.raw_transcript = "earlier words";
}

TEST(MeetingTranscriptionFinish, OutcomesAsTheRecordKeepsThem) {
  TranscriptionRig rig;
  Voices voices(rig.temp());
  const auto incomplete = RecognitionCompleteness::incomplete;
  RecognitionResult guarded = result_of("Hello there.");
  guarded.original_text = "hello there hello there";
  const std::vector<Finishing> cases = {
      {"an empty complete result", {}, result_of(""), "",
       [](const auto& got, const MeetingRecord& r, TranscriptionRig&, const std::string&) {
         EXPECT_EQ(got.error(), "The model returned no text.");
         EXPECT_EQ(r.detail.summary.status, "failed");
         EXPECT_EQ(r.detail.error, "The model returned no text.");
       }},
      {"an empty complete result over a transcript", with_transcript, result_of(""), "",
       [](const auto& got, const MeetingRecord& r, TranscriptionRig&, const std::string&) {
         EXPECT_EQ(got.error(), "The model returned no text.");
         EXPECT_EQ(r.detail.summary.status, "transcribed");
         EXPECT_EQ(r.detail.transcript, "Earlier words.");
         EXPECT_EQ(r.detail.error, "The model returned no text.");
       }},
      {"a partial re-run", with_transcript,
       [] {
         RecognitionResult r = result_of("", RecognitionCompleteness::incomplete,
                                         {"This section was omitted after repeated output."});
         Segment gap;
         gap.start_seconds = 2.0f;
         gap.end_seconds = 4.0f;
         r.segments.push_back(gap);
         return r;
       }(),
       "",
       [](const auto& got, const MeetingRecord& r, TranscriptionRig& rig, const std::string& id) {
         ASSERT_TRUE(got) << got.error();
         EXPECT_EQ(r.detail.transcript, "Earlier words.");
         EXPECT_EQ(r.raw_transcript, "earlier words");
         EXPECT_EQ(r.detail.summary.status, "transcribed");
         EXPECT_EQ(r.detail.recognition_completeness, RecognitionCompleteness::incomplete);
         ASSERT_EQ(r.detail.audio_outages.size(), 1u);
         EXPECT_EQ(r.detail.audio_outages[0].source, "recognition");
         EXPECT_THAT(r.detail.audio_outages[0].reason, testing::EndsWith("; previous transcript kept"));
         EXPECT_FALSE(r.recognition_file);  // the file is written, the record goes on naming the old one
         EXPECT_EQ(rig.history_files(id).size(), 1u);
       }},
      {"a run that stopped early", {}, result_of("First words.", incomplete, {"Recognition worker stopped."}),
       "First words.",
       [](const auto& got, const MeetingRecord& r, TranscriptionRig&, const std::string&) {
         ASSERT_TRUE(got) << got.error();
         EXPECT_EQ(r.detail.summary.status, "interrupted");
         EXPECT_EQ(r.detail.transcript, "First words.");
         EXPECT_EQ(r.detail.transcription_stopped_at_seconds, 3.5);
         EXPECT_EQ(r.detail.error, "Transcription stopped at 0:03. Saved audio is available to transcribe again.");
         EXPECT_FALSE(r.automatic_title_pending);
       }},
      {"a guarded text", {}, guarded, "Hello there.",
       [](const auto& got, const MeetingRecord& r, TranscriptionRig& rig, const std::string& id) {
         ASSERT_TRUE(got) << got.error();
         EXPECT_EQ(r.raw_transcript, "hello there hello there");
         const Json history = read_json(rig.history_files(id).at(0));
         EXPECT_EQ(history.at("guarded"), "Hello there.");
         EXPECT_EQ(history.at("raw"), "hello there hello there");
         EXPECT_TRUE(r.automatic_title_pending);
       }},
      {"a cancel after the result", [](MeetingRecord&) {}, result_of("Words."), "Words.",
       [](const auto& got, const MeetingRecord& r, TranscriptionRig& rig, const std::string& id) {
         EXPECT_EQ(got.error(), "Meeting operation cancelled.");
         EXPECT_EQ(r.detail.summary.status, "cancelled");
         EXPECT_FALSE(fs::exists(rig.history_folder(id)));
       }},
  };
  for (const Finishing& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = rig.meeting("microphone", voices.two);
    rig.change(id, [&](MeetingRecord& r) {
      r.title_user_edited = false;
      if (c.before) c.before(r);
      r.detail.summary.status = std::string(meeting_status_name(r.detail));
    });
    auto job = prepare_meeting_transcription(rig.services(), id, std::string(kModel));
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(rig.record(id).detail.summary.status, "transcribing");
    if (std::string_view(c.what) == "a cancel after the result") {
      ASSERT_TRUE(cancel_meeting_operation(rig.library(), id));
    }
    auto got = finish_meeting_transcription(rig.library(), id, job->token, MeetingTranscription{c.result, c.transcript},
                                            kModel);
    const MeetingRecord record = rig.record(id);
    c.check(got, record, rig, id);
    // Whatever the outcome, the meeting is free for the next operation.
    EXPECT_FALSE(rig.library().operations.lock().value()->contains(id));
  }
}

TEST(MeetingTranscription, OpenRouterSpeechUsesTheKeyringKeyAndLabelsNoSpeakers) {
  auto keyring = vx::test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  vx::test::OpenRouterSite site;
  TranscriptionRig rig;
  Voices voices(rig.temp());
  const std::atomic<bool> never{false};
  const store::StoreContext& store = rig.library().store;
  ASSERT_TRUE(ai::save_openrouter_key(store, "sk-or-v1-meeting-key", never));
  ai::AiSettings ai_settings;
  ai_settings.speechModel = "mistralai/voxtral-small-2";
  ASSERT_TRUE(ai::store_ai_settings(store, ai_settings));

  const std::string id = rig.meeting("microphone", voices.two);
  auto done = transcribe_meeting(rig.services(), id, std::string("openrouter"));
  ASSERT_TRUE(done) << done.error();
  const auto samples = static_cast<long>(std::lround(*saved_audio_duration(meeting_audio_paths(store, id)->mixed) * 16'000));
  EXPECT_THAT(done->transcript, testing::MatchesRegex("[0-9]+ samples"));
  EXPECT_NEAR(std::stol(done->transcript), samples, 2);
  EXPECT_EQ(done->transcription_model, "openrouter:mistralai/voxtral-small-2");
  EXPECT_EQ(done->speaker_count, 0u);
  EXPECT_TRUE(rig.labelling_starts().empty());
  EXPECT_EQ(read_json(rig.history_files(id).at(0)).at("model"), "openrouter:mistralai/voxtral-small-2");
  const auto requests = site.server.requests_to("/api/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-or-v1-meeting-key");
  // Both sides through the cloud: the system side's request fails, the microphone's words stay.
  const std::string both = rig.meeting("both", voices.two, voices.one, voices.two);
  vx::test::ScriptedReply refused;
  refused.status = 500;
  refused.body = R"({"error":{"code":500,"message":"Internal Server Error"}})";
  site.server.script("/api/v1/chat/completions", {vx::test::unscripted_reply(), refused});
  auto sides = transcribe_meeting(rig.services(), both, std::string("openrouter"));
  ASSERT_TRUE(sides) << sides.error();
  EXPECT_THAT(sides->transcript, testing::MatchesRegex(R"(\[0:00\] You: [0-9]+ samples)"));
  EXPECT_EQ(sides->recognition_completeness, RecognitionCompleteness::incomplete);
  ASSERT_EQ(sides->recognition_warnings.size(), 1u);
  EXPECT_FALSE(sides->recognition_warnings[0].empty());
  EXPECT_EQ(site.server.requests_to("/api/v1/chat/completions").size(), 3u);
  EXPECT_TRUE(rig.labelling_starts().empty());

  // The key lives in the keyring's sealed file, never in the meeting's files.
  for (const auto& entry : fs::recursive_directory_iterator(store.data_dir() / "meetings")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(vx::test::read_text_file(entry.path()).find("sk-or-v1"), std::string::npos);
    }
  }
}

TEST(MeetingTranscription, AudibleAudioIsJudgedOneSecondAtATime) {
  vx::test::TempDir dir;
  struct Case {
    const char* what;
    std::uint16_t channels;
    WavKind kind;
    std::vector<float> samples;
    Result<bool> expected;
  };
  const auto tone = [](float amplitude, std::size_t count) {
    std::vector<float> s(count);
    for (std::size_t i = 0; i < count; ++i) s[i] = amplitude * std::sin(0.3f * static_cast<float>(i));
    return s;
  };
  std::vector<float> late = std::vector<float>(3 * 16'000, 0.0f);
  late.resize(3 * 16'000 + 4'000, 0.5f);
  const std::vector<Case> cases = {
      {"digital silence", 1, WavKind::pcm16, std::vector<float>(3 * 16'000, 0.0f), false},
      {"a tone at -60 dB", 1, WavKind::float32, tone(0.001f, 2 * 16'000), true},
      {"a tone below the floor", 1, WavKind::float32, tone(0.0001f, 2 * 16'000), false},
      {"sound in the last partial second", 1, WavKind::pcm16, late, true},
      {"not-a-number samples", 1, WavKind::float32, std::vector<float>(16'000, std::nanf("")), false},
      {"a cut frame", 2, WavKind::pcm16, std::vector<float>(2 * 16'000 + 1, 0.0f),
       fail("WAV ends with an incomplete interleaved audio frame.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_wav(dir / "audio.wav", 16'000, c.channels, c.kind, c.samples);
    EXPECT_EQ(has_audible_audio(dir / "audio.wav", CancelToken()), c.expected);
  }
  write_wav(dir / "audio.wav", 16'000, 1, WavKind::pcm16, tone(0.5f, 16'000));
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(has_audible_audio(dir / "audio.wav", cancelled), Result<bool>(fail("AI operation cancelled.")));
}

TEST(MeetingTranscription, TheTaskProbeTranscribesAMeetingOfTheDataFolder) {
  TranscriptionRig rig;
  Voices voices(rig.temp());
  const std::string id = rig.meeting("microphone", voices.two);
  vx::test::ProbeOptions options;
  options.home = rig.temp() / "home";
  options.models = rig.models().path();
  options.environment = {{std::string(models::kTestPinsVariable), rig.models().pins().string()}};
  const fs::path data = rig.library().store.data_dir();
  const vx::test::ProbeRun run = vx::test::run_task_probe(data, "transcribe_meeting",
                                                          R"({"id":")" + id + R"(","model":"moonshine-medium"})", options);
  ASSERT_EQ(run.code, 0) << run.err;
  const Json detail = Json::parse(run.out);
  EXPECT_EQ(detail.at("status"), "transcribed");
  EXPECT_EQ(detail.at("speakerCount"), 2);
  EXPECT_EQ(joined_words(speaker_lines(detail.at("transcript").get<std::string>())), moonshine_words(voices.two));

  const vx::test::ProbeRun missing = vx::test::run_task_probe(data, "transcribe_meeting", R"({"id":"m404"})", options);
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, testing::Not(testing::IsEmpty()));
}

}  // namespace
}  // namespace vx::meetings::test
