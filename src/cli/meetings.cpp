/*
 * Turns the words of a `meetings` command line into requests to the application and prints the
 * answers. run_meetings_command picks a branch by word count and first word, checks the local
 * arguments, resolves the meeting ID, and then sends the request through the AppCall it was given.
 * Commands that answer with a meeting record go through printed_meeting, which shortens it;
 * renaming and text edits first fetch the record, because save_meeting is sent title, transcript
 * and notes together. Errors travel back as unexpected values up to the caller, and the functions
 * keep no state between calls. The clock is passed in too, so the polling loop does not depend on
 * real time.
 */
#include "cli/meetings.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/connection.hpp"
#include "common/unicode.hpp"

namespace vx::cli {
namespace {

// The statuses that keep wait_for_meeting polling. A status that is not listed counts as finished,
// so a new working state has to be added here or a wait would end early, unless a detached job is
// still reported as running.
constexpr std::array<std::string_view, 6> kBusyStatuses = {"recording",    "importing",       "finalizing",
                                                            "transcribing", "processingNotes", "generatingTitle"};

// One accepted spelling and the value the application is sent for it. Several spellings may share
// a value: `md` and `markdown` both send "markdown".
struct Mapping {
  std::string_view given;
  std::string_view sent;
};
constexpr std::array<Mapping, 7> kPresets = {{{"summary", "summary"},
                                              {"tasks", "tasks"},
                                              {"speakers", "speakers"},
                                              {"brief", "brief"},
                                              {"custom", "custom"},
                                              {"formatted-transcript", "formattedTranscript"},
                                              {"formattedTranscript", "formattedTranscript"}}};
constexpr std::array<Mapping, 9> kExportFormats = {{{"md", "markdown"},
                                                    {"markdown", "markdown"},
                                                    {"txt", "text"},
                                                    {"text", "text"},
                                                    {"htm", "html"},
                                                    {"html", "html"},
                                                    {"pdf", "pdf"},
                                                    {"wav", "wav"},
                                                    {"audio", "wav"}}};

// The comparison is exact and case-sensitive, so `PDF` finds nothing here. The result points into
// the table, which must outlive it; both tables are constants, so their entries can be kept. Null
// means the word is unknown, and the caller turns that into a usage error.
const Mapping* find_mapping(std::span<const Mapping> table, std::string_view given) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const Mapping& m) { return m.given == given; });
  return it == table.end() ? nullptr : &*it;
}

// Exactly 32 digits of either case. A string of 31 digits fails this test and is handled as a
// prefix by resolve_meeting_id.
bool is_hex_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_busy(std::string_view status) {
  return std::find(kBusyStatuses.begin(), kBusyStatuses.end(), status) != kBusyStatuses.end();
}

std::string joined(std::span<const std::string> words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Gives an empty string when the member is not a string, so callers can compare or print it
// without a check of their own.
std::string text_member(const json::Value& value, std::string_view name) {
  const json::Value member = member_or_null(value, name);
  return member.is_string() ? member.get<std::string>() : std::string();
}

json::Value id_args(const std::string& id) {
  json::Value args = json::Value::object();
  args["id"] = id;
  return args;
}

// A meeting record printed as its summary; any other answer (a detached job's acknowledgement) as it is.
ClientResult<> printed_meeting(const ParsedCommandLine& command_line, const AppCall& call, std::string_view command,
                               const json::Value& args) {
  // This is where --detach takes effect for commands that start work; get_meeting passes false,
  // since its answer is needed at once.
  auto answer = call(command_line, command, args, command_line.detach);
  if (!answer) return std::unexpected(answer.error());
  // The transcript member is what tells a full record from an acknowledgement. Without the
  // shortening, the whole transcript would be printed after each command.
  print_json(answer->is_object() && answer->contains("transcript") ? meeting_summary(*answer) : *answer);
  return {};
}

ClientResult<json::Value> get_meeting(const ParsedCommandLine& command_line, const AppCall& call,
                                      const std::string& id) {
  return call(command_line, "get_meeting", id_args(id), false);
}

// save_meeting with the record's own title, transcript and notes, but `key` set to `value`.
ClientResult<> save_with(const ParsedCommandLine& command_line, const AppCall& call, const std::string& id,
                         std::string_view key, const std::string& value) {
  // Fetched right before saving so that the two members not being changed are sent back as they
  // are. The read and the save are separate requests, so a change made between them is overwritten
  // by the older values.
  auto record = get_meeting(command_line, call, id);
  if (!record) return std::unexpected(record.error());
  json::Value args = json::Value::object();
  // The ID comes from the record and not from the parameter, so the save names the meeting just as
  // the application does.
  args["id"] = member_or_null(*record, "id");
  for (std::string_view name : {"title", "transcript", "notes"}) {
    // For key "notes" this sends the record's title and transcript and the new notes. A member the
    // record lacks is sent as null.
    args[std::string(name)] = name == key ? json::Value(value) : member_or_null(*record, name);
  }
  return printed_meeting(command_line, call, "save_meeting", args);
}

}  // namespace

WaitClock steady_wait_clock() {
  // steady_clock does not jump when the system time is set, so the elapsed time in
  // wait_for_meeting stays right.
  return WaitClock{[] { return std::chrono::steady_clock::now(); },
                   [](std::chrono::steady_clock::duration pause) { std::this_thread::sleep_for(pause); }};
}

ClientResult<std::string> resolve_meeting_id(const ParsedCommandLine& command_line, std::string_view text,
                                             const AppCall& call) {
  // A full ID is returned without a request and without a check that the meeting exists; the
  // command that uses it finds that out.
  if (is_hex_id(text)) return std::string(text);
  auto answer = call(command_line, "list_meetings", json::Value::object(), false);
  if (!answer) return std::unexpected(answer.error());
  // An answer that is not an array is treated as an empty list and ends in one of the messages
  // below.
  const json::Value list = answer->is_array() ? std::move(*answer) : json::Value::array();
  // Takes the first entry, so it relies on the application listing the newest meeting first. The
  // word cannot hide a hexadecimal prefix, because `l` is not a hex digit.
  if (text == "latest") {
    if (!list.empty()) {
      const json::Value id = member_or_null(list.front(), "id");
      if (id.is_string()) return id.get<std::string>();
    }
    return std::unexpected(failed("There are no meetings yet."));
  }
  std::vector<std::string> candidates;
  for (const json::Value& item : list) {
    const json::Value id = member_or_null(item, "id");
    // The match is case-sensitive, unlike the test for a full ID. With IDs beginning `a1f` and
    // `a1c`, the text `a1` gives two candidates and fails, while `a1f` gives one. An empty text
    // matches each ID.
    if (id.is_string() && id.get_ref<const std::string&>().starts_with(text)) candidates.push_back(id.get<std::string>());
  }
  if (candidates.empty()) {
    return std::unexpected(failed(fmt::format("No meeting ID starts with `{}`. Run `voxtane-cli meetings list`.", text)));
  }
  if (candidates.size() > 1) {
    return std::unexpected(failed(fmt::format("`{}` matches {} meetings; use more characters.", text, candidates.size())));
  }
  return std::move(candidates.front());
}

ClientResult<std::vector<std::string>> resolve_meeting_ids(const ParsedCommandLine& command_line,
                                                           std::span<const std::string> texts, const AppCall& call) {
  // The order given is kept and duplicates are not removed. Each text that is not a full ID asks
  // for the meeting list again.
  std::vector<std::string> ids;
  for (const std::string& text : texts) {
    auto id = resolve_meeting_id(command_line, text, call);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

json::Value meeting_summary(const json::Value& record) {
  json::Value summary = json::Value::object();
  for (std::string_view name : {"createdAt", "durationSeconds", "error", "id", "recognitionCompleteness",
                                "recognitionWarnings", "recordingWarnings", "source", "speakerCount", "speakerLabels",
                                "status", "title", "transcriptionModel"}) {
    summary[std::string(name)] = member_or_null(record, name);
  }
  // Lengths are counted in code points and not bytes, so "né" counts as 2 although it takes 3
  // bytes in UTF-8. A missing or non-string text counts as 0.
  for (auto [name, source] : {std::pair{"notesChars", "notes"}, std::pair{"transcriptChars", "transcript"}}) {
    const json::Value text = member_or_null(record, source);
    summary[name] = text.is_string() ? text::count_code_points(text.get_ref<const std::string&>()) : 0;
  }
  return summary;
}

ClientResult<> wait_for_meeting(const ParsedCommandLine& command_line, std::string_view id, const AppCall& call,
                                const WaitClock& clock) {
  // Used when --timeout is absent. A value that does not parse is a usage error and is reported
  // before the first poll.
  std::uint64_t limit = kDefaultWaitSeconds;
  if (const std::string* given = command_line.option("timeout")) {
    const auto parsed = parse_count_option(*given);
    if (!parsed) return std::unexpected(usage_error("--timeout is a number of seconds."));
    limit = *parsed;
  }
  const auto started = clock.now();
  const std::string meeting(id);
  for (;;) {
    // The record is read before the time is checked, so even `--timeout 0` looks at the meeting
    // once, and a meeting that is already finished succeeds.
    auto record = get_meeting(command_line, call, meeting);
    if (!record) return std::unexpected(record.error());
    std::string status = text_member(*record, "status");
    // A detached job the application has not begun yet, or one it refused before beginning.
    const json::Value job = member_or_null(*record, "detachedJob");
    const std::string job_state = text_member(job, "state");
    // A refused job never reached the meeting's own status, so its error is taken from the job.
    // The summary is still printed first, as for other outcomes.
    if (job_state == "refused") {
      print_json(meeting_summary(*record));
      return std::unexpected(failed(text_member(job, "error")));
    }
    // The record may still show its old status while the job waits to begin. Without this, the
    // time-out message would name a finished status; with it, the text reads "Still starting after
    // 60 s.".
    if (job_state == "running" && !is_busy(status)) status = "starting";
    // Both conditions are needed: a status that is not busy proves nothing while the detached job
    // is still running.
    if (!is_busy(status) && job_state != "running") {
      print_json(meeting_summary(*record));
      if (status != "failed") return {};
      // The summary is already on the output here, so a script gets the record as well as the
      // failure.
      const json::Value error = member_or_null(*record, "error");
      return std::unexpected(failed(error.is_string() ? error.get<std::string>() : std::string("The operation failed.")));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
    // A negative elapsed time would turn into a huge number in the unsigned cast and time out at
    // once, hence the first test. Seconds are cut down to whole ones: with a limit of 3 and quick
    // answers, the polls at about 0 and 2 s go on and the one at 4 s fails.
    if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= limit) {
      return std::unexpected(failed(fmt::format("Still {} after {} s.", status, limit)));
    }
    clock.sleep(kWaitPollInterval);
  }
}

ClientResult<> run_meetings_command(const ParsedCommandLine& command_line, std::span<const std::string> words,
                                    const AppCall& call, const WaitClock& clock) {
  const std::size_t n = words.size();
  // The count is compared first, so words[0] is not read when there are no words.
  const auto is = [&](std::size_t count, std::string_view word) { return n == count && words[0] == word; };
  const auto resolve = [&](const std::string& text) { return resolve_meeting_id(command_line, text, call); };
  // Built up front because it serves both the end of the function and a bad word inside the
  // `labels` branch.
  const ClientError unknown = usage_error("Unknown meetings command: " + joined(words));

  if (n == 0 || is(1, "list")) return call_and_print(call, command_line, "list_meetings", json::Value::object());
  if (is(2, "show")) {
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    return call_and_print(call, command_line, "get_meeting", id_args(*id));
  }
  if (is(2, "transcript") || is(2, "notes")) {
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    auto record = get_meeting(command_line, call, *id);
    if (!record) return std::unexpected(record.error());
    // --cleaned changes only which transcript is printed; for `notes` it has no effect. A record
    // without the chosen member prints just a line feed.
    const std::string_view member =
        words[0] == "notes" ? "notes" : (command_line.cleaned ? "cleanedTranscript" : "transcript");
    write_output(text_member(*record, member) + "\n");
    return {};
  }
  if (is(2, "record") && (words[1] == "start" || words[1] == "stop")) {
    if (words[1] == "stop") return printed_meeting(command_line, call, "stop_meeting", json::Value::object());
    json::Value args = json::Value::object();
    const std::string* title = command_line.option("title");
    const std::string* source = command_line.option("source");
    args["title"] = title != nullptr ? *title : std::string();
    // Without --source the recording asks for "both". The title is sent as an empty string when it
    // is not given, whereas `join` sends null.
    args["source"] = source != nullptr ? *source : std::string("both");
    return printed_meeting(command_line, call, "start_meeting", args);
  }
  if (is(2, "import")) {
    // Made absolute on the client's side, because the application need not share this process's
    // working folder.
    auto path = absolute_client_path(words[1]);
    if (!path) return std::unexpected(path.error());
    json::Value args = json::Value::object();
    args["path"] = *path;
    return printed_meeting(command_line, call, "import_media", args);
  }
  // Three words or more means at least two meetings. The IDs are sent in the order they were
  // typed.
  if (n >= 3 && words[0] == "join") {
    auto ids = resolve_meeting_ids(command_line, words.subspan(1), call);
    if (!ids) return std::unexpected(ids.error());
    json::Value args = json::Value::object();
    args["ids"] = json::Value::array();
    for (const std::string& id : *ids) args["ids"].push_back(id);
    const std::string* title = command_line.option("title");
    // Null, unlike an empty string, tells the application that no title was given.
    args["title"] = title != nullptr ? json::Value(*title) : json::Value();
    return printed_meeting(command_line, call, "join_meetings", args);
  }
  if (is(2, "transcribe")) {
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    json::Value args = id_args(*id);
    const std::string* model = command_line.option("model");
    args["model"] = model != nullptr ? json::Value(*model) : json::Value();
    return printed_meeting(command_line, call, "transcribe_meeting", args);
  }
  if (is(2, "wait")) {
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    return wait_for_meeting(command_line, *id, call, clock);
  }
  if (is(2, "cancel") || is(2, "speakers")) {
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    const std::string_view command = words[0] == "cancel" ? "cancel_meeting" : "meeting_speakers";
    return call_and_print(call, command_line, command, id_args(*id));
  }
  if (is(2, "delete")) {
    // Checked before the ID is resolved, so a forgotten --confirm costs no request and deletes
    // nothing.
    if (!command_line.confirm) {
      return std::unexpected(usage_error("Deleting a meeting removes its audio and transcript. Add --confirm."));
    }
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    return call_and_print(call, command_line, "delete_meeting", id_args(*id));
  }
  if (is(2, "clean")) {
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    return printed_meeting(command_line, call, "clean_meeting", id_args(*id));
  }
  // The title has to be one word of the command line: `rename a1f New title` has four words and
  // falls through to the unknown-command error, while a quoted title has three.
  if (is(3, "rename")) {
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    return save_with(command_line, call, *id, "title", words[2]);
  }
  if (is(2, "set-notes") || is(2, "set-transcript")) {
    // The text is read before the ID is resolved, so an unreadable text fails without a request.
    auto text = read_text_argument(command_line);
    if (!text) return std::unexpected(text.error());
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    return save_with(command_line, call, *id, words[0] == "set-notes" ? "notes" : "transcript", *text);
  }
  if (is(3, "labels")) {
    if (words[2] != "on" && words[2] != "off") return std::unexpected(unknown);
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    json::Value args = id_args(*id);
    args["enabled"] = words[2] == "on";
    // Sent along and not checked here, so whether a confirmation is needed is left to the
    // application.
    args["confirmed"] = command_line.confirm;
    return printed_meeting(command_line, call, "set_meeting_speaker_labels", args);
  }
  if (is(4, "rename-speaker")) {
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    json::Value args = id_args(*id);
    args["from"] = words[2];
    args["to"] = words[3];
    return printed_meeting(command_line, call, "rename_meeting_speaker", args);
  }
  if (is(2, "generate-notes")) {
    const std::string* given = command_line.option("preset");
    // No --preset means "summary". A null result means an unknown preset, which is reported before
    // the meeting is looked up.
    const Mapping* preset = find_mapping(kPresets, given != nullptr ? std::string_view(*given) : "summary");
    if (preset == nullptr) {
      return std::unexpected(usage_error("--preset is summary, tasks, speakers, brief, formatted-transcript or custom."));
    }
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    json::Value args = id_args(*id);
    args["preset"] = preset->sent;
    const std::string* instructions = command_line.option("instructions");
    args["instructions"] = instructions != nullptr ? *instructions : std::string();
    return printed_meeting(command_line, call, "generate_notes", args);
  }
  if (is(3, "export") || is(3, "export-audio")) {
    auto path = absolute_client_path(words[2]);
    if (!path) return std::unexpected(path.error());
    const bool audio = words[0] == "export-audio";
    // Stays null for `export-audio`, which ignores --format. The later uses of format->sent are
    // therefore inside the `!audio` test and have to stay there.
    const Mapping* format = nullptr;
    if (!audio) {
      const std::string chosen = choose_export_format(command_line.option("format"), *path);
      format = find_mapping(kExportFormats, chosen);
      if (format == nullptr) {
        return std::unexpected(
            usage_error(fmt::format("Unknown export format `{}`. Use md, txt, html, pdf or wav.", chosen)));
      }
    }
    auto id = resolve(words[1]);
    if (!id) return std::unexpected(id.error());
    json::Value args = id_args(*id);
    args["path"] = *path;
    // What gets printed is put together here from the path and format, and the application's
    // answer is checked only for failure. For `export-audio` it holds just the path.
    json::Value out = json::Value::object();
    out["exported"] = *path;
    if (!audio) {
      args["format"] = format->sent;
      // The same flag as for `transcript`: --cleaned exports the cleaned version, otherwise the
      // recognized one.
      args["transcriptVersion"] = command_line.cleaned ? "cleaned" : "recognized";
      out["format"] = format->sent;
    }
    auto exported = call(command_line, audio ? "export_meeting_audio" : "export_meeting", args, false);
    if (!exported) return std::unexpected(exported.error());
    print_json(out);
    return {};
  }
  return std::unexpected(unknown);
}

}  // namespace vx::cli
