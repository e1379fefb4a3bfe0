// The desktop program: the GTK/WebKit desktop, started by the application.

#include "app/hangup_shelter.hpp"
#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"

int main() {
  if (const auto code = vantorel::app::shelter_from_hangups()) return *code;
  vantorel::platform::gtk::GtkDesktop desktop;
  return vantorel::app::run(desktop);
}
