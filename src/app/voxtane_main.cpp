#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli_rows.hpp"
#include "app/clipboard.hpp"
#include "app/cursor_window.hpp"
#include "app/events.hpp"
#include "app/launch_at_login.hpp"
#include "app/meeting_capture.hpp"
#include "app/model_list.hpp"
#include "app/onboarding_host.hpp"
#include "app/meeting_host.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/screen_tab.hpp"
#include "app/shortcut.hpp"
#include "app/snapshot.hpp"
#include "app/snapshot_command.hpp"
#include "app/text_prewarm.hpp"
#include "app/title_loop.hpp"
#include "app/tray_icon.hpp"
#include "app/update_checks.hpp"
#include "app/triggers.hpp"
#include "app/workers.hpp"
#include "audio/cues.hpp"
#include "cli_server/agent_startup.hpp"
#include "cli_server/dispatcher.hpp"
#include "cli_server/server.hpp"
#include "commands/dispatcher.hpp"
#include "common/task_pool.hpp"
#include "common/threads.hpp"
#include "desktop/message_dialog.hpp"
#include "desktop/shell.hpp"
#include "desktop/single_instance.hpp"
#include "dictation/recognition/worker_client.hpp"
#include "dictation/recognition/worker_side.hpp"
#include "engines/granite_worker/worker.hpp"
#include "dictation/session.hpp"
#include "meetings/library.hpp"
#include "meetings/diarization/worker.hpp"
#include "meetings/recording.hpp"
#include "meetings/recovery.hpp"
#include "models/model_verification.hpp"
#include "models/resource_manager.hpp"
#include "platform/process.hpp"
#include "punctuation/worker_client.hpp"
#include "punctuation/worker_process.hpp"
#include "reports/crash_reports.hpp"
#include "reports/panic_hook.hpp"
#include "reports/update_checks.hpp"
#include "reports/update_download.hpp"
#include "reports/update_install.hpp"
#include "setup/onboarding.hpp"
#include "store/data_dir.hpp"
#include "store/diagnostics.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using vx::Result;
using vx::fail;

constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kInstanceName = "voxtane-instance";
constexpr std::string_view kTrayTooltip = "Voxtane · local dictation";
// Worker threads of the application's own background work carry this name in panic records.
constexpr std::string_view kWorkerThreadName = vx::thread_names::kWorker.name();
// How long the CLI server and the pool's work get, together, to end after the event loop.
constexpr auto kShutdownLimit = std::chrono::seconds(10);

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

void record_event(std::string_view event, std::uint64_t ms = 0, std::uint64_t value = 0) {
  vx::store::record_recognition_event(event, "", own_pid(), 0, ms, value);
}

// Every speech runtime of this process and of the workers it starts runs ONNX Runtime on one thread.
void force_single_thread_ort() {
  if (::setenv("MOONSHINE_ORT_SINGLE_THREAD", "1", 1) != 0) {
    std::fputs("Voxtane could not start: cannot set MOONSHINE_ORT_SINGLE_THREAD\n", stderr);
    std::exit(1);
  }
}

// The main window's start URL for a page; pages without their own URL open the dictation page.
std::string page_url(std::string_view page) {
  static constexpr std::array<std::string_view, 6> kPages = {"setup",      "report",     "meetings",
                                                             "shortcuts",  "microphone", "appearance"};
  for (auto known : kPages) {
    if (page == known) return "index.html?page=" + std::string(page);
  }
  return "index.html";
}

// The desktop application: its shared state, the handlers the shell calls on its main thread and
// the tasks they start. It is shared: every task holds it, and the shell's handlers reach it only
// through a weak handle, so nothing it starts can outlive what it uses.
class DesktopApp : public std::enable_shared_from_this<DesktopApp> {
 public:
  DesktopApp(std::shared_ptr<vx::desktop::Shell> shell, std::chrono::steady_clock::time_point started, bool startup)
      : shell_(std::move(shell)), started_(started), startup_(startup), events_(std::make_shared<vx::app::EventBus>()) {}

  // Hands the shell its run-event and window-event handlers.
  void attach();
  // Brings the application to its running state; the error ends the start.
  [[nodiscard]] Result<> setup();

  // Brings the main window forward, creating it at the page when it does not exist.
  [[nodiscard]] Result<> show_main_window(std::string_view page);
  // show_main_window, then switches an open window to the page.
  [[nodiscard]] Result<> show_page(std::string_view page);

  void start_quit();
  // Keeps the swapped-in update for the end of run_desktop, then quits; the old files go back and
  // `abandoned` is told when the quit cannot begin.
  void start_update_restart(vx::reports::UpdateRestart restart, std::function<void(std::string_view)> abandoned);
  // The update to start once the application has ended, if a restart was asked for.
  std::optional<vx::reports::UpdateRestart> take_update_restart();
  // After the loop: stops the CLI server and drains the pool, both by `deadline`; false (with the
  // work still running named on standard error) when the deadline passed first.
  bool finish(std::chrono::steady_clock::time_point deadline);

 private:
  // The main window asked to close: refused here, closed by its own task once the dictation
  // session is released. Other windows close as the shell does.
  bool on_window_event(std::string_view label, vx::desktop::WindowEvent event);
  bool on_run_event(const vx::desktop::RunEvent& event);
  void start_shutdown(int code);
  // Ends the dictation threads (logging whether they acknowledged) and a running recording.
  void shut_down_dictation();
  // The pages call the same command bodies as the console, through their own table.
  void serve_page_commands(std::shared_ptr<const vx::commands::FrontendDispatcher> pages);
  void start_close_main_window();
  // Meetings an earlier run left unfinished; each failure is reported and the rest go on.
  void recover_meetings();
  void on_tray_menu(std::string_view id);
  // Shows the screen tab as asked from a task, publishing a failure.
  void start_showing_screen_tab(bool focus);
  // Runs `work` as a pool task holding this application; a refusal means the application is
  // shutting down, when the work is moot.
  void spawn(std::string name, std::function<void(DesktopApp&)> work);
  // Opens the main window at the page the onboarding start chooses, or leaves only the screen tab.
  void open_start_page();
  // Reads the debug information for panic backtraces on the pool, once.
  void warm_panic_backtraces();
  // The screen tab as the snapshot's launch flags say, once the main window's page has loaded.
  void apply_tab_launch_state();
  // Waits for the dictation session to be released; the error keeps the application running.
  [[nodiscard]] Result<> take_dictation_slot();
  // A quit that could not begin: a pending update restart puts the old files back.
  void abandon_update_restart(const std::string& why);
  // The tree this program was installed into, for what an earlier update left there.
  void remove_update_leftovers();

  std::shared_ptr<vx::desktop::Shell> shell_;
  std::chrono::steady_clock::time_point started_;
  bool startup_ = false;
  std::shared_ptr<vx::app::EventBus> events_;
  std::shared_ptr<vx::reports::CrashReports> crash_;
  std::shared_ptr<vx::app::Runtime> runtime_;
  // The dictation services the shortcut, the tray and the screen tab reach.
  vx::app::DictationServices dictation_;
  std::shared_ptr<vx::app::GlobalShortcut> shortcut_;
  std::shared_ptr<vx::app::ScreenTab> screen_tab_;
  // The checks the main window's focus may start.
  std::shared_ptr<vx::reports::UpdateCheckHost> update_checks_;
  // The pages' dispatcher; the shell's handler holds it weakly.
  std::shared_ptr<const vx::commands::FrontendDispatcher> pages_;
  // The console's commands, over the same rows.
  std::shared_ptr<const vx::cli_server::Dispatcher> commands_;
  std::mutex server_mutex_;
  std::unique_ptr<vx::cli_server::CliServer> server_;
  std::atomic<bool> main_page_loaded_ = false;
  std::atomic<bool> backtraces_warmed_ = false;
  std::atomic<bool> tab_launch_pending_ = false;
  std::atomic<bool> exit_approved_ = false;
  std::atomic<bool> shutting_down_ = false;
  struct PendingRestart {
    vx::reports::UpdateRestart restart;
    std::function<void(std::string_view)> abandoned;
  };
  std::mutex restart_mutex_;
  std::optional<PendingRestart> restart_;
};

void DesktopApp::attach() {
  std::weak_ptr<DesktopApp> weak = weak_from_this();
  shell_->set_run_event_handler([weak](const vx::desktop::RunEvent& event) {
    auto app = weak.lock();
    // Without the application nothing is left to approve: the exit goes on.
    return app ? app->on_run_event(event) : false;
  });
  shell_->set_window_event_handler([weak](std::string_view label, vx::desktop::WindowEvent event) {
    auto app = weak.lock();
    return app ? app->on_window_event(label, event) : false;
  });
}

void DesktopApp::spawn(std::string name, std::function<void(DesktopApp&)> work) {
  (void)vx::task_pool().submit(std::move(name), [self = shared_from_this(), work = std::move(work)] { work(*self); });
}

Result<> DesktopApp::setup() {
  // The diagnostics log comes first, so that every later step can be traced.
  auto early_dir = vx::store::resolve_data_dir();
  if (early_dir) {
    std::error_code ec;
    const fs::path diagnostics = *early_dir / "diagnostics";
    fs::create_directories(diagnostics, ec);
    if (fs::is_directory(diagnostics, ec)) vx::store::configure_recognition_log(diagnostics);
  }
  if (!vx::store::read_app_env("DATA_DIR")) {
    auto computed = vx::store::resolve_default_data_dir();
    if (computed) {
      switch (computed->move.status) {
        case vx::store::DataFolderMoveStatus::moved:
          record_event("data-folder-moved");
          break;
        case vx::store::DataFolderMoveStatus::failed:
          record_event("data-folder-move-failed", 0,
                       static_cast<std::uint64_t>(computed->move.error_code.value_or(0)));
          break;
        case vx::store::DataFolderMoveStatus::nothing_to_move:
          break;
      }
    }
  }
  VX_ASSIGN_OR_RETURN(const fs::path data_dir, vx::store::resolve_data_dir());

  VX_ASSIGN_OR_RETURN(crash_, vx::reports::init_crash_reports(
                                  data_dir, [](std::string_view event, std::optional<std::string>) {
                                    record_event(event);
                                  }));
  // Reading the debug information for backtraces waits until the main window shows its page: its
  // thousands of mappings would slow the window's own start in this process.
  vx::reports::install_panic_hook(crash_->panic_path(), kWorkerThreadName, vx::reports::BacktraceWarmUp::later);
  record_event("desktop-start");
  // This start is the new version running: the old files an update kept for a rollback can go.
  remove_update_leftovers();
  // The tray icon follows the desktop's light or dark scheme, which takes a child process or two
  // to read: read beside the set-up below, taken when the tray is built.
  auto tray_icon = std::make_shared<std::promise<std::string>>();
  std::future<std::string> tray_icon_png = tray_icon->get_future();
  spawn("tray icon theme", [tray_icon](DesktopApp&) { tray_icon->set_value(std::string(vx::app::tray_icon_image())); });
  // The punctuation worker is released by the resource manager; both workers start with the
  // crash-dump setting.
  vx::models::resource_manager().set_release_hooks(
      vx::punctuation::punctuation_release_hooks(vx::punctuation::punctuation_workers()));
  vx::punctuation::punctuation_workers().set_prepare_command(vx::app::prune_worker_crash_dumps);
  vx::dictation::set_recognition_worker_prepare_command(vx::app::prune_worker_crash_dumps);

  VX_ASSIGN_OR_RETURN(runtime_, vx::app::create_runtime());
  // The models this computer can run, read off the main thread; rebuilt whenever a background
  // check confirms a file.
  spawn("model list", [](DesktopApp& app) { vx::app::refresh_and_publish_models(*app.runtime_, *app.events_); });
  vx::models::process_verifier().set_confirmed_listener(
      [runtime = std::weak_ptr<vx::app::Runtime>(runtime_), events = std::weak_ptr<vx::app::EventBus>(events_)] {
        auto held = runtime.lock();
        auto bus = events.lock();
        if (held && bus) vx::app::refresh_and_publish_models(*held, *bus);
      });
  if (auto first = vx::app::build_app_snapshot(*runtime_)) {
    vx::models::resource_manager().apply_resource_settings(first->settings);
  }
  recover_meetings();
  // Loading models can take a while, so the set-up task's prewarm runs on the blocking pool.
  spawn("setup prewarm", [](DesktopApp& app) { vx::app::run_setup_prewarm(*app.runtime_); });

  events_->attach_web_views(
      [shell = shell_](std::string_view event, std::string_view payload) { return shell->emit(event, payload); });
  events_->attach_tray([shell = shell_](std::string_view id, std::string_view tooltip) {
    return shell->set_tray_tooltip(id, tooltip);
  });

  // Made before any command can arrive; its window comes with the first showing.
  screen_tab_ = std::make_shared<vx::app::ScreenTab>(vx::app::screen_tab_shell(shell_), runtime_, events_);

  std::weak_ptr<DesktopApp> weak = weak_from_this();
  vx::app::DesktopCommands commands;
  commands.runtime = runtime_;
  commands.events = events_;
  commands.show_page = [weak](const std::string& page) -> Result<> {
    auto app = weak.lock();
    if (!app) return fail(std::string(vx::kPoolShuttingDown));
    return app->show_page(page);
  };
  commands.crash_reports = crash_;
  commands.drag_screen_tab = [tab = screen_tab_](std::string_view calling_window) {
    return tab->drag_screen_tab(calling_window);
  };
  commands.start_quit = [weak] {
    if (auto app = weak.lock()) app->start_quit();
  };
  commands.restart_for_update = [weak](vx::reports::UpdateRestart restart,
                                       std::function<void(std::string_view)> abandoned) {
    if (auto app = weak.lock()) {
      app->start_update_restart(std::move(restart), std::move(abandoned));
    } else if (auto restored = vx::reports::restore_update_backup(restart.staged); restored) {
      abandoned("the application has ended");
    } else {
      abandoned("the application has ended; the old files could not be put back: " + restored.error());
    }
  };
  commands.recording_tab.show_expanded = [tab = screen_tab_]() -> Result<> {
    VX_RETURN_IF_ERROR(tab->show_screen_tab(true, true, false, false));
    return {};
  };
  commands.recording_tab.refresh_overlay = [tab = screen_tab_] { return tab->refresh_overlay_window(); };
  // The shortcut, the tray, the screen tab and both command channels reach the same bodies.
  vx::app::DictationSurfaces surfaces;
  surfaces.windows.show_screen_tab_expanded = [tab = screen_tab_]() -> Result<> {
    VX_RETURN_IF_ERROR(tab->show_screen_tab(true, true, false, true));
    return {};
  };
  surfaces.windows.refresh_overlay_window = [tab = screen_tab_] { return tab->refresh_overlay_window(); };
  surfaces.cursor_window = vx::app::cursor_window_shell(*shell_);
  surfaces.windows.create_cursor_window = [cursor = surfaces.cursor_window] {
    return vx::app::create_cursor_window(cursor);
  };
  surfaces.play_complete_cue = [] { vx::audio::play_cue("complete", std::nullopt); };
  commands.dictation = vx::app::dictation_command_host(runtime_, events_, surfaces);
  commands.screen_tab = screen_tab_;
  commands.consent_dialog = [shell = shell_](const vx::commands::ConsentReminder& reminder) {
    return vx::desktop::run_message_dialog(*shell, {reminder.title, reminder.message, reminder.buttons});
  };
  dictation_ = vx::app::dictation_services(commands.dictation);
  vx::app::connect_dictation_events(runtime_, events_, surfaces);
  shortcut_ = std::make_shared<vx::app::GlobalShortcut>(runtime_, events_, dictation_);
  commands.change_hotkey = [shortcut = shortcut_](const std::string& hotkey) { return shortcut->register_hotkey(hotkey); };
  VX_ASSIGN_OR_RETURN(auto rows, vx::app::desktop_command_rows(std::move(commands)));
  auto dispatcher = vx::cli_server::Dispatcher::create(rows, [] { return true; }, vx::cli_server::this_application());
  if (!dispatcher) return fail(dispatcher.error());
  commands_ = std::make_shared<const vx::cli_server::Dispatcher>(std::move(*dispatcher));
  serve_page_commands(std::make_shared<const vx::commands::FrontendDispatcher>(std::move(rows), vx::task_pool()));

  // Without a CLI server the application still runs; the server records why it stopped.
  auto server = vx::cli_server::run_cli_server(commands_);
  if (server) {
    std::lock_guard lock(server_mutex_);
    server_ = std::move(*server);
  }
  // Refused only once the pool drains, when no meeting is left to name.
  (void)vx::app::start_title_loop(runtime_, events_);
  // A package an earlier run downloaded is never installed: the next download starts afresh.
  vx::reports::sweep_update_downloads(data_dir / vx::reports::kUpdatesFolderName);
  update_checks_ = vx::app::update_check_host(runtime_, events_);
  // Refused only once the pool drains, when there is nothing left to check for.
  (void)vx::app::start_update_loop(runtime_, events_, update_checks_->updater);
  // Coding agents find the client once per client path; the check may wait on outside commands,
  // which the pool's stop ends.
  (void)vx::task_pool().submit("agent integration", [data_dir](std::stop_token stop) {
    vx::cli_server::run_agent_integration_check(data_dir, std::move(stop));
  });

  VX_RETURN_IF_ERROR(vx::app::register_startup_shortcut(*shortcut_, *runtime_, *events_));

  vx::desktop::TraySpec tray;
  tray.id = std::string(vx::app::kTrayIconId);
  tray.tooltip = std::string(kTrayTooltip);
  // A read the pool refused (only while shutting down) leaves the icon of an unknown scheme.
  tray.icon_png = std::string(vx::app::tray_icon_png(vx::app::tray_icon_variant(vx::platform::ColourScheme::unknown)));
  if (tray_icon_png.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    try {
      tray.icon_png = tray_icon_png.get();
    } catch (const std::future_error&) {
    }
  }
  tray.menu = {{"settings", "Open Voxtane"},          {"screen-tab", "Show screen tab"},
               {"dictation", "Start / stop dictation"}, {"original", "Copy original dictation"},
               {"", ""},                                {"quit", "Quit Voxtane"}};
  tray.on_menu = [weak](std::string_view id) {
    if (auto app = weak.lock()) app->on_tray_menu(id);
  };
  VX_RETURN_IF_ERROR(shell_->create_tray(std::move(tray)));
  // The icon's activation opens the main window, as a double click does elsewhere.
  (void)shell_->set_tray_activate_entry(vx::app::kTrayIconId, "settings");

  vx::app::publish_app_state(*runtime_, *events_);
  // The start page waits for the settings-change lock and may queue downloads: off the main thread.
  spawn("onboarding start", [](DesktopApp& app) { app.open_start_page(); });

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  record_event("desktop-windows-created", static_cast<std::uint64_t>(elapsed.count()));
  return vx::app::watch_meeting_capture(events_, runtime_, [weak] {
    if (auto app = weak.lock()) app->start_showing_screen_tab(false);
  });
}

void DesktopApp::open_start_page() {
  const std::optional<std::string> page = vx::setup::run_onboarding_start(
      *vx::app::onboarding_host(runtime_, events_),
      [this] {
        // A lookup that fails counts as no pending crash.
        auto pending = vx::reports::crash_reports_state(*crash_);
        return pending && pending->has_value();
      },
      startup_);
  if (!page) {
    warm_panic_backtraces();
    if (auto shown = screen_tab_->refresh_overlay_window(); !shown) {
      vx::app::publish_error(*runtime_, *events_, shown.error());
    }
    return;
  }
  // The screen tab's own page and the backtraces' debug information wait for the main window's
  // page: either at the same time would slow it.
  tab_launch_pending_ = true;
  if (auto shown = show_main_window(*page); !shown) vx::app::publish_error(*runtime_, *events_, shown.error());
}

void DesktopApp::warm_panic_backtraces() {
  if (backtraces_warmed_.exchange(true)) return;
  spawn("panic backtraces", [](DesktopApp&) { vx::reports::warm_panic_backtraces(); });
}

void DesktopApp::apply_tab_launch_state() {
  if (!tab_launch_pending_.exchange(false)) return;
  spawn("screen tab launch state", [](DesktopApp& app) {
    if (auto applied = app.screen_tab_->refresh_overlay_window(); !applied) {
      vx::app::publish_error(*app.runtime_, *app.events_, applied.error());
    }
  });
}

void DesktopApp::start_showing_screen_tab(bool focus) {
  spawn("show screen tab", [focus](DesktopApp& app) {
    if (auto shown = app.screen_tab_->show_screen_tab(true, true, focus, true); !shown) {
      vx::app::publish_error(*app.runtime_, *app.events_, shown.error());
    }
  });
}

void DesktopApp::serve_page_commands(std::shared_ptr<const vx::commands::FrontendDispatcher> pages) {
  pages_ = pages;
  std::weak_ptr<const vx::commands::FrontendDispatcher> weak = pages;
  shell_->set_command_handler([weak](vx::desktop::Invocation& call) {
    auto pages = weak.lock();
    if (!pages) return false;
    vx::commands::PageCall page_call{call.command, call.payload_json, call.window_label,
                                     [responder = call.responder](std::string json) { responder.resolve(std::move(json)); },
                                     [responder = call.responder](std::string text) { responder.reject(std::move(text)); }};
    return pages->invoke_handler(page_call);
  });
}

Result<> DesktopApp::show_main_window(std::string_view page) {
  if (shell_->has_window(kMainLabel)) {
    VX_RETURN_IF_ERROR(shell_->unminimize(kMainLabel));
    VX_RETURN_IF_ERROR(shell_->show(kMainLabel));
    return shell_->focus(kMainLabel);
  }
  vx::desktop::WindowSpec request;
  request.label = std::string(kMainLabel);
  request.url = page_url(page);
  request.title = "Voxtane";
  request.inner_size = {1220, 860};
  request.min_inner_size = vx::desktop::Size{740, 540};
  return shell_->build_window(request);
}

Result<> DesktopApp::show_page(std::string_view page) {
  VX_RETURN_IF_ERROR(show_main_window(page));
  if (!shell_->has_window(kMainLabel)) return {};
  return shell_->emit("navigate-page", nlohmann::json(std::string(page)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<> DesktopApp::take_dictation_slot() { return vx::app::take_dictation_slot(*runtime_); }

void DesktopApp::recover_meetings() {
  const vx::meetings::MeetingRecovery recovery = vx::meetings::recover_interrupted_meetings(runtime_->meetings());
  for (const auto& failure : recovery.failures) {
    std::fprintf(stderr, "Voxtane: an interrupted meeting (%s) could not be recovered: %s\n",
                 failure.meeting_id.empty() ? "library" : failure.meeting_id.c_str(), failure.error.c_str());
    vx::app::publish_error(*runtime_, *events_, failure.error);
  }
}

void DesktopApp::remove_update_leftovers() {
  auto running = vx::platform::current_executable_path();
  if (!running) return;
  if (auto prefix = vx::reports::installed_prefix(*running)) vx::reports::remove_update_leftovers(*prefix);
}

void DesktopApp::start_update_restart(vx::reports::UpdateRestart restart,
                                      std::function<void(std::string_view)> abandoned) {
  {
    std::lock_guard lock(restart_mutex_);
    restart_ = PendingRestart{std::move(restart), std::move(abandoned)};
  }
  start_quit();
}

std::optional<vx::reports::UpdateRestart> DesktopApp::take_update_restart() {
  std::lock_guard lock(restart_mutex_);
  if (!restart_) return std::nullopt;
  std::optional<vx::reports::UpdateRestart> taken = std::move(restart_->restart);
  restart_.reset();
  return taken;
}

void DesktopApp::abandon_update_restart(const std::string& why) {
  std::optional<PendingRestart> pending;
  {
    std::lock_guard lock(restart_mutex_);
    pending = std::exchange(restart_, std::nullopt);
  }
  if (!pending) return;
  auto restored = vx::reports::restore_update_backup(pending->restart.staged);
  pending->abandoned(restored ? why : why + "; the old files could not be put back: " + restored.error());
}

void DesktopApp::start_quit() {
  spawn("quit", [](DesktopApp& app) {
    if (auto taken = app.take_dictation_slot(); !taken) {
      app.abandon_update_restart("the quit could not begin: " + taken.error());
      vx::app::publish_error(*app.runtime_, *app.events_, taken.error());
      return;
    }
    // Pending work is told to stop before the exit; what it leaves unfinished is recovered at
    // the next start.
    vx::meetings::cancel_automatic_title(*app.runtime_->meetings().titles);
    app.runtime_->meetings().operations.cancel_all();
    vx::dictation::cancel_vocabulary_suggestions_job();
    // Its failures are dropped, and so is a shutdown that ended abnormally: the quit goes on.
    (void)vx::task_pool().run_and_wait("dictation shutdown", [&app](std::stop_token) { app.shut_down_dictation(); });
    // Local models go before the exit; a server that will not stop ends with the process. The
    // second try takes a server whose slot was busy at the first.
    (void)vx::models::resource_manager().stop_local_text_server();
    vx::models::resource_manager().release_punctuation_worker();
    (void)vx::models::resource_manager().stop_local_text_server();
    app.shell_->request_exit(0);
  });
}

void DesktopApp::shut_down_dictation() {
  // Writes "shutdown-complete" or "shutdown-timeout" itself.
  (void)vx::dictation::run_dictation_shutdown(runtime_->dictation_engine());
  // A recording still running (or starting) is finished now, so that its meeting is saved rather
  // than recovered.
  auto host = vx::app::make_recording_host(runtime_, events_);
  if (auto busy = vx::meetings::meeting_recording_busy(*host); busy && *busy) {
    (void)vx::meetings::stop_meeting_recording(host, false);
  }
}

void DesktopApp::start_close_main_window() {
  spawn("close main window", [](DesktopApp& app) {
    if (auto taken = app.take_dictation_slot(); !taken) {
      vx::app::publish_error(*app.runtime_, *app.events_, taken.error());
      return;
    }
    // The tray and the background work go on; the next request opens a fresh window.
    (void)app.shell_->destroy(kMainLabel);
  });
}

bool DesktopApp::on_window_event(std::string_view label, vx::desktop::WindowEvent event) {
  if (label == kMainLabel &&
      (event == vx::desktop::WindowEvent::page_loaded || event == vx::desktop::WindowEvent::destroyed)) {
    // What waited for the main window's page; a window gone before it loaded leaves nothing to wait for.
    apply_tab_launch_state();
    warm_panic_backtraces();
    // How long a start takes until the user sees the page; only the first window of the run counts.
    if (event == vx::desktop::WindowEvent::page_loaded && !main_page_loaded_.exchange(true)) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
      record_event("main-window-loaded", static_cast<std::uint64_t>(elapsed.count()));
    }
    return false;
  }
  if (label == kMainLabel && event == vx::desktop::WindowEvent::focused && update_checks_) {
    // The check's lock and its start stay off the main thread.
    spawn("update check on focus", [](DesktopApp& app) { vx::reports::update_check_on_focus(app.update_checks_); });
    return false;
  }
  if (label != kMainLabel || event != vx::desktop::WindowEvent::close_requested || !runtime_) return false;
  start_close_main_window();
  return true;
}

void DesktopApp::start_shutdown(int code) {
  if (shutting_down_.exchange(true)) return;
  spawn("shutdown", [code](DesktopApp& app) {
    if (auto taken = app.take_dictation_slot(); !taken) {
      app.shutting_down_ = false;
      app.abandon_update_restart("the quit could not begin: " + taken.error());
      vx::app::publish_error(*app.runtime_, *app.events_, taken.error());
      return;
    }
    app.exit_approved_ = true;
    app.shell_->request_exit(code);
  });
}

bool DesktopApp::on_run_event(const vx::desktop::RunEvent& event) {
  if (event.kind == vx::desktop::RunEventKind::exit) {
    if (crash_) vx::reports::end_session(*crash_);
    return false;
  }
  // The application lives in the tray: the last window going away is no reason to end.
  if (!event.code) return true;
  if (exit_approved_) return false;
  start_shutdown(*event.code);
  return true;
}

void DesktopApp::on_tray_menu(std::string_view id) {
  if (id == "quit") {
    record_event("tray-quit-requested");
    start_quit();
  } else if (id == "settings") {
    if (auto shown = show_page("dictation"); !shown && runtime_) {
      vx::app::publish_error(*runtime_, *events_, shown.error());
    }
  } else if (id == "dictation") {
    vx::app::trigger_tray_dictation(runtime_, events_, dictation_);
  } else if (id == "original") {
    spawn("copy original dictation", [](DesktopApp& app) {
      vx::app::copy_last_original_dictation(*app.runtime_, *app.events_, [](std::string_view text) -> Result<> {
        VX_RETURN_IF_ERROR(vx::app::copy_to_clipboard(text));
        return {};
      });
    });
  } else if (id == "screen-tab") {
    start_showing_screen_tab(true);
  }
}

bool DesktopApp::finish(std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<vx::cli_server::CliServer> server;
  {
    std::lock_guard lock(server_mutex_);
    server = std::move(server_);
  }
  // Its connections and jobs are pool tasks: what is still running past the deadline is named below.
  if (server) (void)server->stop(deadline);
  server.reset();
  const vx::TaskPool::DrainReport drained = vx::task_pool().drain(deadline);
  if (crash_) vx::reports::end_session(*crash_);
  if (drained.complete) return true;
  std::string names;
  for (const std::string& name : drained.running) names += (names.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "Voxtane: still running when the shutdown limit passed, ending anyway: %s\n", names.c_str());
  std::fflush(nullptr);
  return false;
}

int start_failed(std::string_view text) {
  std::fprintf(stderr, "Voxtane could not start: %.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

int run_desktop(int argc, char** argv, std::chrono::steady_clock::time_point started) {
  bool startup = false;
  vx::desktop::SecondStart self;
  for (int i = 0; i < argc; ++i) {
    self.arguments.emplace_back(argv[i]);
    if (i > 0 && std::string_view(argv[i]) == "--startup") startup = true;
  }
  std::error_code ec;
  self.working_directory = fs::current_path(ec).string();

  auto instance = vx::desktop::SingleInstance::claim(kInstanceName, self);
  if (!instance) return start_failed(instance.error());
  // Another instance runs and has been told to come forward.
  if (!instance->has_value()) return 0;

  vx::app::prepare_screen_tab_rendering();
  auto created = vx::desktop::Shell::create(vx::desktop::ShellConfig{});
  if (!created) return start_failed(created.error());
  std::shared_ptr<vx::desktop::Shell> shell = std::move(*created);

  auto app = std::make_shared<DesktopApp>(shell, started, startup);
  app->attach();
  // The CLI server and the pool share one limit; past it nothing is destroyed under a live task:
  // the process ends with the code it was going to end with, or becomes the updated program.
  std::optional<vx::reports::UpdateRestart> restart;
  const auto ended = [&](int code) {
    const bool finished = app->finish(std::chrono::steady_clock::now() + kShutdownLimit);
    restart = app->take_update_restart();
    if (!finished && !restart) std::_Exit(code);
    if (finished) {
      app.reset();
      shell.reset();
    }
    return code;
  };
  if (auto ready = app->setup(); !ready) return ended(start_failed(ready.error()));
  std::weak_ptr<DesktopApp> weak = app;
  shell->serve_second_starts(std::move(**instance), [weak](vx::desktop::SecondStart) {
    if (auto running = weak.lock()) (void)running->show_page("dictation");
  });
  const int code = ended(shell->run());
  if (restart) {
    // The session ended cleanly above (no crash report follows); the new program takes over this
    // process with the same arguments.
    auto started = vx::reports::start_installed_update(*restart, argv);
    std::fprintf(stderr, "Voxtane could not restart after the update: %s\n",
                 started ? "it returned" : started.error().c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer gone away is a failed write for this process and every worker it becomes, never its end.
  ::signal(SIGPIPE, SIG_IGN);
  // The Granite worker comes before anything else is set up; it ends the process itself.
  vx::engines::granite::run_granite_worker_if_requested(argc, argv);
  // The recognition worker comes before anything of the desktop application is set up.
  if (const auto worker_exit = vx::dictation::run_recognition_worker_if_requested(argc, argv)) return *worker_exit;
  // The punctuation worker takes its address only as the one argument after its flag.
  if (argc > 1 && std::string_view(argv[1]) == vx::punctuation::kPunctuationWorkerFlag) {
    vx::punctuation::punctuation_worker_main(argc == 3 ? std::optional<std::string_view>(argv[2]) : std::nullopt);
    return 1;
  }
  // The speaker-labelling worker runs one labelling and ends the process itself.
  vx::meetings::diarization::run_diarization_worker(argc, argv);
  const auto started = std::chrono::steady_clock::now();
  // The maintenance flag counts in any position, the program path included, and ends the process
  // before anything else is set up.
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--register-startup") return vx::app::register_startup();
  }
  force_single_thread_ort();
  return run_desktop(argc, argv, started);
}
