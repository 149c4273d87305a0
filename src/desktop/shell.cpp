/*
 * Runs the GTK main loop and the WebKit windows that show the front end, and connects their pages
 * to the application. Public calls reach the main thread through Impl::call, which waits for a
 * result up to a limit, or through post, which does not wait. A page's command goes from the
 * bridge script through on_script_message and dispatch to the command handler; a Responder carries
 * the answer back as a JSON envelope. Events travel the other way through emit. The creating
 * thread must also run the loop, and when that ends, drain finishes queued work and refuses more.
 */
#include "desktop/shell.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/frontend.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/tray.hpp"

namespace vx::desktop {
namespace {

using json = nlohmann::json;

// The bridge script spells this name out in messageHandlers.voxtane, and build uses it for the
// signal and the registration. The three have to agree or commands from the page go nowhere.
constexpr char kMessageHandler[] = "voxtane";
// dispatch answers these two commands itself with a native file dialog; they do not reach the
// command handler.
constexpr char kDialogOpen[] = "plugin:dialog|open";
constexpr char kDialogSave[] = "plugin:dialog|save";

// Installed in every page before its own scripts: the page's only way to the back end.
// Replies come back as one JSON envelope so that an error reaches the page as the exact text.
constexpr char kBridgeScript[] = R"JS((() => {
  if (window.__voxtane) return;
  const channel = window.webkit.messageHandlers.voxtane;
  const listeners = new Map();
  const invoke = (command, args) =>
    channel.postMessage(JSON.stringify({ command: String(command), args: args === undefined ? {} : args }))
      .then((reply) => {
        const answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
        return answer.ok;
      });
  const listen = (event, handler) => {
    let set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    const entry = (payload) => handler({ event, payload });
    set.add(entry);
    return () => set.delete(entry);
  };
  const emit = (event, payloadJson) => {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadJson);
    for (const handler of [...set]) {
      try { handler(payload); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, '__voxtane', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__voxtaneEmit', { value: emit });
})();)JS";

// Compact output. Invalid UTF-8 inside a string becomes U+FFFD, where the library's default would
// throw.
std::string dump_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A null e stands for something thrown that is not a std::exception and so has no text.
void log_callback_failure(const char* where, const std::exception* e) {
  if (e != nullptr) {
    std::fprintf(stderr, "Voxtane: %s failed: %s\n", where, e->what());
  } else {
    std::fprintf(stderr, "Voxtane: %s failed.\n", where);
  }
}

// Runs fn, turning anything it throws into a line on standard error: no exception may
// unwind through GTK's C frames.
template <typename Fn>
auto guarded(const char* where, Fn&& fn) noexcept -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log_callback_failure(where, &e);
  } catch (...) {
    log_callback_failure(where, nullptr);
  }
  // After an exception the caller gets the value-initialized result: false, 0 or nothing. A
  // throwing command handler therefore reads as "not handled", and a throwing run-event handler as
  // "exit not refused".
  return decltype(fn())();
}

// Carries a closure through GLib's untyped data pointer.
struct MainTask {
  std::function<void()> work;
};

// Removing the source after one pass makes the task run once; GLib then calls free_main_task.
gboolean run_main_task(gpointer data) noexcept {
  guarded("a main-thread task", [&] { static_cast<MainTask*>(data)->work(); });
  return G_SOURCE_REMOVE;
}

// The temporary unique_ptr destroys the task at once. GLib calls this when the source goes, so
// whatever the closure captured is released on that occasion.
void free_main_task(gpointer data) noexcept { std::unique_ptr<MainTask>(static_cast<MainTask*>(data)); }

// Queues work on the default main context, which the main thread iterates.
void queue_on_main(std::function<void()> work) {
  auto task = std::make_unique<MainTask>(MainTask{std::move(work)});
  // The default priority puts the work on a level with window events, where the usual idle
  // priority would let redraws hold it back. Ownership of the task passes to GLib with release().
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, task.release(), free_main_task);
}

// The match is on the ending, dot included and case-sensitive. "a.mjs" does not fall into the
// ".js" row because its last three characters are "mjs", so the order of the rows does not matter.
// An unknown ending is served as plain bytes.
std::string_view mime_type_for(std::string_view path) {
  struct Row {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Row rows[] = {
      {".html", "text/html"},      {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".webp", "image/webp"},      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},    {".woff", "font/woff"},       {".txt", "text/plain"},
  };
  for (const Row& row : rows) {
    if (path.size() >= row.extension.size() && path.substr(path.size() - row.extension.size()) == row.extension) {
      return row.mime;
    }
  }
  return "application/octet-stream";
}

std::string no_window(std::string_view label) {
  return "There is no window labelled \"" + std::string(label) + "\".";
}

}  // namespace

// ---- Responder ---------------------------------------------------------------

struct Responder::State {
  // Stays empty when the message held no readable command name; it appears in the texts that
  // reject an answer.
  std::string command;
  // This and the context are references the state owns; its destructor gives them back on the main
  // thread.
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  // Shared by the copies of a Responder, which may answer from different threads.
  std::atomic<bool> answered{false};

  // Sends the envelope on the main thread, where the web view lives.
  void send(std::string envelope) {
    // The exchange lets the first answer through and turns later ones into no-ops, so the page's
    // promise is settled once.
    if (answered.exchange(true)) return;
    // The queued work gets references of its own, since this state may be destroyed before the
    // main thread gets to it.
    WebKitScriptMessageReply* r = webkit_script_message_reply_ref(reply);
    auto* ctx = static_cast<JSCContext*>(g_object_ref(context));
    // Queued directly and not through Impl::post, so an answer can still go out while the shell
    // drains and has stopped taking new work.
    queue_on_main([r, ctx, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(ctx, envelope.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(r);
      g_object_unref(ctx);
    });
  }

  // Runs when the last copy of the Responder goes. A command nobody answered gets an error here,
  // because the page's promise would otherwise stay pending.
  ~State() {
    guarded("dropping a command's answer", [&] {
      if (!answered.load()) send(dump_json(json{{"error", "Command " + command + " ended without an answer."}}));
      WebKitScriptMessageReply* r = reply;
      auto* ctx = context;
      // The last reference may be dropped on a worker thread, but these objects belong to the main
      // thread, so their release is queued there too, behind the answer above.
      queue_on_main([r, ctx] {
        webkit_script_message_reply_unref(r);
        g_object_unref(ctx);
      });
    });
  }
};

// The result is pasted into the envelope as it is, so it has to be JSON: 42 becomes {"ok":42}.
// Other text would break JSON.parse in the page, so it is turned into a rejection that names the
// command.
void Responder::resolve(std::string result_json) const {
  if (!json::accept(result_json)) {
    reject("Command " + state_->command + " gave a result that is not JSON.");
    return;
  }
  state_->send("{\"ok\":" + result_json + "}");
}

// The text is encoded as a JSON string, so quotes and line breaks in it reach the page intact; the
// bridge throws it as the error.
void Responder::reject(std::string text) const { state_->send(dump_json(json{{"error", std::move(text)}})); }

// ---- Shell internals -------------------------------------------------------

struct WindowEntry {
  // Signal handlers get a pointer to the entry as their data and reach the shell through this
  // member. The entry must therefore keep its address, which is why the map holds it by
  // unique_ptr.
  Shell::Impl* impl = nullptr;
  std::string label;
  std::string title;
  // A plain pointer, valid until the window's "destroy" signal, whose handler removes the entry.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// A subscriber on the native side. It receives the payload as JSON text, while the page's
// listeners get the parsed value.
struct Listener {
  std::string event;
  std::function<void(std::string_view)> fn;
};

// The state behind Shell. Apart from the parts guarded by a mutex, it is read and changed on the
// main thread without locks, so new code has to go through call or post to touch it.
struct Shell::Impl {
  ShellConfig config;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;

  CommandHandler command_handler;
  WindowEventHandler window_handler;
  RunEventHandler run_handler;

  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
  // The labels of `windows`, readable from any thread without a trip to the main thread (the
  // screen tab's watcher asks twice a second).
  mutable std::mutex labels_mutex;
  // Changed together with the map, in build and in on_window_destroy.
  std::set<std::string, std::less<>> labels;
  std::map<std::uint64_t, Listener> listeners;
  // Starts at 1, so 0 is free to tell a caller of listen that it failed.
  std::uint64_t next_listener = 1;
  std::vector<std::unique_ptr<Tray>> trays;

  // Guards accepting together with the act of queuing.
  std::mutex queue_mutex;
  // Cleared by drain and not set again.
  bool accepting = true;
  // True while run is inside gtk_main, which is when gtk_main_quit has a loop to end.
  bool running = false;
  // An exit granted while the loop was not running; run then skips the loop.
  bool exit_pending = false;
  int exit_code = 0;

  // Last, so that its listening thread (which posts here) ends first.
  std::optional<SingleInstance> instance;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // The test and the queuing share one lock, so no task slips in after drain has closed the door:
  // what was accepted is already queued when drain starts to run it. False means the work was not
  // taken.
  bool post(std::function<void()> work) {
    std::lock_guard lock(queue_mutex);
    if (!accepting) return false;
    queue_on_main(std::move(work));
    return true;
  }

  // Runs fn on the main thread and waits, at most the call limit, for its result; inline when
  // already there. The queued work owns the function and the promise, so a caller that gave up
  // leaves nothing behind that the work could reach; fn itself must own what it uses.
  template <typename T>
  Result<T> call(std::function<Result<T>()> fn) {
    // Waiting here on the main thread would block the very loop that has to run the task, and the
    // call could end only by timing out.
    if (on_main()) return fn();
    // A shared pointer, because std::function needs a copyable closure and a promise cannot be
    // copied. It also keeps the promise alive after a caller has stopped waiting.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    bool queued = post([promise, fn = std::move(fn)] {
      try {
        promise->set_value(fn());
      } catch (const std::exception& e) {
        log_callback_failure("a window operation", &e);
        // The caller gets a fixed text; the exception's own words go to standard error. Without a
        // value here the caller would wait for the full limit.
        promise->set_value(fail("The window operation failed."));
      }
    });
    if (!queued) return fail(std::string(kShellShuttingDown));
    // Giving up does not cancel the work. A build_window that timed out may still open its window
    // later.
    if (future.wait_for(config.call_limit) != std::future_status::ready) return fail(std::string(kWindowCallTimedOut));
    return future.get();
  }

  // The pointer holds until the window is destroyed, so it should not be kept past the current
  // task.
  WindowEntry* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Runs fn with the window of that label on the main thread.
  template <typename T>
  Result<T> with_window(std::string_view label, std::function<Result<T>(WindowEntry&)> fn) {
    // The label is copied and looked up when the task runs, not when it is queued. A window closed
    // in between gives the "no window" error instead of a stale entry.
    return call<T>([this, label = std::string(label), fn = std::move(fn)]() -> Result<T> {
      WindowEntry* entry = find(label);
      if (entry == nullptr) return fail(no_window(label));
      return fn(*entry);
    });
  }

  // "/a.html" and "a.html" both become the scheme followed by "://localhost/a.html". An empty url
  // gives the root, which on_scheme_request answers with index.html.
  std::string page_uri(std::string_view url) const {
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    return config.scheme + "://localhost/" + std::string(url);
  }

  // A missing handler or one that throws counts as false. For close_requested that means the
  // window may close.
  bool window_event(std::string_view label, WindowEvent event) {
    if (!window_handler) return false;
    return guarded("the window-event handler", [&] { return window_handler(label, event); });
  }

  // The run-event handler may refuse by returning true, and then nothing changes. A code of none,
  // as sent after the last window has closed, ends up as exit code 0.
  void request_exit_on_main(std::optional<int> code) {
    bool refused = false;
    if (run_handler) {
      refused = guarded("the run-event handler",
                        [&] { return run_handler(RunEvent{RunEventKind::exit_requested, code}); });
    }
    if (refused) return;
    exit_code = code.value_or(0);
    // gtk_main_quit needs a running loop; before that the wish is noted for run to find.
    if (running) {
      gtk_main_quit();
    } else {
      exit_pending = true;
    }
  }

  void drain() {
    {
      // The lock covers just the flag. Held during the iterations below, it would deadlock with a
      // task that calls post.
      std::lock_guard lock(queue_mutex);
      accepting = false;
    }
    // Iterates without blocking until nothing is ready, so accepted tasks and the answers they
    // queue are still carried out.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void emit_on_main(const std::string& event, const std::string& payload) {
    // The payload is JSON text encoded once more as a string literal: {"a":1} is written as
    // "{\"a\":1}", and the page's emit parses it. The leading test makes the script do nothing in
    // a page without the bridge.
    std::string script = "window.__voxtaneEmit && window.__voxtaneEmit(" + dump_json(json(event)) + "," +
                         dump_json(json(payload)) + ");";
    for (auto& [label, entry] : windows) {
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    // The functions are copied first because a listener may call listen or unlisten, which run
    // inline on this thread and would change the map during the loop. A listener removed by an
    // earlier one in the same round is still called this time.
    std::vector<std::function<void(std::string_view)>> targets;
    for (auto& [id, listener] : listeners) {
      if (listener.event == event) targets.push_back(listener.fn);
    }
    for (auto& fn : targets) guarded("an event listener", [&] { fn(payload); });
  }

  void dispatch(WindowEntry& entry, std::string message, Responder responder, const std::string& command);
  Result<> build(const WindowSpec& request);
  void run_file_dialog(WindowEntry* parent, bool save, FileDialogOptions options,
                       std::function<void(std::vector<std::string>)> done);
};

namespace {

// ---- Signal handlers ---------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  auto* impl = static_cast<Shell::Impl*>(data);
  guarded("serving a front-end file", [&] {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // Percent escapes are decoded before the lookup, so "a%20b.js" finds "a b.js". A malformed
    // escape gives null, which is treated as the empty path.
    char* decoded = g_uri_unescape_string(raw_path != nullptr ? raw_path : "", nullptr);
    std::string path = decoded != nullptr ? decoded : "";
    g_free(decoded);
    std::string_view relative = path;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    // The bare root is the start page.
    if (relative.empty()) relative = "index.html";

    // An asset source in the configuration replaces the embedded files entirely; there is no
    // fallback from one to the other.
    std::optional<std::string_view> body =
        impl->config.assets ? impl->config.assets(relative) : frontend_document(relative);
    std::string_view bytes = body.value_or(std::string_view("Not found"));
    // The stream reads the bytes in place and frees nothing, so they must stay valid until WebKit
    // has read them. A configured asset source has to return views into storage that lives that
    // long.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    std::string mime(body ? mime_type_for(relative) : "text/plain");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // A missing file still gets a body, the "Not found" text, along with the 404.
    webkit_uri_scheme_response_set_status(response, body ? 200 : 404, body ? "OK" : "Not Found");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, so the type goes in again, with its charset.
    std::string content_type = mime.starts_with("text/") ? mime + "; charset=utf-8" : mime;
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", impl->config.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes over the headers, so only the response and the stream are released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  });
}

// Only the embedded front end is ever shown: any other address is refused, popups too.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) noexcept {
  auto* impl = static_cast<Shell::Impl*>(data);
  // TRUE tells WebKit the decision was made here; FALSE leaves it to WebKit, which goes ahead.
  return guarded("a navigation decision", [&]() -> gboolean {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Decisions about responses are left to WebKit; the address was already judged when the
    // navigation started.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri != nullptr ? uri : "";
    // The "://" is part of the comparison, so a scheme whose name merely starts with this one does
    // not match.
    std::string own = impl->config.scheme + "://";
    if (target.starts_with(own) || target == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  });
}

gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  guarded("a command call", [&] {
    // The bridge sends a string. Anything else becomes an empty message, which dispatch rejects as
    // unreadable.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string message = text != nullptr ? text : "";
    g_free(text);
    auto state = std::make_shared<Responder::State>();
    // The answer may come long after this handler returns, so the state keeps the reply and its
    // context alive with references of its own.
    state->reply = webkit_script_message_reply_ref(reply);
    state->context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
    // Parsing without exceptions: bad text yields a value that is not an object, and the command
    // name stays empty.
    auto parsed = json::parse(message, nullptr, false);
    if (parsed.is_object() && parsed.contains("command") && parsed["command"].is_string()) {
      state->command = parsed["command"].get<std::string>();
    }
    // A copy made before the state is moved into the Responder on the next line, where the order
    // of evaluating the arguments is not fixed.
    std::string command = state->command;
    entry->impl->dispatch(*entry, std::move(message), Responder(std::move(state)), command);
  });
  // Tells WebKit that the reply is taken care of, even if it follows later.
  return TRUE;
}

// Shared by the two signal handlers of one message box; the "destroy" handler frees it.
struct ScriptDialogState {
  WebKitScriptDialog* dialog = nullptr;
  bool confirm = false;
};

void on_message_box_response(GtkDialog* box, gint response, gpointer data) noexcept {
  auto* state = static_cast<ScriptDialogState*>(data);
  // An alert has no yes or no to set. Cancel, Escape and the window's close button all count as
  // not confirmed.
  if (state->confirm) webkit_script_dialog_confirm_set_confirmed(state->dialog, response == GTK_RESPONSE_OK);
  // This runs on_message_box_destroy, which frees the state, so nothing may use the state
  // afterwards.
  gtk_widget_destroy(GTK_WIDGET(box));
}

// Closing the dialog also covers the box going away with its parent window.
void on_message_box_destroy(GtkWidget* /*box*/, gpointer data) noexcept {
  // Takes back what on_script_dialog released, so the state is freed when the handler ends.
  // Closing the dialog lets the page's script go on, so the confirmed value has to be set before
  // this point.
  std::unique_ptr<ScriptDialogState> state(static_cast<ScriptDialogState*>(data));
  webkit_script_dialog_close(state->dialog);
  webkit_script_dialog_unref(state->dialog);
}

// The page's alert and confirm become native message boxes, modal to their window.
gboolean on_script_dialog(WebKitWebView* /*view*/, WebKitScriptDialog* dialog, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  return guarded("a page dialog", [&]() -> gboolean {
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    // Prompts and the question before leaving a page are left to WebKit.
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(entry->window),
                                            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), entry->title.c_str());
    // As in a browser: Enter answers OK, Escape cancels.
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK); ok != nullptr) {
      gtk_widget_grab_focus(ok);
    }
    // The box does not block this handler, so a reference keeps WebKit's dialog open until the
    // user has answered.
    auto state = std::make_unique<ScriptDialogState>(ScriptDialogState{webkit_script_dialog_ref(dialog), confirm});
    g_signal_connect(box, "response", G_CALLBACK(on_message_box_response), state.get());
    // The "response" handler borrows the state and this one owns it, because a box can be
    // destroyed without any response.
    g_signal_connect(box, "destroy", G_CALLBACK(on_message_box_destroy), state.release());
    gtk_widget_show(box);
    return TRUE;
  });
}

// TRUE stops GTK from destroying the window, so a handler that returns true for close_requested
// keeps it open, for example to hide it instead.
gboolean on_delete_event(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  return entry->impl->window_event(entry->label, WindowEvent::close_requested) ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  // The handler's answer is ignored for focus changes; returning FALSE lets GTK do its own focus
  // handling.
  entry->impl->window_event(entry->label, WindowEvent::focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->impl->window_event(entry->label, WindowEvent::unfocused);
  return FALSE;
}

void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent load_event, gpointer data) noexcept {
  // The earlier stages of a load are not reported.
  if (load_event != WEBKIT_LOAD_FINISHED) return;
  auto* entry = static_cast<WindowEntry*>(data);
  entry->impl->window_event(entry->label, WindowEvent::page_loaded);
}

void on_window_destroy(GtkWidget* /*window*/, gpointer data) noexcept {
  auto* entry = static_cast<WindowEntry*>(data);
  Shell::Impl* impl = entry->impl;
  guarded("closing a window", [&] {
    // Copied because the label is still needed after the entry has been erased.
    std::string label = entry->label;
    // A call or dialog still in flight from the dying page must not reach the freed entry.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(entry->view), entry);
    g_signal_handlers_disconnect_by_data(entry->view, entry);
    impl->windows.erase(label);  // entry is gone from here on
    {
      std::lock_guard labels(impl->labels_mutex);
      impl->labels.erase(label);
    }
    // Sent after the entry and its label are gone, so a handler that asks has_window gets false
    // for this window.
    impl->window_event(label, WindowEvent::destroyed);
    // The question is posted, so it is asked after this destruction has finished. While the shell
    // itself is closing, post refuses it and no exit is requested.
    if (impl->windows.empty()) {
      // As a desktop shell does when its last window goes: ask to exit, without a code.
      impl->post([impl] { impl->request_exit_on_main(std::nullopt); });
    }
  });
}

// On success the caller owns one reference to the image and has to release it.
Result<GdkPixbuf*> decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the image, so an extra reference is needed for it to outlive the loader.
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  // A loader has to be closed before its last reference goes, also after a failed write.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (pixbuf == nullptr) return fail("The window icon could not be decoded.");
  return pixbuf;
}

// A window that was not shown yet has no native counterpart. Realizing it creates one without
// showing it, so shapes and handles work on hidden windows too.
Result<GdkWindow*> realized(WindowEntry& entry) {
  gtk_widget_realize(entry.window);
  GdkWindow* gdk_window = gtk_widget_get_window(entry.window);
  if (gdk_window == nullptr) return fail("The window \"" + entry.label + "\" has no native window.");
  return gdk_window;
}

// ---- Arguments of the shell's own commands -------------------------------------

std::string argument_error(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(message);
}

// Turns the page's options object into FileDialogOptions. A key that is absent or null keeps its
// default, while a value of the wrong type fails the whole command with a text that names the
// options argument. Unknown keys are ignored.
Result<FileDialogOptions> read_dialog_options(const json& args, std::string_view command) {
  FileDialogOptions options;
  if (!args.is_object() || !args.contains("options")) {
    return fail(argument_error("options", command,
                               "command " + std::string(command) + " missing required key options"));
  }
  const json& o = args["options"];
  if (!o.is_object()) return fail(argument_error("options", command, "invalid type: expected an object"));
  auto text = [&](const char* key, std::string& out) -> Result<> {
    if (!o.contains(key) || o[key].is_null()) return {};
    if (!o[key].is_string()) return fail(argument_error("options", command, std::string("invalid type: ") + key + " expected a string"));
    out = o[key].get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Result<> {
    if (!o.contains(key) || o[key].is_null()) return {};
    if (!o[key].is_boolean()) return fail(argument_error("options", command, std::string("invalid type: ") + key + " expected a boolean"));
    out = o[key].get<bool>();
    return {};
  };
  VX_RETURN_IF_ERROR(text("title", options.title));
  VX_RETURN_IF_ERROR(text("defaultPath", options.default_path));
  VX_RETURN_IF_ERROR(flag("directory", options.directory));
  VX_RETURN_IF_ERROR(flag("multiple", options.multiple));
  if (o.contains("filters") && !o["filters"].is_null()) {
    // One text serves for every malformed filter, and the first one found ends the reading.
    const std::string bad = argument_error("options", command, "invalid type: filters expected a list of {name, extensions}");
    if (!o["filters"].is_array()) return fail(bad);
    for (const json& f : o["filters"]) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array()) {
        return fail(bad);
      }
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const json& e : f["extensions"]) {
        if (!e.is_string()) return fail(bad);
        filter.extensions.push_back(e.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

// Lives from the opening of a file dialog to its response, which frees it.
struct FileDialogState {
  GtkFileChooserNative* chooser = nullptr;
  std::function<void(std::vector<std::string>)> done;
};

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
  // Owns the state from here on, so the chooser must not deliver a second response.
  std::unique_ptr<FileDialogState> state(static_cast<FileDialogState*>(data));
  guarded("a file dialog", [&] {
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* it = files; it != nullptr; it = it->next) {
        // GTK hands over both the names and the list: each name is copied and freed here, the list
        // nodes after the loop.
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
    }
    // An empty list means that the dialog was cancelled.
    state->done(std::move(paths));
  });
  // Outside the guarded block, so the chooser is released even when the callback throws.
  g_object_unref(state->chooser);
}

}  // namespace

// Opens the dialog and returns at once; the callback gets the paths later, on the main thread.
// Without a parent window the dialog stands alone. For a save dialog, the directory and multiple
// options have no effect.
void Shell::Impl::run_file_dialog(WindowEntry* parent, bool save, FileDialogOptions options,
                                  std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserAction action = save                ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = !options.title.empty() ? options.title : (save ? "Save" : "Open");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent != nullptr ? GTK_WINDOW(parent->window) : nullptr, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The dialog asks before an existing file is chosen, so the callback receives a path the user
  // has agreed to replace.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (!save) gtk_file_chooser_set_select_multiple(fc, options.multiple);
  if (options.default_path.empty()) {
    // GTK would open at its recent files, where no folder can be chosen and a typed folder is
    // not taken: start where a person keeps files.
    gtk_file_chooser_set_current_folder(fc, g_get_home_dir());
  } else {
    // A folder is opened as it is. Otherwise the parent folder is opened, and a save dialog takes
    // the last part as its proposed name: "/home/a/notes.txt" opens "/home/a" and proposes
    // "notes.txt".
    std::filesystem::path p(options.default_path);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    }
  }
  for (const FileFilter& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without the dot: "png" becomes the pattern "*.png".
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  auto state = std::make_unique<FileDialogState>(FileDialogState{chooser, std::move(done)});
  // The state passes to the response handler, which frees it.
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_dialog_response), state.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Takes a command to whoever answers it: the shell itself for the two file dialogs, the command
// handler for the rest. On failure it rejects, so the page gets an answer in those cases too.
void Shell::Impl::dispatch(WindowEntry& entry, std::string message, Responder responder, const std::string& command) {
  auto parsed = json::parse(message, nullptr, false);
  if (command.empty() || !parsed.is_object()) {
    responder.reject("The command call could not be read.");
    return;
  }
  // A call without arguments is treated like one with an empty object.
  json args = parsed.contains("args") ? parsed["args"] : json::object();
  if (command == kDialogOpen || command == kDialogSave) {
    auto options = read_dialog_options(args, command);
    if (!options) {
      responder.reject(options.error());
      return;
    }
    bool save = command == kDialogSave;
    // Read before the options are moved into the dialog call; a save dialog yields one path at
    // most.
    bool multiple = options->multiple && !save;
    // The callback's copy of the responder keeps the command open until the user has chosen.
    run_file_dialog(&entry, save, std::move(*options), [responder, multiple](std::vector<std::string> paths) {
      // Cancelling resolves to null and is not an error. With multiple set, the page gets an array
      // even for one path; otherwise it gets a single string.
      if (paths.empty()) {
        responder.resolve("null");
      } else if (multiple) {
        responder.resolve(dump_json(json(paths)));
      } else {
        responder.resolve(dump_json(json(paths.front())));
      }
    });
    return;
  }
  Invocation invocation{command, dump_json(args), entry.label, responder};
  // The handler returns whether it takes the command and may answer later through its copy of the
  // responder. If it answered first and then returned false or threw, the rejection below has no
  // effect.
  bool handled = command_handler && guarded("the command handler", [&] { return command_handler(invocation); });
  if (!handled) responder.reject("Command " + command + " not found");
}

// Creates a window, its web view and their signal connections, then starts loading the page. It
// must run on the main thread, which build_window sees to.
Result<> Shell::Impl::build(const WindowSpec& request) {
  // The checks and the icon decoding come before the first widget, so a refused request leaves
  // nothing to undo.
  if (request.label.empty()) return fail("A window needs a label.");
  if (find(request.label) != nullptr) return fail("A window labelled \"" + request.label + "\" already exists.");
  GdkPixbuf* icon = nullptr;
  if (!request.icon_png.empty()) {
    VX_ASSIGN_OR_RETURN(icon, decode_png(request.icon_png));
  }

  auto entry = std::make_unique<WindowEntry>();
  entry->impl = this;
  entry->label = request.label;
  entry->title = request.title;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start so that the bridge exists before the page's own scripts run, and in
  // the top frame alone, so embedded frames do not get it.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  // Connected before the name is registered, so no message can arrive without a receiver.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), entry.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, config.console_messages_to_stdout);

  // Every page of the application shares one web process: another one would cost its own start
  // and memory, for pages as small as the screen tab's. A related view brings its own (the same)
  // context; WebKit refuses to be given both.
  WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
  if (related != nullptr) {
    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                               content, "settings", settings, nullptr));
  } else {
    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "settings", settings, nullptr));
  }
  // The view holds its own references to both by now.
  g_object_unref(content);
  g_object_unref(settings);
  // This handler gets the shell's state instead of the entry because it needs just the configured
  // scheme. It therefore stays connected when on_window_destroy disconnects the handlers that use
  // the entry.
  g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(entry->view, "script-dialog", G_CALLBACK(on_script_dialog), entry.get());
  g_signal_connect(entry->view, "load-changed", G_CALLBACK(on_load_changed), entry.get());

  entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(entry->window);
  gtk_window_set_title(window, request.title.c_str());
  gtk_window_set_default_size(window, request.inner_size.width, request.inner_size.height);
  if (request.min_inner_size) {
    // The minimum is set on the view: a window cannot shrink below what its child asks for.
    // set_min_size changes the same request.
    gtk_widget_set_size_request(GTK_WIDGET(entry->view), request.min_inner_size->width, request.min_inner_size->height);
  }
  if (request.position) gtk_window_move(window, request.position->x, request.position->y);
  if (icon != nullptr) {
    gtk_window_set_icon(window, icon);
    // The window keeps its own reference, so the one from decode_png is given back.
    g_object_unref(icon);
  }
  gtk_window_set_decorated(window, request.decorations);
  gtk_window_set_resizable(window, request.resizable);
  gtk_window_set_keep_above(window, request.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, request.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, request.skip_taskbar);
  // The two settings go together: the first refuses the keyboard focus, the second keeps the
  // window from taking it when it appears. set_focusable changes them as a pair.
  gtk_window_set_accept_focus(window, request.focusable);
  gtk_window_set_focus_on_map(window, request.focusable);
  if (request.transparent) {
    // The visual has to be set before the window is realized. Where the screen offers none with an
    // alpha channel, the window is built with the default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(entry->window)); visual != nullptr) {
      gtk_widget_set_visual(entry->window, visual);
    }
    // Keeps GTK from painting the theme's background behind the clear web view.
    gtk_widget_set_app_paintable(entry->window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(entry->view, &clear);
  }
  // The container takes over the new view, which then goes away together with the window.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
  g_signal_connect(entry->window, "delete-event", G_CALLBACK(on_delete_event), entry.get());
  g_signal_connect(entry->window, "focus-in-event", G_CALLBACK(on_focus_in), entry.get());
  g_signal_connect(entry->window, "focus-out-event", G_CALLBACK(on_focus_out), entry.get());
  g_signal_connect(entry->window, "destroy", G_CALLBACK(on_window_destroy), entry.get());

  webkit_web_view_load_uri(entry->view, page_uri(request.url).c_str());
  // The view is shown even when the window stays hidden, so a later show has to deal with the
  // window alone.
  gtk_widget_show(GTK_WIDGET(entry->view));
  if (request.visible) gtk_widget_show(entry->window);
  // Moving the unique_ptr leaves the entry at the same address, so the pointers given to the
  // signals above stay valid.
  windows.emplace(request.label, std::move(entry));
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(request.label);
  }
  return {};
}

// ---- Shell -------------------------------------------------------------------

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Makes its GTK calls directly, so the shell must be destroyed on the main thread. The order
// matters: finish queued work, stop the listener for second starts, drop the trays, destroy the
// windows, and release the web context last.
Shell::~Shell() {
  guarded("closing the shell", [&] {
    impl_->drain();
    impl_->instance.reset();
    impl_->trays.clear();
    // Destroying a window removes it from the map, so take them out first.
    std::vector<GtkWidget*> windows;
    for (auto& [label, entry] : impl_->windows) windows.push_back(entry->window);
    // Cleared first, so that closing the windows does not call back into an application that is
    // itself being torn down.
    impl_->window_handler = nullptr;
    for (GtkWidget* w : windows) gtk_widget_destroy(w);
    // Runs what the destroyed windows left queued, such as the release of replies.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (impl_->context != nullptr) g_object_unref(impl_->context);
  });
}

// The calling thread becomes the main thread for the life of the shell, so run must be called on
// it.
Result<std::unique_ptr<Shell>> Shell::create(ShellConfig config) {
  // Comes before GTK starts, which takes its default window class from the program name.
  g_set_prgname(config.program_name.c_str());
  // Reports a missing display by returning false, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("Voxtane could not open a window on this desktop. Check that a graphical session is running.");
  }
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->main_thread = std::this_thread::get_id();
  // An ephemeral context keeps the pages' data in memory and writes none of it to disk.
  impl->context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(impl->context, impl->config.web_process_sandbox);
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The raw pointer stays good after the unique_ptr moves into the Shell, because the object
  // itself does not move.
  webkit_web_context_register_uri_scheme(impl->context, impl->config.scheme.c_str(), on_scheme_request, impl.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Pages of the scheme count as a secure context, like https pages, so features that WebKit
  // reserves for those are open to them.
  webkit_security_manager_register_uri_scheme_as_secure(security, impl->config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl->config.scheme.c_str());
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

// Every call below hands the main thread copies of what it needs: a caller that gave up waiting
// may be gone by the time the work runs.

void Shell::set_command_handler(CommandHandler handler) {
  (void)impl_->call<void>([impl = impl_.get(), handler = std::move(handler)]() mutable -> Result<> {
    // Set on the thread that also reads it in dispatch, so the handler needs no lock.
    impl->command_handler = std::move(handler);
    return {};
  });
}

void Shell::set_window_event_handler(WindowEventHandler handler) {
  (void)impl_->call<void>([impl = impl_.get(), handler = std::move(handler)]() mutable -> Result<> {
    impl->window_handler = std::move(handler);
    return {};
  });
}

void Shell::set_run_event_handler(RunEventHandler handler) {
  (void)impl_->call<void>([impl = impl_.get(), handler = std::move(handler)]() mutable -> Result<> {
    impl->run_handler = std::move(handler);
    return {};
  });
}

// Returns an id for unlisten, or 0 when the shell is shutting down or did not answer in time.
std::uint64_t Shell::listen(std::string event, std::function<void(std::string_view)> listener) {
  auto id = impl_->call<std::uint64_t>(
      [impl = impl_.get(), event = std::move(event), listener = std::move(listener)]() mutable -> Result<std::uint64_t> {
        std::uint64_t next = impl->next_listener++;
        impl->listeners.emplace(next, Listener{std::move(event), std::move(listener)});
        return next;
      });
  return id.value_or(0);
}

void Shell::unlisten(std::uint64_t id) {
  (void)impl_->call<void>([impl = impl_.get(), id]() -> Result<> {
    // An id that is not there, 0 included, is ignored.
    impl->listeners.erase(id);
    return {};
  });
}

Result<> Shell::build_window(const WindowSpec& request) {
  return impl_->call<void>([impl = impl_.get(), request] { return impl->build(request); });
}

// Answers from the locked label set without waiting for the main thread, so it can be asked even
// while that is busy.
bool Shell::has_window(std::string_view label) {
  std::lock_guard lock(impl_->labels_mutex);
  return impl_->labels.contains(label);
}

Result<> Shell::show(std::string_view label) {
  return impl_->with_window<void>(label, [](WindowEntry& e) -> Result<> {
    gtk_widget_show(e.window);
    return {};
  });
}

Result<> Shell::hide(std::string_view label) {
  return impl_->with_window<void>(label, [](WindowEntry& e) -> Result<> {
    gtk_widget_hide(e.window);
    return {};
  });
}

Result<> Shell::destroy(std::string_view label) {
  return impl_->with_window<void>(label, [](WindowEntry& e) -> Result<> {
    // Runs on_window_destroy before it returns, which frees e, so e must not be used after this
    // call. It skips the delete-event signal, so the handler is not asked with close_requested.
    gtk_widget_destroy(e.window);
    return {};
  });
}

Result<> Shell::unminimize(std::string_view label) {
  return impl_->with_window<void>(label, [](WindowEntry& e) -> Result<> {
    gtk_window_deiconify(GTK_WINDOW(e.window));
    return {};
  });
}

Result<> Shell::focus(std::string_view label) {
  return impl_->with_window<void>(label, [](WindowEntry& e) -> Result<> {
    // Shows and raises the window as well as asking for focus; the web view then gets the keyboard
    // within it.
    gtk_window_present(GTK_WINDOW(e.window));
    gtk_widget_grab_focus(GTK_WIDGET(e.view));
    return {};
  });
}

Result<bool> Shell::is_focused(std::string_view label) {
  return impl_->with_window<bool>(label,
                                  [](WindowEntry& e) -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(e.window)); });
}

Result<bool> Shell::is_visible(std::string_view label) {
  return impl_->with_window<bool>(label,
                                  [](WindowEntry& e) -> Result<bool> { return gtk_widget_get_visible(e.window); });
}

Result<> Shell::set_position(std::string_view label, Position position) {
  return impl_->with_window<void>(label, [position](WindowEntry& e) -> Result<> {
    gtk_window_move(GTK_WINDOW(e.window), position.x, position.y);
    return {};
  });
}

Result<Position> Shell::outer_position(std::string_view label) {
  return impl_->with_window<Position>(label, [](WindowEntry& e) -> Result<Position> {
    Position p;
    gtk_window_get_position(GTK_WINDOW(e.window), &p.x, &p.y);
    return p;
  });
}

Result<> Shell::set_size(std::string_view label, Size size) {
  return impl_->with_window<void>(label, [size](WindowEntry& e) -> Result<> {
    gtk_window_resize(GTK_WINDOW(e.window), size.width, size.height);
    return {};
  });
}

Result<Size> Shell::inner_size(std::string_view label) {
  return impl_->with_window<Size>(label, [](WindowEntry& e) -> Result<Size> {
    Size s;
    // The size without the frame that the window manager draws.
    gtk_window_get_size(GTK_WINDOW(e.window), &s.width, &s.height);
    return s;
  });
}

Result<> Shell::set_min_size(std::string_view label, Size size) {
  return impl_->with_window<void>(label, [size](WindowEntry& e) -> Result<> {
    gtk_widget_set_size_request(GTK_WIDGET(e.view), size.width, size.height);
    return {};
  });
}

Result<> Shell::set_focusable(std::string_view label, bool focusable) {
  return impl_->with_window<void>(label, [focusable](WindowEntry& e) -> Result<> {
    gtk_window_set_accept_focus(GTK_WINDOW(e.window), focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(e.window), focusable);
    return {};
  });
}

Result<> Shell::set_always_on_top(std::string_view label, bool on_top) {
  return impl_->with_window<void>(label, [on_top](WindowEntry& e) -> Result<> {
    gtk_window_set_keep_above(GTK_WINDOW(e.window), on_top);
    return {};
  });
}

Result<> Shell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return impl_->with_window<void>(label, [ignore](WindowEntry& e) -> Result<> {
    VX_ASSIGN_OR_RETURN(GdkWindow * gdk_window, realized(e));
    if (ignore) {
      // With an empty input region no point of the window takes the pointer, so clicks pass to
      // what lies beneath while the picture stays. The null region in the other branch removes the
      // shape, and the whole window reacts again.
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
    }
    return {};
  });
}

Result<std::uint64_t> Shell::native_handle(std::string_view label) {
  return impl_->with_window<std::uint64_t>(label, [](WindowEntry& e) -> Result<std::uint64_t> {
    VX_ASSIGN_OR_RETURN(GdkWindow * gdk_window, realized(e));
    // On Wayland a window has no X11 id to return.
    if (!GDK_IS_X11_WINDOW(gdk_window)) return fail("The window \"" + e.label + "\" is not an X11 window.");
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk_window));
  });
}

Result<> Shell::navigate(std::string_view label, std::string_view url) {
  return impl_->with_window<void>(label, [impl = impl_.get(), url = std::string(url)](WindowEntry& e) -> Result<> {
    webkit_web_view_load_uri(e.view, impl->page_uri(url).c_str());
    return {};
  });
}

Result<std::vector<DisplayInfo>> Shell::displays() {
  return impl_->call<std::vector<DisplayInfo>>([]() -> Result<std::vector<DisplayInfo>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("No display is available.");
    std::vector<DisplayInfo> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle g{}, w{};
      gdk_monitor_get_geometry(monitor, &g);
      gdk_monitor_get_workarea(monitor, &w);
      DisplayInfo info;
      // The model may be missing; the name then keeps its default.
      if (const char* model = gdk_monitor_get_model(monitor); model != nullptr) info.name = model;
      // Right and bottom lie one past the last pixel: a monitor at x 1920 with width 2560 has
      // right 4480. The work area below follows the same rule but leaves out space taken by
      // panels.
      info.left = g.x, info.top = g.y, info.right = g.x + g.width, info.bottom = g.y + g.height;
      info.work_left = w.x, info.work_top = w.y, info.work_right = w.x + w.width, info.work_bottom = w.y + w.height;
      info.scale = gdk_monitor_get_scale_factor(monitor);
      info.primary = gdk_monitor_is_primary(monitor);
      list.push_back(std::move(info));
    }
    return list;
  });
}

Result<Position> Shell::pointer_position() {
  return impl_->call<Position>([]() -> Result<Position> {
    GdkDisplay* display = gdk_display_get_default();
    // The display, its seat or the pointer may be missing, so each step passes null on to the one
    // check below.
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail("The pointer position is not available.");
    Position p;
    gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
    return p;
  });
}

Result<> Shell::emit(std::string_view event, std::string_view payload_json) {
  // Parsing and writing again checks the payload and brings it into the compact form that
  // emit_on_main puts into the script.
  auto payload = json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail("The event \"" + std::string(event) + "\" has a payload that is not JSON.");
  std::string text = dump_json(payload);
  std::string name(event);
  // Emitting never waits: a caller on a worker thread must not hold up on the pages.
  if (impl_->on_main()) {
    // On the main thread the event is delivered before emit returns; from other threads it is just
    // queued.
    impl_->emit_on_main(name, text);
    return {};
  }
  if (!impl_->post([impl = impl_.get(), name, text] { impl->emit_on_main(name, text); })) {
    return fail(std::string(kShellShuttingDown));
  }
  return {};
}

Result<> Shell::create_tray(TraySpec request) {
  return impl_->call<void>([impl = impl_.get(), request = std::move(request)]() mutable -> Result<> {
    VX_ASSIGN_OR_RETURN(auto tray, Tray::create(std::move(request)));
    // The shell owns the tray from here until its destructor drops it.
    impl->trays.push_back(std::move(tray));
    return {};
  });
}

Result<> Shell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  return impl_->call<void>([impl = impl_.get(), id = std::string(id), tooltip = std::string(tooltip)]() -> Result<> {
    for (auto& tray : impl->trays) {
      if (tray->id() == id) {
        tray->set_tooltip(tooltip);
        return {};
      }
    }
    return fail("There is no tray icon \"" + std::string(id) + "\".");
  });
}

void Shell::open_file_dialog(std::string_view parent_label, FileDialogOptions options,
                             std::function<void(std::vector<std::string>)> done) {
  impl_->post([impl = impl_.get(), label = std::string(parent_label), options = std::move(options),
               done = std::move(done)]() mutable {
    // The parent is looked up when the task runs. An unknown label gives null, and the dialog
    // opens without a parent.
    impl->run_file_dialog(impl->find(label), false, std::move(options), std::move(done));
  });
}

void Shell::save_file_dialog(std::string_view parent_label, FileDialogOptions options,
                             std::function<void(std::optional<std::string>)> done) {
  impl_->post([impl = impl_.get(), label = std::string(parent_label), options = std::move(options),
               done = std::move(done)]() mutable {
    impl->run_file_dialog(impl->find(label), true, std::move(options), [done](std::vector<std::string> paths) {
      // A cancelled dialog gives no path; otherwise the list holds the one that was chosen.
      done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
    });
  });
}

void Shell::serve_second_starts(SingleInstance instance, std::function<void(SecondStart)> handler) {
  // std::function requires a copyable closure, so the instance travels in a shared holder and is
  // moved out of it on the main thread.
  auto owned = std::make_shared<SingleInstance>(std::move(instance));
  (void)impl_->call<void>([impl = impl_.get(), owned, handler = std::move(handler)]() mutable -> Result<> {
    impl->instance.emplace(std::move(*owned));
    impl->instance->serve([impl, handler = std::move(handler)](SecondStart start) {
      // The callback arrives on the instance's listening thread; posting moves the handler to the
      // main thread.
      impl->post([handler, start = std::move(start)] { handler(start); });
    });
    return {};
  });
}

// Returns before the question has been put to the run-event handler, which may still refuse.
void Shell::request_exit(std::optional<int> code) {
  impl_->post([impl = impl_.get(), code] { impl->request_exit_on_main(code); });
}

int Shell::run() {
  if (!impl_->on_main()) {
    std::fprintf(stderr, "Voxtane: the event loop must run on the thread that created the shell.\n");
    return 1;
  }
  // An exit granted before the loop began skips the loop, but the exit event below is sent all the
  // same.
  if (!impl_->exit_pending) {
    impl_->running = true;
    gtk_main();
    impl_->running = false;
  }
  if (impl_->run_handler) {
    // The return value is ignored here: at this stage the exit can no longer be refused.
    guarded("the run-event handler", [&] { return impl_->run_handler(RunEvent{RunEventKind::exit, impl_->exit_code}); });
  }
  // Comes after the handler so that work it posts still runs; from then on post returns false.
  impl_->drain();
  return impl_->exit_code;
}

bool Shell::post(std::function<void()> work) { return impl_->post(std::move(work)); }

Result<> Shell::set_window_shape(std::string_view label, const std::vector<ShapeRect>& shape) {
  return impl_->with_window<void>(label, [shape](WindowEntry& e) -> Result<> {
    VX_ASSIGN_OR_RETURN(GdkWindow * gdk_window, realized(e));
    // The region is the union of the rectangles, which may overlap. An empty list leaves an empty
    // region, so no part of the window is shown.
    cairo_region_t* region = cairo_region_create();
    for (const ShapeRect& r : shape) {
      const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
      cairo_region_union_rectangle(region, &rect);
    }
    gdk_window_shape_combine_region(gdk_window, region, 0, 0);
    cairo_region_destroy(region);
    // What the new shape uncovers has to be drawn.
    gtk_widget_queue_draw(e.window);
    return {};
  });
}

Result<bool> Shell::left_button_down() {
  return impl_->call<bool>([]() -> Result<bool> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return fail("The pointer position is not available.");
    // Asked relative to the root window, so the answer does not depend on which window the pointer
    // is over.
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gdk_screen_get_root_window(gdk_display_get_default_screen(display)), nullptr,
                         &mask);
    // The mask also holds modifier keys and other buttons, so one bit is picked out.
    return (mask & GDK_BUTTON1_MASK) != 0;
  });
}

bool Shell::animations_enabled() {
  auto enabled = impl_->call<bool>([]() -> Result<bool> {
    GtkSettings* settings = gtk_settings_get_default();
    // Without settings, and likewise when the call itself fails, animations count as enabled.
    if (settings == nullptr) return true;
    gboolean on = TRUE;
    g_object_get(settings, "gtk-enable-animations", &on, nullptr);
    return on != FALSE;
  });
  return enabled.value_or(true);
}

Result<> Shell::set_tray_activate_entry(std::string_view tray_id, std::string_view entry_id) {
  return impl_->call<void>([impl = impl_.get(), tray_id = std::string(tray_id),
                            entry_id = std::string(entry_id)]() -> Result<> {
    for (auto& tray : impl->trays) {
      if (tray->id() != tray_id) continue;
      // The first tray with this id decides: if its menu lacks the entry, the call fails without
      // looking further.
      if (!tray->set_activate_entry(entry_id)) return fail("The tray menu has no entry \"" + std::string(entry_id) + "\".");
      return {};
    }
    return fail("There is no tray icon \"" + std::string(tray_id) + "\".");
  });
}

}  // namespace vx::desktop
