/*
 * Answers console commands by name and keeps track of jobs that run detached from their request. A
 * command passes the readiness check and the command table, has its arguments read against the
 * rules of `console_arguments`, and then runs the body found in the row table. For a detached job,
 * `prepare_detached` comes first and marks the meeting as running, and `DetachedRun::run` later
 * clears the mark or turns it into a refusal. `dispatch` adds that mark to a `get_meeting` answer.
 * Dispatcher and runs share the marks under one mutex.
 */
#include "cli_server/dispatcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "cli_server/protocol.hpp"

namespace vx::cli_server {
namespace {

// Decides which names are accepted and in which order `commands` lists them. The second column is
// text for that list; the arguments are checked against `console_arguments`, so a change here does
// not change what a command takes. The array size has to follow the entries: one set too large
// leaves blank entries that would be listed too.
constexpr std::array<CommandEntry, 85> kCommandTable = {{
    {"ping", ""},
    {"commands", ""},
    {"get_state", ""},
    {"get_snapshot", ""},
    {"save_settings", "settings"},
    {"get_diagnostics", ""},
    {"get_model_acceleration", ""},
    {"show_page", "page"},
    {"open_path", "kind"},
    {"start_dictation", ""},
    {"stop_dictation", ""},
    {"cancel_dictation", ""},
    {"stop_cleanup", ""},
    {"test_microphone", ""},
    {"set_screen_tab", "visible, expanded?, focus?, pinned?"},
    {"screen_tab_record", ""},
    {"screen_tab_meeting", ""},
    {"copy_last_dictation", ""},
    {"copy_text", "original, resultSessionId?"},
    {"copy_smart_original", "resultSessionId"},
    {"list_dictations", "limit"},
    {"count_dictations", ""},
    {"delete_dictation", "id, confirmed"},
    {"delete_all_dictations", "confirmed"},
    {"save_dictation_correction", "id, text, scope?"},
    {"copy_history", "id, original"},
    {"copy_history_pre_model", "id"},
    {"get_vocabulary", ""},
    {"save_vocabulary", "entries"},
    {"get_learning", ""},
    {"save_learning", "entries"},
    {"reset_learning", "confirmed"},
    {"learn_correction", "id, heard, written"},
    {"list_meetings", ""},
    {"get_meeting", "id"},
    {"start_meeting", "title, source"},
    {"stop_meeting", ""},
    {"import_media", "path"},
    {"join_meetings", "ids, title?"},
    {"transcribe_meeting", "id, model?"},
    {"cancel_meeting", "id"},
    {"save_meeting", "id, title, transcript, notes, cleanedTranscript?"},
    {"clean_meeting", "id"},
    {"set_meeting_speaker_labels", "id, enabled, confirmed"},
    {"meeting_speakers", "id"},
    {"rename_meeting_speaker", "id, from, to"},
    {"generate_notes", "id, preset, instructions"},
    {"export_meeting", "id, path, format, transcriptVersion?"},
    {"export_meeting_audio", "id, path"},
    {"delete_meeting", "id"},
    {"system_audio_status", ""},
    {"permission_status", "kind"},
    {"permission_assistant", "kind, action"},
    {"permission_reset", "kind"},
    {"get_setup", ""},
    {"get_hardware_profile", ""},
    {"apply_setup_profile", "profile"},
    {"complete_setup", ""},
    {"locate_models", "path"},
    {"locate_converter", "path"},
    {"install_media_support", ""},
    {"get_model_library", ""},
    {"start_model_install", "id"},
    {"cancel_model_install", "id"},
    {"remove_model", "id, confirmed"},
    {"get_download_requirements", "ids"},
    {"acknowledge_download_terms", "acknowledgments"},
    {"consent_install_asr_model", "id"},
    {"consent_install_text_model", "id"},
    {"get_ai_settings", ""},
    {"save_ai_settings", "settings"},
    {"connect_openrouter", ""},
    {"cancel_ai_connect", ""},
    {"open_openrouter_privacy", ""},
    {"disconnect_openrouter", ""},
    {"list_ai_models", ""},
    {"list_ai_catalog", ""},
    {"check_ai_model", "model"},
    {"suggest_vocabulary", ""},
    {"cancel_vocabulary_suggestions", ""},
    {"check_for_updates", ""},
    {"download_update", ""},
    {"restart_to_update", ""},
    {"dismiss_update_notice", ""},
    {"quit_app", ""},
}};

// The fallback is JSON text, not a plain string, so a text default carries its own quotes: `""`
// within the literal is an empty text, while 50 is a number.
struct ConsoleFallback {
  std::string_view command;
  std::string_view key;
  std::string_view json;
};
constexpr std::array<ConsoleFallback, 5> kConsoleFallbacks = {{
    {"list_dictations", "limit", "50"},
    {"start_meeting", "title", "\"\""},
    {"start_meeting", "source", "\"both\""},
    {"set_meeting_speaker_labels", "confirmed", "false"},
    {"generate_notes", "instructions", "\"\""},
}};

constexpr std::string_view kPing = "ping";
constexpr std::string_view kCommands = "commands";

// Gives the table's size when the name is not found, so callers must compare against that before
// using the index.
std::size_t table_index(std::string_view name) {
  const auto it = std::find_if(kCommandTable.begin(), kCommandTable.end(),
                               [&](const CommandEntry& entry) { return entry.command == name; });
  return static_cast<std::size_t>(it - kCommandTable.begin());
}

constexpr std::string_view kGetMeeting = "get_meeting";

// What tells whether a job changed a meeting: its status and error as the record gives them.
std::string meeting_fingerprint(const json::Value& record) {
  // A missing key is stored as null, so both places are filled and a status cannot be mistaken for
  // an error. A record with the status "done" and no error gives ["done",null]. The record must be
  // an object, which the callers check first.
  json::Value parts = json::Value::array();
  for (const char* key : {"status", "error"}) {
    const auto it = record.find(key);
    parts.push_back(it == record.end() ? json::Value() : *it);
  }
  return json::write_compact(parts);
}

// Empty text means there is no usable id, whether the value is not an object, lacks the key or
// holds something other than text there.
std::string meeting_id_of(const json::Value& args) {
  if (!args.is_object()) return {};
  const auto id = args.find("id");
  return id != args.end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

// Held through a shared pointer by the dispatcher and each run, so the marks last as long as any
// holder. The mutex guards both the map and the generation counter.
struct DetachedRun::Outcomes {
  struct Mark {
    // Tells which run owns the mark. If run 1 and then run 2 are prepared for one meeting, the
    // mark carries 2, and run 1 must leave it alone when it ends.
    std::uint64_t generation = 0;
    bool running = true;
    std::string error;        // a refusal's text
    std::string fingerprint;  // the meeting as the refusal left it
  };
  std::mutex mutex;
  std::map<std::string, Mark, std::less<>> marks;
  std::uint64_t next_generation = 0;
};

// A run dropped before it was started takes its own mark away; otherwise `get_meeting` would go on
// reporting a running job. A mark with another generation belongs to a later run and stays.
DetachedRun::~DetachedRun() {
  if (ran_ || meeting_id_.empty()) return;
  std::lock_guard lock(outcomes_->mutex);
  const auto mark = outcomes_->marks.find(meeting_id_);
  if (mark != outcomes_->marks.end() && mark->second.generation == generation_) outcomes_->marks.erase(mark);
}

void DetachedRun::run() {
  // Set before the command starts, so the destructor no longer touches the mark and a refusal
  // recorded below outlives this run.
  ran_ = true;
  Result<json::Value> outcome = dispatcher_->dispatch_plain(command_, args_ ? *args_ : json::Value());
  if (meeting_id_.empty()) return;
  json::Value id_args = json::Value::object();
  id_args["id"] = meeting_id_;
  // A job that began its work has left its outcome on the meeting; only a refusal before that
  // leaves the record as it was.
  std::optional<std::string> after;
  // `after` stays empty when the job succeeded or the record could not be read. An empty optional
  // equals no fingerprint, so in both cases the mark is erased below.
  if (!outcome) {
    // Read before the mutex is taken, so no command body runs under the lock, and through
    // `dispatch_plain`, which leaves the marks out.
    if (auto record = dispatcher_->dispatch_plain(kGetMeeting, id_args); record && record->is_object()) {
      after = meeting_fingerprint(*record);
    }
  }
  std::lock_guard lock(outcomes_->mutex);
  const auto mark = outcomes_->marks.find(meeting_id_);
  if (mark == outcomes_->marks.end() || mark->second.generation != generation_) return;
  // If the record gave ["ready",null] before the job and gives the same after its failure, the
  // error is kept here, since the meeting does not show it. If it now gives ["failed","no audio"],
  // the record tells the outcome itself and the mark goes.
  if (!outcome && after == fingerprint_) {
    mark->second.running = false;
    mark->second.error = outcome.error();
    mark->second.fingerprint = fingerprint_;
  } else {
    outcomes_->marks.erase(mark);
  }
}

std::span<const CommandEntry> command_table() { return kCommandTable; }

std::vector<commands::ArgumentRule> console_arguments(std::string_view command) {
  using commands::ArgumentKind;
  std::vector<commands::ArgumentRule> rules;
  // An unknown command and one without arguments both give an empty list, so callers that must
  // tell them apart check the table first.
  if (table_index(command) == kCommandTable.size()) return rules;
  // The two consent commands run the install bodies the pages reach by other names.
  if (command == "consent_install_asr_model" || command == "consent_install_text_model") {
    rules.push_back({"id", ArgumentKind::text});
    return rules;
  }
  const commands::CommandEntry* page = commands::find_frontend_command(command);
  if (page == nullptr) return rules;
  for (const commands::ArgumentRule& argument : page->arguments()) {
    if (!commands::read_from_payload(argument.kind)) continue;
    rules.push_back(argument);
    // Keys the console lets the caller leave out, with the value the body then gets.
    for (const ConsoleFallback& fallback : kConsoleFallbacks) {
      // `rules.back()` is the copy just added, so the page's own rule keeps its value. For
      // example, `list_dictations` without `limit` is read as if 50 had been sent.
      if (fallback.command == command && fallback.key == argument.key) rules.back().fallback = fallback.json;
    }
  }
  return rules;
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("Unknown command `{}`. Run `voxtane-cli commands` for the list.", name);
}

AppIdentity this_application() {
  return AppIdentity{std::string(kAppVersion), static_cast<std::uint32_t>(::getpid())};
}

Result<Dispatcher> Dispatcher::create(std::shared_ptr<const commands::RowTable> rows, std::function<bool()> ready,
                                      AppIdentity identity) {
  Dispatcher dispatcher;
  // A missing row table is replaced by an empty one, because `dispatch_plain` dereferences `rows_`
  // without a check.
  if (!rows) {
    VX_ASSIGN_OR_RETURN(commands::RowTable none, commands::RowTable::create({}));
    rows = std::make_shared<const commands::RowTable>(std::move(none));
  }
  dispatcher.rows_ = std::move(rows);
  // An empty function is accepted here, but then `dispatch_plain` answers every command with the
  // still-starting error.
  dispatcher.ready_ = std::move(ready);
  dispatcher.identity_ = std::move(identity);
  dispatcher.detached_ = std::make_shared<DetachedRun::Outcomes>();
  return dispatcher;
}

bool Dispatcher::has_command(std::string_view name) const { return table_index(name) != kCommandTable.size(); }

Result<json::Value> Dispatcher::dispatch(std::string_view name, const json::Value& args) const {
  // The body runs before the mutex is taken, so a slow command does not hold up other users of the
  // marks.
  Result<json::Value> answer = dispatch_plain(name, args);
  if (name != kGetMeeting || !answer || !answer->is_object()) return answer;
  // The id comes from the answer, not the request. An answer without a text id gives the empty
  // key, which `prepare_detached` never stores.
  const std::string id = meeting_id_of(*answer);
  // Held until the return, since `mark` points into the shared map and may be erased below.
  std::lock_guard lock(detached_->mutex);
  const auto mark = detached_->marks.find(id);
  if (mark == detached_->marks.end()) return answer;
  json::Value job = json::Value::object();
  if (mark->second.running) {
    job["state"] = "running";
  } else if (mark->second.fingerprint == meeting_fingerprint(*answer)) {
    job["state"] = "refused";
    job["error"] = mark->second.error;
  } else {
    // The meeting moved on since the refusal; the record speaks for itself now.
    detached_->marks.erase(mark);
    return answer;
  }
  (*answer)["detachedJob"] = std::move(job);
  return answer;
}

// Call this before the job is handed off: the meeting counts as running from here on, even if
// `run` starts later. The run keeps a plain pointer to this dispatcher, which must therefore stay
// alive and in place until the run has finished.
std::shared_ptr<DetachedRun> Dispatcher::prepare_detached(std::string_view name,
                                                          std::shared_ptr<const json::Value> args) const {
  std::shared_ptr<DetachedRun> run(new DetachedRun());
  run->dispatcher_ = this;
  run->outcomes_ = detached_;
  run->command_ = std::string(name);
  run->args_ = std::move(args);
  const std::string id = run->args_ && name != kGetMeeting ? meeting_id_of(*run->args_) : std::string();
  // A run without a meeting id still carries out its command, but sets no mark and its outcome is
  // dropped.
  if (id.empty()) return run;
  json::Value id_args = json::Value::object();
  id_args["id"] = id;
  auto record = dispatch_plain(kGetMeeting, id_args);
  if (!record || !record->is_object()) return run;
  // Set only once the record has been read, because a filled id is what tells `run` and the
  // destructor that there is a mark to look after.
  run->meeting_id_ = id;
  run->fingerprint_ = meeting_fingerprint(*record);
  std::lock_guard lock(detached_->mutex);
  run->generation_ = ++detached_->next_generation;
  // Replaces an earlier mark of the same meeting, including a kept refusal. The raised generation
  // makes the earlier run leave the new mark untouched.
  detached_->marks.insert_or_assign(id, DetachedRun::Outcomes::Mark{run->generation_, true, {}, {}});
  return run;
}

Result<json::Value> Dispatcher::dispatch_plain(std::string_view name, const json::Value& args) const {
  // Readiness comes first, so even `ping` fails until startup is done, and an unknown name is not
  // reported as such before then.
  if (!ready_ || !ready_()) return fail(std::string(kStillStarting));
  if (!has_command(name)) return fail(unknown_command_text(name));
  if (name == kPing) {
    json::Value pong = json::Value::object();
    pong["version"] = identity_.version;
    pong["protocol"] = kCliProtocolVersion;
    pong["pid"] = identity_.pid;
    return pong;
  }
  if (name == kCommands) return command_list();
  // `ping` and `commands` have returned by now, so they need no row. Arguments that cannot be read
  // end the call here, before the body has run.
  const std::vector<commands::ArgumentRule> rules = console_arguments(name);
  VX_ASSIGN_OR_RETURN(commands::Arguments arguments,
                      commands::read_arguments(commands::Channel::console, name, rules, args));
  VX_ASSIGN_OR_RETURN(commands::Answer answer,
                      commands::run_body(rows_->find(name), arguments, commands::Caller{commands::Channel::console, {}}));
  return std::move(answer).take_value();
}

json::Value Dispatcher::command_list() const {
  json::Value list = json::Value::array();
  for (const CommandEntry& entry : kCommandTable) {
    json::Value item = json::Value::object();
    item["command"] = entry.command;
    item["args"] = entry.args;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace vx::cli_server
