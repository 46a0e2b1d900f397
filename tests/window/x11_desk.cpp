// Plays the desktop under the window tests: paints the screen's background in a colour no window of
// the launcher has, so that a blank or black window shows in a screenshot, and with --tray holds the
// screen's system tray selection as a notification area would. Runs until it is killed.
//   kavesk-x11-desk [--tray]
#include <X11/Xlib.h>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
volatile std::sig_atomic_t stop = 0;
}

int main(int argc, char** argv) {
  const bool tray = argc == 2 && std::strcmp(argv[1], "--tray") == 0;
  if (argc > 2 || (argc == 2 && !tray)) {
    std::fprintf(stderr, "usage: kavesk-x11-desk [--tray]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "kavesk-x11-desk: no display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  XColor blue{};
  XAllocNamedColor(display, DefaultColormap(display, screen), "#3a6ea5", &blue, &blue);
  XSetWindowBackground(display, root, blue.pixel);
  XClearWindow(display, root);
  if (tray) {
    const Window owner = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display, name.c_str(), False);
    XSetSelectionOwner(display, selection, owner, CurrentTime);
    if (XGetSelectionOwner(display, selection) != owner) {
      std::fprintf(stderr, "kavesk-x11-desk: the tray selection is taken\n");
      return 1;
    }
  }
  XSync(display, False);
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });
  std::printf("ready\n");
  std::fflush(stdout);
  // Icons asking to dock are left waiting: what matters here is that a tray is there.
  while (stop == 0) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    usleep(50000);
  }
  XCloseDisplay(display);
  return 0;
}
