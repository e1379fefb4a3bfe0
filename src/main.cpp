// The desktop program: everything from logging to the event loop.

#include "platform/gtk/application.hpp"

int main() { return vantorel::platform::gtk::run(); }
