// A plain Xlib program with two text fields, each a window of its own that takes the X input focus
// itself, as toolkits without a focus proxy do: whenever the top level gets the focus it hands it to
// the current field, and "field 1" or "field 2" on standard input moves it there. Ctrl+V pastes the
// CLIPBOARD's UTF-8 text into the focused field; each field's whole text is kept in "<file>.1" and
// "<file>.2" (through a temporary file and a rename). Once the window is mapped it prints
// "ready 0x<top level> 0x<field 1> 0x<field 2>".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

XErrorHandler default_error_handler = nullptr;
bool focus_refused = false;

// openbox can hand the top level the focus while the field is not yet viewable; the request that
// passes the focus on then fails. That is no reason to end: the program asks again a little later.
// Any other error ends it as Xlib's default does.
int on_x_error(Display* display, XErrorEvent* error) {
  if (error->request_code == X_SetInputFocus && error->error_code == BadMatch) {
    focus_refused = true;
    return 0;
  }
  return default_error_handler(display, error);
}

void write_whole(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  if (FILE* file = std::fopen(temporary.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
  }
}

struct Fields {
  Display* display = nullptr;
  Window top = None;
  std::array<Window, 2> field{None, None};
  std::array<std::string, 2> text;
  int current = 0;
  std::string output;
  Atom clipboard = None, utf8 = None, property = None;

  int index_of(Window window) const { return window == field[1] ? 1 : 0; }

  void focus_current() {
    XSetInputFocus(display, field[current], RevertToParent, CurrentTime);
    XFlush(display);
  }

  void paste_arrived(const XSelectionEvent& event) {
    if (event.property == None) return;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, event.requestor, event.property, 0, 1 << 20, True, AnyPropertyType, &type,
                           &format, &items, &remaining, &data) == Success &&
        data != nullptr && format == 8) {
      const int at = index_of(event.requestor);
      text[at].append(reinterpret_cast<const char*>(data), items);
      write_whole(output + "." + std::to_string(at + 1), text[at]);
    }
    if (data != nullptr) XFree(data);
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case FocusIn:
        // The window manager gave the top level itself the focus: it goes on to the field.
        if (event.xfocus.window == top && event.xfocus.detail != NotifyInferior &&
            event.xfocus.detail != NotifyVirtual && event.xfocus.detail != NotifyNonlinearVirtual &&
            event.xfocus.detail != NotifyPointer)
          focus_current();
        break;
      case KeyPress: {
        const KeySym key = XLookupKeysym(&event.xkey, 0);
        if ((event.xkey.state & ControlMask) != 0 && key == XK_v) {
          XConvertSelection(display, clipboard, utf8, property, event.xkey.window, event.xkey.time);
          XFlush(display);
        }
        break;
      }
      case SelectionNotify:
        paste_arrived(event.xselection);
        break;
      default:
        break;
    }
  }

  void order(const std::string& line) {
    if (line == "field 1" || line == "field 2") {
      current = line == "field 1" ? 0 : 1;
      focus_current();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: x11_fields_target OUTPUT_FILE\n");
    return 2;
  }
  Fields fields;
  fields.output = argv[1];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  default_error_handler = XSetErrorHandler(on_x_error);
  fields.display = display;
  fields.clipboard = XInternAtom(display, "CLIPBOARD", False);
  fields.utf8 = XInternAtom(display, "UTF8_STRING", False);
  fields.property = XInternAtom(display, "VX_FIELD_PASTE", False);

  const int screen = DefaultScreen(display);
  fields.top = XCreateSimpleWindow(display, RootWindow(display, screen), 200, 200, 400, 120, 0, 0,
                                   WhitePixel(display, screen));
  XStoreName(display, fields.top, "Two fields");
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(display, fields.top, &hints);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, fields.top, &delete_window, 1);
  const long pid = ::getpid();
  XChangeProperty(display, fields.top, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(display, fields.top, FocusChangeMask);
  for (int i = 0; i < 2; ++i) {
    fields.field[i] = XCreateSimpleWindow(display, fields.top, 10, 10 + 55 * i, 380, 45, 1, BlackPixel(display, screen),
                                          WhitePixel(display, screen));
    XSelectInput(display, fields.field[i], KeyPressMask | FocusChangeMask);
  }
  XMapSubwindows(display, fields.top);
  XMapWindow(display, fields.top);
  XSync(display, False);
  std::printf("ready 0x%lx 0x%lx 0x%lx\n", fields.top, fields.field[0], fields.field[1]);
  std::fflush(stdout);

  std::string pending;
  bool input_open = true;
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      fields.handle(event);
    }
    if (focus_refused) {
      focus_refused = false;
      fields.focus_current();
      XSync(display, False);  // a refusal comes back now, and the next round asks again
    }
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds.data(), input_open ? 2 : 1, focus_refused ? 20 : -1) < 0) continue;
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
    if (input_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[256];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) {
        input_open = false;
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        fields.order(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }
  XCloseDisplay(display);
  return 0;
}
