/* The least desktop program of the application's kind: GTK 3 with one WebKitGTK web view in one
 * window, showing an inline page. It prints "loaded" when the page has finished loading and then
 * ends, or with "--stay" keeps running idle. The start-up and idle benchmarks measure the
 * application beside this one on the same X server. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Reference</title>"
    "<style>body{font-family:sans-serif;background:#f6f4ee;color:#2f5d4a}h1{font-size:28px}</style>"
    "</head><body><h1>Reference page</h1><p>One window, one web view, one inline page.</p></body></html>";

static gboolean stay = FALSE;

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  fputs("loaded\n", stdout);
  fflush(stdout);
  if (!stay) gtk_main_quit();
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--stay") == 0) stay = TRUE;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 1220, 860);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
