// pty_window [--no-pty]: a terminal emulator as the paste-chord recognition sees one, and no more.
// It opens the master side of a new pseudo-terminal (unless --no-pty) and then a plain X window of
// a class that no table names ("pty_window" / "Pty_window"), with _NET_WM_PID set. Once the window
// is mapped it prints "ready 0x<window>"; it ends when its standard input closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool with_pty = !(argc > 1 && std::strcmp(argv[1], "--no-pty") == 0);
  int master = -1;
  if (with_pty) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      std::perror("posix_openpt");
      return 1;
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "pty_window: no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 100, 100, 320, 200, 0, 0,
                                            BlackPixel(display, screen));
  XStoreName(display, window, "Pseudo-terminal window");
  XClassHint hint{};
  char instance[] = "pty_window";
  char class_name[] = "Pty_window";
  hint.res_name = instance;
  hint.res_class = class_name;
  XSetClassHint(display, window, &hint);
  const long pid = ::getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XSync(display, False);
  std::printf("ready 0x%lx\n", window);
  std::fflush(stdout);

  // Standing by until told to go: the X events are read only to keep the connection drained.
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(display), POLLIN, 0}};
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[64];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  XCloseDisplay(display);
  if (master >= 0) ::close(master);
  return 0;
}
