/* One opening in a window on the X server of $DISPLAY, timed from outside as a player sees it: presses the
 * pointer at X,Y (or the Escape key) and moves the pointer on to REST_X,REST_Y, then grabs an area of the
 * screen every 2 ms until it has not changed for QUIET_MS (or nothing has changed 10 s after the press).
 * Prints, in milliseconds from the press, "shown S settled T": shown when at least half of the area
 * differs from before the press, settled at the area's last change (-1 when that never happened).
 *   opening-watch X,Y|Escape REST_X,REST_Y AREA_X AREA_Y AREA_W AREA_H QUIET_MS */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* The page is dark: a fade-in or a dimming moves a pixel by a few levels only. */
static int differs(unsigned long a, unsigned long b) {
  for (int shift = 0; shift < 24; shift += 8) {
    if (abs((int)((a >> shift) & 255) - (int)((b >> shift) & 255)) > 3) return 1;
  }
  return 0;
}

static double share_changed(XImage *now, XImage *before) {
  long changed = 0;
  for (int y = 0; y < now->height; y++)
    for (int x = 0; x < now->width; x++) changed += differs(XGetPixel(now, x, y), XGetPixel(before, x, y));
  return (double)changed / ((double)now->width * now->height);
}

static void press(Display *display, const char *what) {
  if (strcmp(what, "Escape") == 0) {
    KeyCode key = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, key, True, 0);
    XTestFakeKeyEvent(display, key, False, 0);
  } else {
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
  }
  XSync(display, False);
}

int main(int argc, char **argv) {
  int x = 0, y = 0, rest_x = 0, rest_y = 0;
  if (argc != 8 || (strcmp(argv[1], "Escape") != 0 && sscanf(argv[1], "%d,%d", &x, &y) != 2) ||
      sscanf(argv[2], "%d,%d", &rest_x, &rest_y) != 2) {
    fprintf(stderr, "usage: opening-watch X,Y|Escape REST_X,REST_Y AREA_X AREA_Y AREA_W AREA_H QUIET_MS\n");
    return 2;
  }
  const int ax = atoi(argv[3]), ay = atoi(argv[4]), aw = atoi(argv[5]), ah = atoi(argv[6]);
  const double quiet = atoi(argv[7]) / 1000.0;
  Display *display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "opening-watch: no X display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  if (strcmp(argv[1], "Escape") != 0) {
    /* The pointer arrives first, as a player's does: its hover is not part of the opening. */
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XSync(display, False);
    usleep(300000);
  }
  XImage *before = XGetImage(display, root, ax, ay, aw, ah, AllPlanes, ZPixmap);
  XImage *last = XGetImage(display, root, ax, ay, aw, ah, AllPlanes, ZPixmap);
  const size_t bytes = (size_t)before->bytes_per_line * ah;
  const double pressed = seconds();
  press(display, argv[1]);
  /* Away from the control, so that neither its hover nor its tooltip is taken for the opening; still
   * inside the window, which keeps the focus where no window manager gives it. */
  XTestFakeMotionEvent(display, -1, rest_x, rest_y, 0);
  XSync(display, False);
  double shown = -1, settled = -1;
  for (;;) {
    const double t = seconds() - pressed;
    XImage *now = XGetImage(display, root, ax, ay, aw, ah, AllPlanes, ZPixmap);
    if (memcmp(now->data, last->data, bytes) != 0) {
      settled = t;
      if (shown < 0 && share_changed(now, before) >= 0.5) shown = t;
      XDestroyImage(last);
      last = now;
    } else {
      XDestroyImage(now);
    }
    if (settled >= 0 ? t - settled > quiet : t > 10) break;
    usleep(2000);
  }
  printf("shown %.0f settled %.0f\n", shown < 0 ? -1 : shown * 1000, settled < 0 ? -1 : settled * 1000);
  XDestroyImage(before);
  XDestroyImage(last);
  XCloseDisplay(display);
  return 0;
}
