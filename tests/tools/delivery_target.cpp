// A small application to paste into: one window with a multi-line text view. Every change of
// its text is written whole to the file named by the first argument (through a temporary file and
// a rename, so a reader never sees half of it), and "ready 0x<window id>" is printed once the
// window has the keyboard focus.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string output_path;
bool announced = false;

void on_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  const std::string temporary = output_path + ".tmp";
  if (FILE* file = std::fopen(temporary.c_str(), "wb")) {
    std::fwrite(text, 1, std::char_traits<char>::length(text), file);
    std::fclose(file);
    std::rename(temporary.c_str(), output_path.c_str());
  }
  g_free(text);
}

gboolean on_focus_in(GtkWidget* window, GdkEvent*, gpointer) {
  if (!announced) {
    announced = true;
    std::printf("ready 0x%lx\n", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))));
    std::fflush(stdout);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: delivery_target OUTPUT_FILE\n");
    return 2;
  }
  output_path = argv[1];
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Delivery target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_grab_focus(view);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
