// The desktop program: the GTK/WebKit desktop, started by the application.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/hangup_shelter.hpp"
#include "app/run.hpp"
#include "platform/gtk/gl_surface.hpp"
#include "platform/gtk/gtk_desktop.hpp"

namespace {
// How long the exit waits for the GL video surfaces' render threads.
constexpr std::chrono::seconds kGlThreadsWait{3};
}  // namespace

int main() {
  if (const auto code = vantorel::app::shelter_from_hangups()) return *code;
  int code = 0;
  {
    vantorel::platform::gtk::GtkDesktop desktop;
    code = vantorel::app::run(desktop);
  }
  // Each GL video surface's render thread lets go of its context itself once
  // its frame ends: the process's own teardown (libGL's among it) waits for
  // them, and with one still inside a frame (libmpv stuck) the process ends
  // without that teardown rather than pull GL from under it.
  if (!vantorel::platform::gtk::gl_surface_threads_ended(kGlThreadsWait)) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
