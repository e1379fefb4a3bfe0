#pragma once

// A rectangle of the X display saved as a PNG by ffmpeg's x11grab: what the X
// server shows, WebKit's drawing and the video surfaces included (a GDK
// window grab misses the web view).

#include <gdk/gdk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vantorel::test {

// Grabs `width` x `height` (in the window's own units, as GDK gives its size)
// from the origin of `window` into `path`; true once ffmpeg has written it.
// The picture has the X server's pixels: at a window scale of 2 it is twice
// as wide and high. `wait_for_exit` waits for ffmpeg (pid, status out): none
// blocks, a test whose window must keep drawing meanwhile passes one that
// runs its main loop.
inline bool grab_display(GdkWindow* window, int width, int height, const std::string& path,
                         const std::function<void(pid_t, int&)>& wait_for_exit = {}) {
  int x = 0;
  int y = 0;
  gdk_window_get_origin(window, &x, &y);
  const int scale = std::max(gdk_window_get_scale_factor(window), 1);
  x *= scale;
  y *= scale;
  width *= scale;
  height *= scale;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return false;
  std::vector<std::string> args = {"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0",
                                   "-video_size", std::to_string(width) + "x" + std::to_string(height),
                                   "-i", std::string(display) + "+" + std::to_string(x) + "," + std::to_string(y),
                                   "-frames:v", "1", path};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (wait_for_exit) {
    wait_for_exit(pid, status);
  } else {
    ::waitpid(pid, &status, 0);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vantorel::test
