#include "cli_server/dispatcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli_server/arguments.hpp"
#include "cli_server/protocol.hpp"
#include "store/diagnostics.hpp"

namespace vx::cli_server {
namespace {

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

constexpr std::string_view kPing = "ping";
constexpr std::string_view kCommands = "commands";

std::size_t table_index(std::string_view name) {
  const auto it = std::find_if(kCommandTable.begin(), kCommandTable.end(),
                               [&](const CommandEntry& entry) { return entry.command == name; });
  return static_cast<std::size_t>(it - kCommandTable.begin());
}

}  // namespace

std::span<const CommandEntry> command_table() { return kCommandTable; }

std::string unknown_command_text(std::string_view name) {
  return fmt::format("Unknown command `{}`. Run `voxtane-cli commands` for the list.", name);
}

AppIdentity this_application() {
  return AppIdentity{std::string(kAppVersion), static_cast<std::uint32_t>(::getpid())};
}

Result<Dispatcher> Dispatcher::create(std::vector<CommandRow> rows, std::function<bool()> ready,
                                      AppIdentity identity) {
  Dispatcher dispatcher;
  dispatcher.ready_ = std::move(ready);
  dispatcher.identity_ = std::move(identity);
  std::vector<CommandBody> bodies(kCommandTable.size());
  for (CommandRow& row : rows) {
    const std::size_t index = table_index(row.command);
    if (index == kCommandTable.size()) {
      return fail(fmt::format("The command `{}` is not in the command table.", row.command));
    }
    if (row.command == kPing || row.command == kCommands) {
      return fail(fmt::format("The command `{}` is answered by the dispatcher itself.", row.command));
    }
    if (!row.run) return fail(fmt::format("The command `{}` was given no body.", row.command));
    if (bodies[index]) return fail(fmt::format("The command `{}` was given more than one body.", row.command));
    bodies[index] = std::move(row.run);
  }
  for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
    const std::string_view name = kCommandTable[i].command;
    // The dispatcher answers these two itself; they stand in the list like any other row.
    if (name == kPing || name == kCommands) {
      dispatcher.served_.emplace_back(name, CommandBody());
    } else if (bodies[i]) {
      dispatcher.served_.emplace_back(name, std::move(bodies[i]));
    }
  }
  return dispatcher;
}

const CommandBody* Dispatcher::find(std::string_view name) const {
  for (const auto& [command, body] : served_) {
    if (command == name) return &body;
  }
  return nullptr;
}

bool Dispatcher::has_command(std::string_view name) const { return find(name) != nullptr; }

Result<json::Value> Dispatcher::dispatch(std::string_view name, const json::Value& args) const {
  if (!ready_ || !ready_()) return fail(std::string(kStillStarting));
  const CommandBody* body = find(name);
  if (body == nullptr) return fail(unknown_command_text(name));
  if (name == kPing) {
    json::Value pong = json::Value::object();
    pong["version"] = identity_.version;
    pong["protocol"] = kCliProtocolVersion;
    pong["pid"] = identity_.pid;
    return pong;
  }
  if (name == kCommands) return command_list();
  return (*body)(args);
}

json::Value Dispatcher::command_list() const {
  json::Value list = json::Value::array();
  for (const auto& [command, body] : served_) {
    json::Value entry = json::Value::object();
    entry["command"] = command;
    entry["args"] = kCommandTable[table_index(command)].args;
    list.push_back(std::move(entry));
  }
  return list;
}

CommandRow no_argument_row(std::string_view command, std::function<Result<json::Value>()> body) {
  return CommandRow{command, [body = std::move(body)](const json::Value&) { return body(); }};
}

CommandRow show_page_row(std::function<Result<>(const std::string& page)> body) {
  return CommandRow{"show_page", [body = std::move(body)](const json::Value& args) -> Result<json::Value> {
                      VX_ASSIGN_OR_RETURN(std::string page, decode_string_argument(args, "page"));
                      VX_RETURN_IF_ERROR(body(page));
                      return json::Value();
                    }};
}

CommandRow save_settings_row(std::function<Result<json::Value>(const store::Settings& settings)> body) {
  return CommandRow{"save_settings", [body = std::move(body)](const json::Value& args) -> Result<json::Value> {
                      VX_ASSIGN_OR_RETURN(store::Settings settings, decode_settings_argument(args));
                      return body(settings);
                    }};
}

CommandRow quit_app_row(std::function<void()> start_quit, std::uint32_t pid) {
  return CommandRow{"quit_app", [start_quit = std::move(start_quit), pid](const json::Value&) -> Result<json::Value> {
                      store::record_recognition_event(kQuitRequestedEvent, "", pid);
                      start_quit();
                      json::Value answer = json::Value::object();
                      answer["quitting"] = true;
                      return answer;
                    }};
}

}  // namespace vx::cli_server
