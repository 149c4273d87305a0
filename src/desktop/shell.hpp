#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vx::desktop {

class SingleInstance;
struct SecondStart;

// The content security policy sent with every page of the embedded front end. The
// command channel is a script message handler, so no fetch to "ipc:" is ever needed;
// the source stays listed so the front end's own rules read as they were written.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; connect-src ipc:; script-src 'self'";

// Finds an embedded front-end file by its path relative to the front end's root.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

struct ShellConfig {
  // Program name for the window system (WM_CLASS) and the desktop's application list.
  std::string program_name = "voxtane";
  // The custom URI scheme that serves the front end: "<scheme>://localhost/<path>".
  std::string scheme = "voxtane";
  std::string content_security_policy = std::string(kContentSecurityPolicy);
  // Where the front end's files come from; the embedded front end when empty.
  AssetLookup assets;
  // WebKit's web-process sandbox; only tests that run as root without user namespaces turn it off.
  bool web_process_sandbox = true;
  // Writes the pages' console messages to standard output (test hosts).
  bool console_messages_to_stdout = false;
  // How long a call from another thread waits for the main thread before it gives up.
  std::chrono::milliseconds call_limit{5000};
};

inline constexpr std::string_view kShellShuttingDown = "Voxtane is shutting down.";
inline constexpr std::string_view kWindowCallTimedOut = "The window system did not answer in time.";

// Logical pixels (the window system's units at the display's scale factor).
struct Size {
  int width = 0;
  int height = 0;
};
struct Position {
  int x = 0;
  int y = 0;
};

struct WindowSpec {
  std::string label;
  // A path inside the embedded front end, with an optional query: "index.html?page=setup".
  std::string url = "index.html";
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  std::optional<Position> position;
  // PNG bytes of the window icon; the desktop's default when empty.
  std::string icon_png;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focusable = true;
  bool transparent = false;
};

// One display of the screen, in logical pixels.
struct DisplayInfo {
  std::optional<std::string> name;
  int left = 0, top = 0, right = 0, bottom = 0;
  int work_left = 0, work_top = 0, work_right = 0, work_bottom = 0;
  double scale = 1.0;
  bool primary = false;
};

// Answers one front-end call exactly once, from any thread; later answers are ignored.
// Dropping every copy without an answer rejects the call, so the page never waits forever.
class Responder {
 public:
  struct State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Resolves the call with a JSON text; a text that is not JSON rejects it instead.
  void resolve(std::string result_json) const;
  // Rejects the call with one error text, which the page receives as a string.
  void reject(std::string text) const;

 private:
  std::shared_ptr<State> state_;
};

// One call from a page: the command name, its arguments as JSON text (normally an
// object with camelCase keys, "{}" when the page gave none), the label of the calling window.
struct Invocation {
  std::string command;
  std::string payload_json;
  std::string window_label;
  Responder responder;
};

// Runs on the main thread for every call that is not one of the shell's own. Returns
// false when it does not know the name (the shell then rejects "Command <name> not
// found"); otherwise it answers through the responder, now or later from any thread.
using CommandHandler = std::function<bool(Invocation& invocation)>;

// page_loaded: the window's page has finished loading (its document and what it loads with it).
enum class WindowEvent { close_requested, destroyed, focused, unfocused, page_loaded };
// Runs on the main thread; returning true for close_requested keeps the window open.
using WindowEventHandler = std::function<bool(std::string_view label, WindowEvent event)>;

enum class RunEventKind {
  exit_requested,  // someone asked the loop to end; code absent when the last window went away
  exit,            // the loop is ending
};
struct RunEvent {
  RunEventKind kind = RunEventKind::exit;
  std::optional<int> code;
};
// Runs on the main thread; returning true for exit_requested refuses the exit.
using RunEventHandler = std::function<bool(const RunEvent& event)>;

struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string label;
};
struct TraySpec {
  std::string id;
  std::string tooltip;
  std::string icon_png;
  std::vector<TrayMenuEntry> menu;
  // Runs on the main thread with the entry's id for every click on a menu entry.
  std::function<void(std::string_view id)> on_menu;
};

// Options of the native file dialogs; the shell's "plugin:dialog|open" and
// "plugin:dialog|save" commands read the same fields from camelCase keys.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct FileDialogOptions {
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
  bool directory = false;  // open only: choose a folder
  bool multiple = false;   // open only: several files
};

// The GTK/WebKitGTK shell: windows by label, each holding a web view that shows the
// embedded front end, the command channel, events to every page, native dialogs, the
// tray, and the event loop. Every member may be called from any thread: the work is
// carried to the main thread (the one that created the shell and runs it), and the
// caller waits for its result unless it is on the main thread itself. That wait ends
// after the configured call limit ("The window system did not answer in time."; the
// work still runs when the main thread comes to it), and once the loop has ended a
// call fails at once ("Voxtane is shutting down.").
class Shell {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread.
  [[nodiscard]] static Result<std::unique_ptr<Shell>> create(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_command_handler(CommandHandler handler);
  void set_window_event_handler(WindowEventHandler handler);
  void set_run_event_handler(RunEventHandler handler);

  // Application-side listeners of events emitted with emit(); they run on the main thread.
  std::uint64_t listen(std::string event, std::function<void(std::string_view payload_json)> listener);
  void unlisten(std::uint64_t id);

  [[nodiscard]] Result<> build_window(const WindowSpec& request);
  bool has_window(std::string_view label);
  [[nodiscard]] Result<> show(std::string_view label);
  [[nodiscard]] Result<> hide(std::string_view label);
  // Destroying runs the window-event handler's "destroyed"; the last window gone asks to exit.
  [[nodiscard]] Result<> destroy(std::string_view label);
  [[nodiscard]] Result<> unminimize(std::string_view label);
  // Raises the window and gives it the keyboard focus.
  [[nodiscard]] Result<> focus(std::string_view label);
  [[nodiscard]] Result<bool> is_focused(std::string_view label);
  [[nodiscard]] Result<bool> is_visible(std::string_view label);
  [[nodiscard]] Result<> set_position(std::string_view label, Position position);
  [[nodiscard]] Result<Position> outer_position(std::string_view label);
  [[nodiscard]] Result<> set_size(std::string_view label, Size size);
  [[nodiscard]] Result<Size> inner_size(std::string_view label);
  [[nodiscard]] Result<> set_min_size(std::string_view label, Size size);
  [[nodiscard]] Result<> set_focusable(std::string_view label, bool focusable);
  [[nodiscard]] Result<> set_always_on_top(std::string_view label, bool on_top);
  // A click-through window passes every pointer event to what lies below it.
  [[nodiscard]] Result<> set_ignore_cursor_events(std::string_view label, bool ignore);
  // The X11 window id, for the platform layer's window-system calls.
  [[nodiscard]] Result<std::uint64_t> native_handle(std::string_view label);
  // Loads another path of the embedded front end in the window.
  [[nodiscard]] Result<> navigate(std::string_view label, std::string_view url);

  [[nodiscard]] Result<std::vector<DisplayInfo>> displays();
  [[nodiscard]] Result<Position> pointer_position();

  // Sends an event with a JSON payload to every page that listens for it and to every
  // application listener.
  [[nodiscard]] Result<> emit(std::string_view event, std::string_view payload_json);

  [[nodiscard]] Result<> create_tray(TraySpec request);
  // Fails when no tray icon with that id exists.
  [[nodiscard]] Result<> set_tray_tooltip(std::string_view id, std::string_view tooltip);

  // Native dialogs; the answer comes on the main thread. Open gives the chosen paths
  // (empty when cancelled), save gives the chosen path or none.
  void open_file_dialog(std::string_view parent_label, FileDialogOptions options,
                        std::function<void(std::vector<std::string> paths)> done);
  void save_file_dialog(std::string_view parent_label, FileDialogOptions options,
                        std::function<void(std::optional<std::string> path)> done);

  // Hands second starts to handler on the main thread, for as long as the shell lives.
  void serve_second_starts(SingleInstance instance, std::function<void(SecondStart start)> handler);

  // Asks the loop to end; the run-event handler may refuse. Never blocks.
  void request_exit(std::optional<int> code);
  // Runs the event loop on the main thread until an exit goes through; gives its code.
  int run();

  // Queues work on the main thread and returns at once; false once the loop has ended.
  bool post(std::function<void()> work);

  struct Impl;

  // A rectangle of a window's shape, in the window's own coordinates.
  struct ShapeRect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Cuts the window to the union of the rectangles: only they are drawn and take the pointer.
  [[nodiscard]] Result<> set_window_shape(std::string_view label, const std::vector<ShapeRect>& shape);
  // Whether the left mouse button is down now.
  [[nodiscard]] Result<bool> left_button_down();
  // The desktop's setting for animations in windows.
  bool animations_enabled();
  // Makes the icon's secondary activation (a middle click; StatusNotifier hosts have no double
  // click) activate the menu entry with that id.
  [[nodiscard]] Result<> set_tray_activate_entry(std::string_view tray_id, std::string_view entry_id);

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::desktop
