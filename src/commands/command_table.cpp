/*
 * Holds the constant table that gives each frontend command its name, its run mode and its
 * argument rules, and finds an entry by name. The lookup is a binary search, so the table has to
 * stay sorted; sorted_and_distinct checks that while compiling, and a misplaced or repeated name
 * stops the build. Nothing writes to the table, so the span and the pointers handed out stay valid
 * for the whole run and can be read from several threads without a lock. The rules are in the form
 * that read_arguments takes, which turns a payload into typed values.
 */
#include "commands/command_table.hpp"

#include <algorithm>

namespace vx::commands {
namespace {

using K = ArgumentKind;

// A new command goes in at its sorted place, and kFrontendCommandCount has to grow with it: more
// entries than that count do not compile. Each key is the exact name looked up in the payload and
// the one a handler passes to Arguments::get, as with "settings" in save_ai_settings. The kind
// fixes the type to ask for: K::count is stored as std::uint64_t, and asking for int would throw.
// Keys of kind runtime, crash_reports or calling_window are not read from the payload, so a page
// that sends "state" changes nothing.
constexpr std::array<CommandEntry, kFrontendCommandCount> kCommands = {{
    command("acknowledge_download_terms", RunMode::task, {{"state", K::runtime}, {"acknowledgments", K::acknowledgments}}),
    command("apply_setup_profile", RunMode::pool, {{"state", K::runtime}, {"profile", K::setup_profile}}),
    command("begin_onboarding", RunMode::call, {{"state", K::runtime}}),
    command("cancel_ai_connect", RunMode::call),
    command("cancel_dictation", RunMode::pool, {{"state", K::runtime}}),
    command("cancel_meeting", RunMode::call, {{"state", K::runtime}, {"id", K::text}}),
    command("cancel_model_install", RunMode::pool, {{"state", K::runtime}, {"id", K::text}}),
    command("cancel_vocabulary_suggestions", RunMode::call),
    command("check_ai_model", RunMode::pool, {{"model", K::text}}),
    command("check_for_updates", RunMode::call, {{"state", K::runtime}}),
    command("clean_meeting", RunMode::pool, {{"state", K::runtime}, {"id", K::text}}),
    command("complete_setup", RunMode::call, {{"state", K::runtime}}),
    command("confirm_onboarding_profile", RunMode::pool, {{"state", K::runtime}, {"profile", K::setup_profile}, {"skip", K::optional_texts}}),
    command("connect_openrouter", RunMode::pool, {{"state", K::runtime}}),
    command("copy_history", RunMode::pool, {{"state", K::runtime}, {"id", K::text}, {"original", K::boolean}}),
    command("copy_history_pre_model", RunMode::pool, {{"state", K::runtime}, {"id", K::text}}),
    command("copy_last_dictation", RunMode::pool, {{"state", K::runtime}}),
    command("copy_report", RunMode::pool, {{"report", K::report}}),
    command("copy_smart_original", RunMode::pool, {{"state", K::runtime}, {"resultSessionId", K::count}}),
    command("copy_text", RunMode::pool, {{"state", K::runtime}, {"original", K::boolean}, {"resultSessionId", K::optional_count}}),
    command("count_dictations", RunMode::call, {{"state", K::runtime}}),
    command("delete_all_dictations", RunMode::call, {{"state", K::runtime}, {"confirmed", K::boolean}}),
    command("delete_dictation", RunMode::call, {{"state", K::runtime}, {"id", K::text}, {"confirmed", K::boolean}}),
    command("delete_meeting", RunMode::call, {{"state", K::runtime}, {"id", K::text}}),
    command("disconnect_openrouter", RunMode::call, {{"state", K::runtime}}),
    command("dismiss_crash", RunMode::call, {{"state", K::crash_reports}, {"id", K::text}}),
    command("dismiss_update_notice", RunMode::call, {{"state", K::runtime}}),
    command("download_update", RunMode::call, {{"state", K::runtime}}),
    command("drag_screen_tab", RunMode::task, {{"window", K::calling_window}}),
    command("export_meeting", RunMode::pool, {{"state", K::runtime}, {"id", K::text}, {"path", K::text}, {"format", K::text}, {"transcriptVersion", K::optional_text}}),
    command("export_meeting_audio", RunMode::pool, {{"state", K::runtime}, {"id", K::text}, {"path", K::text}}),
    command("finish_onboarding", RunMode::task, {{"state", K::runtime}}),
    command("generate_notes", RunMode::pool, {{"state", K::runtime}, {"id", K::text}, {"preset", K::notes_preset}, {"instructions", K::text}}),
    command("get_ai_settings", RunMode::call, {{"state", K::runtime}}),
    command("get_diagnostics", RunMode::call, {{"state", K::runtime}}),
    command("get_download_requirements", RunMode::task, {{"state", K::runtime}, {"ids", K::texts}}),
    command("get_hardware_profile", RunMode::pool, {{"state", K::runtime}}),
    command("get_learning", RunMode::call, {{"state", K::runtime}}),
    command("get_meeting", RunMode::call, {{"state", K::runtime}, {"id", K::text}}),
    command("get_model_acceleration", RunMode::pool, {{"state", K::runtime}}),
    command("get_model_library", RunMode::pool, {{"state", K::runtime}}),
    command("get_pending_crash", RunMode::call, {{"state", K::crash_reports}}),
    command("get_setup", RunMode::pool, {{"state", K::runtime}}),
    command("get_snapshot", RunMode::pool, {{"state", K::runtime}}),
    command("get_vocabulary", RunMode::call, {{"state", K::runtime}}),
    command("import_media", RunMode::pool, {{"state", K::runtime}, {"path", K::text}}),
    command("install_asr_model", RunMode::pool, {{"state", K::runtime}, {"id", K::text}}),
    command("install_media_support", RunMode::pool, {{"state", K::runtime}}),
    command("install_text_model", RunMode::pool, {{"state", K::runtime}, {"id", K::text}}),
    command("join_meetings", RunMode::pool, {{"state", K::runtime}, {"ids", K::texts}, {"title", K::optional_text}}),
    command("learn_correction", RunMode::call, {{"state", K::runtime}, {"id", K::text}, {"heard", K::text}, {"written", K::text}}),
    command("list_ai_catalog", RunMode::pool, {{"state", K::runtime}}),
    command("list_ai_models", RunMode::pool, {{"state", K::runtime}}),
    command("list_dictations", RunMode::call, {{"state", K::runtime}, {"limit", K::count}}),
    command("list_meetings", RunMode::call, {{"state", K::runtime}}),
    command("locate_converter", RunMode::pool, {{"state", K::runtime}, {"path", K::text}}),
    command("locate_models", RunMode::pool, {{"state", K::runtime}, {"path", K::text}}),
    command("meeting_speakers", RunMode::call, {{"state", K::runtime}, {"id", K::text}}),
    command("onboarding_microphone", RunMode::pool, {{"state", K::runtime}, {"action", K::text}}),
    command("onboarding_paste_permission", RunMode::call),
    command("open_download_license", RunMode::pool, {{"group", K::text}, {"index", K::count}}),
    command("open_legal_link", RunMode::pool, {{"url", K::text}}),
    command("open_model_license", RunMode::pool, {{"id", K::text}}),
    command("open_openrouter_privacy", RunMode::pool),
    command("open_path", RunMode::call, {{"state", K::runtime}, {"kind", K::text}}),
    command("open_permission_settings", RunMode::call, {{"kind", K::text}}),
    command("open_punctuation_model_page", RunMode::pool, {{"state", K::runtime}, {"id", K::optional_text}}),
    command("open_report_issues", RunMode::pool),
    command("permission_assistant", RunMode::task, {{"kind", K::text}, {"action", K::text}}),
    command("permission_drag", RunMode::call, {{"window", K::calling_window}}),
    command("permission_reset", RunMode::task, {{"kind", K::text}}),
    command("permission_status", RunMode::call, {{"kind", K::text}}),
    command("prepare_report", RunMode::pool, {{"runtime", K::runtime}, {"state", K::crash_reports}, {"kind", K::report_kind}, {"includeDiagnostics", K::boolean}}),
    command("queue_onboarding_download", RunMode::pool, {{"state", K::runtime}, {"id", K::text}}),
    command("remove_model", RunMode::pool, {{"state", K::runtime}, {"id", K::text}, {"confirmed", K::boolean}}),
    command("rename_meeting_speaker", RunMode::call, {{"state", K::runtime}, {"id", K::text}, {"from", K::text}, {"to", K::text}}),
    command("reset_learning", RunMode::call, {{"state", K::runtime}, {"confirmed", K::boolean}}),
    command("restart_to_update", RunMode::call, {{"state", K::runtime}}),
    command("save_ai_settings", RunMode::call, {{"state", K::runtime}, {"settings", K::ai_settings}}),
    command("save_dictation_correction", RunMode::call, {{"state", K::runtime}, {"id", K::text}, {"text", K::text}, {"scope", K::optional_text}}),
    command("save_learning", RunMode::call, {{"state", K::runtime}, {"entries", K::learned_entries}}),
    command("save_meeting", RunMode::call, {{"state", K::runtime}, {"id", K::text}, {"title", K::text}, {"transcript", K::text}, {"notes", K::text}, {"cleanedTranscript", K::optional_text}}),
    command("save_settings", RunMode::pool, {{"state", K::runtime}, {"settings", K::settings}}),
    command("save_vocabulary", RunMode::call, {{"state", K::runtime}, {"entries", K::vocabulary_entries}}),
    command("screen_tab_meeting", RunMode::pool, {{"state", K::runtime}}),
    command("screen_tab_record", RunMode::pool, {{"state", K::runtime}}),
    command("send_report", RunMode::task, {{"report", K::report}}),
    command("set_meeting_speaker_labels", RunMode::call, {{"state", K::runtime}, {"id", K::text}, {"enabled", K::boolean}, {"confirmed", K::boolean}}),
    command("set_screen_tab", RunMode::pool, {{"state", K::runtime}, {"visible", K::boolean}, {"expanded", K::optional_boolean}, {"focus", K::optional_boolean}, {"pinned", K::optional_boolean}}),
    command("show_page", RunMode::pool, {{"page", K::text}}),
    command("start_dictation", RunMode::pool, {{"state", K::runtime}}),
    command("start_meeting", RunMode::pool, {{"state", K::runtime}, {"title", K::text}, {"source", K::text}}),
    command("start_model_install", RunMode::pool, {{"state", K::runtime}, {"id", K::text}}),
    command("stop_cleanup", RunMode::pool, {{"state", K::runtime}}),
    command("stop_dictation", RunMode::pool, {{"state", K::runtime}}),
    command("stop_meeting", RunMode::pool, {{"state", K::runtime}}),
    command("suggest_vocabulary", RunMode::pool, {{"state", K::runtime}}),
    command("system_audio_status", RunMode::pool, {{"state", K::runtime}}),
    command("test_microphone", RunMode::pool, {{"state", K::runtime}}),
    command("transcribe_meeting", RunMode::pool, {{"state", K::runtime}, {"id", K::text}, {"model", K::optional_text}}),
}};

// Comparing neighbours is enough: if each name is strictly less than the next, the whole table is
// ascending and no name occurs twice. A repeated name would matter because the search returns the
// first match, leaving the second entry and its rules out of reach. Being constexpr, the check
// runs in the static_assert below and costs nothing at run time.
constexpr bool sorted_and_distinct() {
  // Starts at 1 because each step looks back one entry; at 0, `i - 1` would wrap around to a huge
  // index. A table with one entry passes without a comparison.
  for (std::size_t i = 1; i < kCommands.size(); ++i) {
    // Written as "not less" so that equal names fail as well as names in the wrong order. The
    // order is by character code, with a prefix before the longer name: "copy_history" comes
    // before "copy_history_pre_model". The underscore sorts before lowercase letters, so a name
    // like "get_meeting_notes" would belong before "get_meetings".
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
// Lookup is a binary search by name.
static_assert(sorted_and_distinct());

}  // namespace

// A view of the table itself, in name order, with no copy made. A position in it is not a lasting
// identifier, since adding a command moves the ones that sort after it.
std::span<const CommandEntry> frontend_commands() { return kCommands; }

// Returns a pointer into the table, which the caller does not own, or null when no command has
// exactly this name; the caller must test for null. Case counts and prefixes do not match. For
// "get_set" the search stops at "get_setup", the first name not below it, and the comparison that
// follows turns that near miss into null.
const CommandEntry* find_frontend_command(std::string_view name) {
  // The comparison takes an entry and a bare name, so no CommandEntry has to be built for the
  // search. It must use the same order as sorted_and_distinct: if one of them changed alone, the
  // build would still pass while lookups could miss commands that are in the table.
  const auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                                   [](const CommandEntry& entry, std::string_view n) { return entry.name < n; });
  // The end test has to come first: a name that sorts after the last entry, such as "zoom", leaves
  // `it` at the end, where there is nothing to read.
  return it != kCommands.end() && it->name == name ? &*it : nullptr;
}

}  // namespace vx::commands
