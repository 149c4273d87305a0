/*
 * Runs speaker labelling in a child process and serves both ends of it. The parent starts the
 * executable with the models, audio and output paths, polls it against a deadline and the cancel
 * token, then reads the JSON it left. The child labels the audio and writes either that JSON or,
 * beside it, a failure text. The exit code tells the parent which of the two to read. What the
 * child wrote is checked twice before use, first for its JSON shape and then for its values.
 */
#include "meetings/diarization/worker.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/ai_cancelled.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "meetings/library.hpp"
#include "platform/worker_link.hpp"
#include "store/store.hpp"

namespace vx::meetings::diarization {

namespace fs = std::filesystem;

namespace {

constexpr char kInvalidLabels[] = "Invalid speaker labels from diarization worker.";
constexpr char kNoLabels[] = "Diarization worker stopped without speaker labels.";
constexpr char kUsage[] = "Diarization worker requires models, audio and output paths.\n";
// Seconds by which an end may pass the duration the parent measured: for 10 s of audio an end of
// 10.01 passes and 10.03 is refused.
constexpr double kEndTolerance = 0.02;
constexpr std::uint64_t kMaxSpeaker = 7;
constexpr std::array<std::string_view, 2> kOutputKeys = {"version", "turns"};
constexpr std::array<std::string_view, 3> kTurnKeys = {"start", "end", "speaker"};

// The run folder and everything in it go away on every way out.
class RunFolder {
 public:
  // The folder must be one this run has just created, because the destructor deletes it with all
  // its contents.
  explicit RunFolder(fs::path path) : path_(std::move(path)) {}
  ~RunFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing it; an exception
    // leaving a destructor would end the process.
    fs::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the other object still uses it.
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The first `limit` characters (code points) of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character that was already counted at its lead byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the lead byte of the first character too many, so no character is split:
    // limit 2 on "aéb" (1 + 2 + 1 bytes) stops at byte 3 and gives "aé".
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

// The worker's failure text as the parent takes it: none when the file is missing, unreadable,
// not UTF-8 or blank.
std::optional<std::string> worker_failure(const fs::path& error_file) {
  auto bytes = store::read_file_capped(error_file);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view first = first_characters(*bytes, kMaxWorkerErrorCharacters);
  // Only the shortened text is tested, so one that starts with 2,048 blanks counts as no text even
  // if words follow.
  if (text::trim(first).empty()) return std::nullopt;
  return std::string(first);
}

// Checks presence and type only, and the first field that fails ends the read. Ranges and order
// are left to validate_speaker_turns.
Result<Turn> read_turn(const json::Value& value) {
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct Turn", kTurnKeys));
  Turn turn;
  VX_ASSIGN_OR_RETURN(const json::Value* start, reader.require("start"));
  VX_ASSIGN_OR_RETURN(turn.start, json::to_f64(*start, "start"));
  VX_ASSIGN_OR_RETURN(const json::Value* end, reader.require("end"));
  VX_ASSIGN_OR_RETURN(turn.end, json::to_f64(*end, "end"));
  VX_ASSIGN_OR_RETURN(const json::Value* speaker, reader.require("speaker"));
  VX_ASSIGN_OR_RETURN(turn.speaker, json::to_u64(*speaker, "speaker"));
  return turn;
}

// std::exit does not unwind the stack, so local objects of the caller are not destroyed; nothing
// in run_diarization_worker may depend on a destructor running after this call.
[[noreturn]] void end_worker(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace

Result<SpeakerLabelsOutput> read_speaker_labels_output(const fs::path& path) {
  VX_ASSIGN_OR_RETURN(const json::Value value, store::read_json_capped(path));
  // Runs before any key is required, so {"turns":[],"extra":1} is refused for `extra`, not for the
  // missing version. A value that is no object passes on to RecordReader::open.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != kOutputKeys[0] && it.key() != kOutputKeys[1]) {
        return fail("unknown field `" + it.key() + "`, expected `version` or `turns`");
      }
    }
  }
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct Output", kOutputKeys));
  SpeakerLabelsOutput output;
  VX_ASSIGN_OR_RETURN(const json::Value* version, reader.require("version"));
  VX_ASSIGN_OR_RETURN(output.version, json::to_u32(*version, "version"));
  VX_ASSIGN_OR_RETURN(const json::Value* turns, reader.require("turns"));
  if (!turns->is_array()) return fail("invalid type for `turns`, expected a sequence");
  for (const json::Value& item : *turns) {
    VX_ASSIGN_OR_RETURN(Turn turn, read_turn(item));
    output.turns.push_back(turn);
  }
  return output;
}

// An empty list of turns is valid. Turns may overlap in time, since only their order is checked.
Result<std::vector<Turn>> validate_speaker_turns(const SpeakerLabelsOutput& output, double duration) {
  if (output.version != 1) return fail(kInvalidLabels);
  for (std::size_t i = 0; i < output.turns.size(); ++i) {
    const Turn& t = output.turns[i];
    // The negated comparisons also refuse NaN: with a NaN duration the test on the end is false,
    // so the turn is rejected.
    if (!std::isfinite(t.start) || !std::isfinite(t.end) || !(t.start >= 0.0) || !(t.start < t.end) ||
        !(t.end <= duration + kEndTolerance) || t.speaker > kMaxSpeaker) {
      return fail(kInvalidLabels);
    }
    if (i > 0) {
      const Turn& before = output.turns[i - 1];
      // Comparing neighbours is enough to prove the whole order. At equal starts speaker 0 then 2
      // passes, 2 then 0 fails, and the same speaker twice passes.
      if (before.start > t.start || (before.start == t.start && before.speaker > t.speaker)) return fail(kInvalidLabels);
    }
  }
  return output.turns;
}

Result<std::string> encode_speaker_labels_output(std::span<const Turn> turns) {
  // A time without a JSON form (not finite) cannot be written as a number.
  for (const Turn& turn : turns) {
    if (!std::isfinite(turn.start) || !std::isfinite(turn.end)) {
      return fail("Cannot encode speaker labels: a turn time is not a finite number");
    }
  }
  try {
    json::Value doc = json::Value::object();
    // validate_speaker_turns accepts this number only, so the two must change together.
    doc["version"] = 1;
    doc["turns"] = json::Value::array();
    for (const Turn& turn : turns) {
      json::Value item = json::Value::object();
      item["start"] = turn.start;
      item["end"] = turn.end;
      item["speaker"] = turn.speaker;
      doc["turns"].push_back(std::move(item));
    }
    return json::write_compact(doc);
  } catch (const std::exception& e) {
    return fail(std::string("Cannot encode speaker labels: ") + e.what());
  }
}

Result<> write_speaker_labels_output(const Result<std::vector<Turn>>& labelling, const fs::path& output) {
  // Returns before anything is written, so a failed labelling leaves no output file.
  if (!labelling) return fail(labelling.error());
  VX_ASSIGN_OR_RETURN(const std::string bytes, encode_speaker_labels_output(*labelling));
  return store::write_file_atomic(output, bytes);
}

std::string worker_error_text(std::string_view text) {
  // The text is repaired first because the loop takes lengths from lead bytes, and because
  // worker_failure drops a text that is not UTF-8.
  std::string valid = text::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t characters = 0;
  for (std::size_t i = 0; i < valid.size() && characters < kMaxWorkerErrorCharacters;) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the length: 0x41 is 1 byte, 0xC3 is 2, 0xE2 is 3 and 0xF0 is 4.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view character(valid.data() + i, std::min(length, valid.size() - i));
    ++characters;
    i += character.size();
    // C0 controls and DEL take one byte; the C1 controls U+0080 to U+009F are 0xC2 0x80–0x9F.
    const bool c0 = lead < 0x20 || lead == 0x7F;
    // U+0085 (0xC2 0x85) becomes one space, while U+00A0 (0xC2 0xA0) is kept.
    const bool c1 = character.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F;
    if (c0 || c1) {
      out += ' ';
    } else {
      out += character;
    }
  }
  return out;
}

Result<std::vector<Turn>> run_speaker_labelling_worker(const fs::path& models_folder, const fs::path& audio_file,
                                                       const fs::path& data_dir, const CancelToken& cancel,
                                                       const SpeakerLabellingOptions& options) {
  // Checked before anything is created, so a run cancelled early leaves the disk untouched.
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel.flag()));
  VX_ASSIGN_OR_RETURN(const double duration, saved_audio_duration(audio_file));
  // The time limit and the check of the turns' ends are both computed from this value.
  if (!std::isfinite(duration) || duration < 0.0) return fail("Invalid audio duration for speaker labeling.");

  const fs::path temp = data_dir / "temp";
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return fail("Cannot create meeting temp area: " + ec.message());
  VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, temp));
  const fs::path run_path = temp / ("diarization-" + store::new_record_id());
  // One level, private, and new: a folder of that name already there is not ours.
  if (::mkdir(run_path.c_str(), 0700) != 0) {
    return fail(std::string("Cannot create speaker label temp area: ") + std::strerror(errno));
  }
  // From here each return removes the folder. It is declared before the worker so that it is
  // destroyed after it.
  const RunFolder run(run_path);
  const fs::path output = run.path() / "out.json";

  fs::path executable;
  if (options.executable) {
    executable = *options.executable;
  } else {
    VX_ASSIGN_OR_RETURN(executable, platform::locate_worker_executable());
  }
  platform::ProcessCommand command;
  command.program = executable;
  // With the program name these make the five arguments run_diarization_worker expects, in the
  // order it reads them.
  command.arguments = {std::string(kDiarizationWorkerFlag), models_folder.string(), audio_file.string(), output.string()};
  VX_ASSIGN_OR_RETURN(platform::ContainedWorker worker, platform::start_contained_worker(std::move(command)));

  // With the defaults, 600 s of audio gives 120 s + 600 × 0.1 s = 180 s.
  const auto limit = options.base_time_limit + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::duration<double>(duration * options.time_limit_per_audio_second));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A lambda, so that each early return inside it still reaches wait_worker_exit below.
  const auto outcome = [&]() -> Result<std::vector<Turn>> {
    platform::ExitStatus status;
    for (;;) {
      VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel.flag()));
      // Tested before the worker's state, so a worker found finished only after the deadline still
      // counts as too late.
      if (std::chrono::steady_clock::now() >= deadline) return fail("Speaker labeling exceeded its time limit.");
      if (auto ended = worker.try_wait()) {
        // A cancel that arrives while the worker is ending wins over its result or failure.
        VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel.flag()));
        status = *ended;
        break;
      }
      std::this_thread::sleep_for(options.poll_interval);
    }
    if (!status.success()) {
      fs::path error_file = output;
      error_file.replace_extension("error");
      // A crashed worker leaves no error file, and the general message stands in for it.
      return fail(worker_failure(error_file).value_or(kNoLabels));
    }
    VX_ASSIGN_OR_RETURN(const SpeakerLabelsOutput labels, read_speaker_labels_output(output));
    VX_ASSIGN_OR_RETURN(std::vector<Turn> turns, validate_speaker_turns(labels, duration));
    VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel.flag()));
    return turns;
  }();
  // Comes before the return, so the worker is dealt with before its run folder is deleted.
  platform::wait_worker_exit(std::move(worker));
  return outcome;
}

void run_diarization_worker(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kDiarizationWorkerFlag) return;
  if (argc != 5) {
    std::fputs(kUsage, stderr);
    end_worker(2);
  }
  // The paths are the bytes the parent gave, whatever their encoding.
  const fs::path models(argv[2]);
  const fs::path audio(argv[3]);
  const fs::path output(argv[4]);
  // Exceptions are turned into an error here so that they too end up in the error file instead of
  // terminating the process without a text.
  Result<> written = [&]() -> Result<> {
    try {
      return write_speaker_labels_output(diarize_audio_file(models, audio), output);
    } catch (const std::exception& e) {
      return fail(std::string("Speaker labeling failed: ") + e.what());
    } catch (...) {
      return fail("Speaker labeling failed: an unexpected error occurred");
    }
  }();
  if (written) end_worker(0);
  fs::path error_file = output;
  // Gives "out.error" for "out.json"; the parent derives the same name, so both sides must change
  // together.
  error_file.replace_extension("error");
  (void)store::write_file_atomic(error_file, worker_error_text(written.error()));
  // Reached even when the error file could not be written; the parent then reports its general
  // message.
  end_worker(1);
}

}  // namespace vx::meetings::diarization
