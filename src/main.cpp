// The desktop program: the GTK/WebKit desktop, started by the application.

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"

int main() {
  vantorel::platform::gtk::GtkDesktop desktop;
  return vantorel::app::run(desktop);
}
