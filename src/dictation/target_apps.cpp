/*
 * Works out which kind of application a dictation is aimed at, from the process that owns the
 * target window. A detached thread resolves the process id to its executable, lowercases the file
 * name and looks it up in a fixed catalog. The results go into two shared cells, one for the name
 * and one for the class, which the thread co-owns with its caller. The remaining functions turn a
 * class into a short key or a descriptive phrase.
 */
#include "dictation/target_apps.hpp"

#include <array>
#include <thread>
#include <utility>

#include "common/threads.hpp"
#include "common/unicode.hpp"
#include "platform/process.hpp"

namespace vx::dictation {

namespace {

// Names must be stored in lower case, because the lookup lowercases only the name it is given; a
// key with a capital letter would never match.
struct CatalogKey {
  std::string_view name;
  TargetAppClass app_class;
};

constexpr TargetAppClass M = TargetAppClass::Mail;
constexpr TargetAppClass T = TargetAppClass::Tasks;
constexpr TargetAppClass C = TargetAppClass::Chat;
constexpr TargetAppClass N = TargetAppClass::Notes;

// Executable names, reverse-domain identifiers and bare program names, all matched the same way.
constexpr std::array<CatalogKey, 69> kCatalog = {{
    {"olk.exe", M},
    {"spark.exe", M},
    {"outlook.exe", M},
    {"thunderbird", M},
    {"hxoutlook.exe", M},
    {"com.apple.mail", M},
    {"thunderbird.exe", M},
    {"it.bloop.airmail", M},
    {"it.bloop.airmail2", M},
    {"com.bloop.airmail", M},
    {"com.bloop.airmail2", M},
    {"com.microsoft.outlook", M},
    {"org.mozilla.thunderbird", M},
    {"com.readdle.sparkdesktop", M},
    {"com.readdle.smartemail-mac", M},
    {"todoist", T},
    {"todo.exe", T},
    {"ticktick", T},
    {"todoist.exe", T},
    {"ticktick.exe", T},
    {"com.apple.reminders", T},
    {"com.microsoft.to-do", T},
    {"com.ticktick.task.mac", T},
    {"com.todoist.mac.todoist", T},
    {"com.omnigroup.omnifocus", T},
    {"com.omnigroup.omnifocus2", T},
    {"com.omnigroup.omnifocus3", T},
    {"com.omnigroup.omnifocus4", T},
    {"com.culturedcode.thingsmac", T},
    {"slack", C},
    {"teams", C},
    {"signal", C},
    {"discord", C},
    {"slack.exe", C},
    {"teams.exe", C},
    {"signal.exe", C},
    {"discord.exe", C},
    {"ms-teams.exe", C},
    {"whatsapp.exe", C},
    {"telegram.exe", C},
    {"telegramdesktop", C},
    {"telegram-desktop", C},
    {"com.apple.ichat", C},
    {"com.hnc.discord", C},
    {"com.microsoft.teams", C},
    {"com.microsoft.teams2", C},
    {"org.telegram.desktop", C},
    {"net.whatsapp.whatsapp", C},
    {"ru.keepcoder.telegram", C},
    {"com.tinyspeck.slackmacgap", C},
    {"org.whispersystems.signal-desktop", C},
    {"notion", N},
    {"obsidian", N},
    {"notion.id", N},
    {"craft.exe", N},
    {"notion.exe", N},
    {"md.obsidian", N},
    {"winword.exe", N},
    {"onenote.exe", N},
    {"obsidian.exe", N},
    {"evernote.exe", N},
    {"onenoteim.exe", N},
    {"com.apple.notes", N},
    {"com.microsoft.word", N},
    {"net.shinyfrog.bear", N},
    {"com.lukilabs.lukiapp", N},
    {"com.apple.iwork.pages", N},
    {"com.microsoft.onenote", N},
    {"com.evernote.evernote", N},
}};
// Catches a size that is too large: with 70 declared and 69 given, the last element would be
// value-initialised with an empty name. Too many entries already fail to compile, so change the
// size together with the list.
static_assert(!kCatalog.back().name.empty(), "every catalog key is given");

}  // namespace

std::string_view target_app_class_text(std::optional<TargetAppClass> app_class) {
  // No class and a value outside the enumerators both give "none", so the result is never empty.
  if (!app_class) return "none";
  switch (*app_class) {
    case TargetAppClass::Mail: return "mail";
    case TargetAppClass::Tasks: return "tasks";
    case TargetAppClass::Chat: return "chat";
    case TargetAppClass::Notes: return "notes";
  }
  return "none";
}

// Each phrase carries its own article, so it can stand inside a sentence; a value outside the
// enumerators gives an empty text.
std::string_view target_app_class_description(TargetAppClass app_class) {
  switch (app_class) {
    case TargetAppClass::Mail: return "an email app (Mail, Outlook or Gmail)";
    case TargetAppClass::Tasks: return "a to-do or checklist app (Reminders, Things or Todoist)";
    case TargetAppClass::Chat: return "a messaging app (Slack, Messages or Teams)";
    case TargetAppClass::Notes: return "a notes or document app (Notes, Obsidian or Word)";
  }
  return "";
}

// Compares the whole name, not a part of it: "Slack" becomes "slack" and gives Chat, while
// "slack-beta" gives no class. The scan is linear and the first equal key wins.
std::optional<TargetAppClass> classify_target_app(std::string_view name) {
  const std::string key = text::ascii_lower(name);
  for (const CatalogKey& entry : kCatalog) {
    if (entry.name == key) return entry.app_class;
  }
  return std::nullopt;
}

// Sets the class cell on every normal path, with no class when the executable is unknown or its
// name unusable; the name cell is set only when a usable name was found.
void identify_target_app(std::uint32_t pid, AppIdentityCell& identity, AppClassCell& app_class) {
  const auto unavailable = [&] { app_class.set(std::nullopt); };
  const std::optional<std::filesystem::path> image = platform::process_executable_path(pid);
  if (!image) return unavailable();
  const std::string path = image->string();
  const std::size_t slash = path.find_last_of('/');
  // Without a slash the whole path is the name; "/usr/lib/thunderbird/thunderbird" gives
  // "thunderbird", thus Mail. The view points into `path`, which must outlive it.
  const std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  // A file name that is not text cannot name an application.
  if (last.empty() || !text::is_valid_utf8(last)) return unavailable();
  std::string name = text::to_lower(last);
  // Classified before the name is moved into its cell, since the moved-from string could no longer
  // be looked up. An unlisted program still gets its name stored, with no class beside it.
  const std::optional<TargetAppClass> found = classify_target_app(name);
  identity.set(std::move(name));
  app_class.set(found);
}

// Returns once the thread has started, not once the cells are filled, so a caller must expect them
// to be still empty. If the thread cannot start, the error is returned and nothing is written.
Result<> start_target_app_identity(std::uint32_t pid, std::shared_ptr<AppIdentityCell> identity,
                                   std::shared_ptr<AppClassCell> app_class) {
  VX_ASSIGN_OR_RETURN(std::thread thread,
                      start_named_thread<std::thread>(thread_names::kDictationAppIdentity,
                                                      [pid, identity = std::move(identity),
                                                       app_class = std::move(app_class)]() noexcept {
                                                        // An exception leaving a thread's function would
                                                        // terminate the program, so all of them end here.
                                                        try {
                                                          identify_target_app(pid, *identity, *app_class);
                                                        } catch (...) {
                                                          // The cells stay as far as they got.
                                                        }
                                                      }));
  // Nothing waits for it: a slow process query never holds up the dictation.
  thread.detach();
  // Detaching is also what lets `thread` go out of scope, since destroying a joinable
  // `std::thread` terminates the program. The lambda owns its shares of both cells, so they stay
  // valid even if the session ends first.
  return {};
}

}  // namespace vx::dictation
