// Opens an exported HTML meeting page in a WebKitGTK web view, as a browser would open the file,
// and reports what the page got to use:
//   export_page_host PAGE.html RESULT.json
// Once the page and its fonts have loaded it writes RESULT.json (whole, through a rename):
//   {"fontReady": document.fonts.check('18px Stationery'), "paper": "WxH" of the main sheet's
//    background image or "error", "violations": the page's content-security-policy violations,
//    "policyActive": whether a request the policy forbids was refused}
// and keeps the window ("Exported meeting page") open until RESULT.json is removed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const char kWatchViolations[] =
    "window.__violations = [];"
    "document.addEventListener('securitypolicyviolation',"
    " e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));";

// Measured once the page has loaded; a request the policy forbids shows that the policy is active.
const char kMeasure[] = R"js(
await document.fonts.ready;
const main = document.querySelector('main');
const background = getComputedStyle(main).backgroundImage;
const url = background.startsWith('url("') ? background.slice(5, -2) : '';
const paper = await new Promise(resolve => {
  const image = new Image();
  image.onload = () => resolve(image.naturalWidth + 'x' + image.naturalHeight);
  image.onerror = () => resolve('error');
  image.src = url;
});
const before = window.__violations.slice();
const refused = await new Promise(resolve => {
  const image = new Image();
  image.onload = () => resolve(false);
  image.onerror = () => resolve(true);
  image.src = 'http://127.0.0.1:9/forbidden.png';
});
await new Promise(resolve => setTimeout(resolve, 0));
return JSON.stringify({
  fontReady: document.fonts.check('18px Stationery'),
  paper,
  violations: before,
  policyActive: refused && window.__violations.length > before.length,
});
)js";

std::string result_path;

gboolean poll_result_removed(gpointer) {
  if (std::filesystem::exists(result_path)) return G_SOURCE_CONTINUE;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_measured(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string text;
  if (value == nullptr) {
    text = std::string("{\"error\":\"") + (error != nullptr ? error->message : "no result") + "\"}";
    g_clear_error(&error);
  } else {
    char* json = jsc_value_to_string(value);
    text = json;
    g_free(json);
    g_object_unref(value);
  }
  const std::string temporary = result_path + ".part";
  std::ofstream(temporary) << text << "\n";
  std::filesystem::rename(temporary, result_path);
  g_timeout_add(50, poll_result_removed, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kMeasure, -1, nullptr, nullptr, nullptr, nullptr, on_measured,
                                                 nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: export_page_host PAGE.html RESULT.json\n", stderr);
    return 2;
  }
  result_path = argv[2];
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* watch = webkit_user_script_new(kWatchViolations, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, watch);
  webkit_user_script_unref(watch);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Exported meeting page");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 900);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string uri = "file://" + std::filesystem::absolute(argv[1]).string();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
