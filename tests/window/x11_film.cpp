// Films a window as the X server shows it, frame after frame and far faster than a screenshot tool,
// until a file appears: kavesk-x11-film WINDOW_ID DIR STOP_FILE
// Each frame that differs from the one before goes to DIR/NNNN.ppm; DIR/times holds each frame's
// number and its time in seconds, and "same" for a frame that did not change.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool exists(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0;
}

// The frame as RGB bytes, for a 24-bit screen (the test's Xvfb): read straight from the image where it
// holds 32-bit pixels in the usual order, which is what keeps the filming fast on a busy machine.
std::vector<unsigned char> rgb_of(XImage* image) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(image->width) * image->height * 3);
  const bool plain = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                     image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
  std::size_t at = 0;
  for (int y = 0; y < image->height; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(image->data) +
                      static_cast<std::size_t>(y) * image->bytes_per_line;
    for (int x = 0; x < image->width; ++x) {
      if (plain) {
        rgb[at++] = row[x * 4 + 2];
        rgb[at++] = row[x * 4 + 1];
        rgb[at++] = row[x * 4];
        continue;
      }
      const unsigned long pixel = XGetPixel(image, x, y);
      rgb[at++] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
      rgb[at++] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
      rgb[at++] = static_cast<unsigned char>(pixel & image->blue_mask);
    }
  }
  return rgb;
}

bool write_frame(const std::vector<unsigned char>& rgb, int width, int height, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::fprintf(out, "P6\n%d %d\n255\n", width, height);
  std::fwrite(rgb.data(), 1, rgb.size(), out);
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kavesk-x11-film WINDOW_ID DIR STOP_FILE\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "kavesk-x11-film: no display\n");
    return 1;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  const std::string dir = argv[2];
  std::FILE* times = std::fopen((dir + "/times").c_str(), "w");
  if (times == nullptr) return 1;
  const auto start = std::chrono::steady_clock::now();
  std::vector<unsigned char> last;
  // Bounds, so that a test that never makes its stop file still ends: a frame can take long to read
  // from a server on a busy machine, so the count alone does not bound the time.
  const auto deadline = start + std::chrono::minutes(3);
  for (int n = 0; n < 2000 && !exists(argv[3]) && std::chrono::steady_clock::now() < deadline; ++n) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) break;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (image == nullptr) continue;
    std::vector<unsigned char> rgb = rgb_of(image);
    const int width = image->width;
    const int height = image->height;
    XDestroyImage(image);
    if (rgb == last) {
      std::fprintf(times, "%04d %.3f same\n", n, at);
      continue;
    }
    char name[16];
    std::snprintf(name, sizeof name, "%04d.ppm", n);
    if (!write_frame(rgb, width, height, dir + "/" + name)) break;
    last = std::move(rgb);
    std::fprintf(times, "%04d %.3f\n", n, at);
    std::fflush(times);
  }
  std::fclose(times);
  XCloseDisplay(display);
  return 0;
}
