#pragma once

// Web-view windows other than the main one, as the account code needs them:
// a window showing an outside page (the service's sign-in or channel page),
// found by its label, and the browsing data the program's web views share.
// The GTK implementation lives in gtk/; every operation is carried out on the
// main thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vantorel::platform {

// A window that shows an outside page, with no access to the program's commands.
struct RemoteWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
  bool centered = false;
};

// A cookie's name and value, in the order the web view's store delivers them.
using WebCookie = std::pair<std::string, std::string>;

class WebViews {
 public:
  virtual ~WebViews() = default;

  // Whether a web-view window with that label exists.
  virtual bool exists(std::string_view label) = 0;
  // Builds the window and starts loading its page; waits for the main thread.
  // A window of the same label that was asked to close does not stand in the way.
  virtual core::Result<void> create_remote_window(const RemoteWindowSpec& spec) = 0;
  // Runs a script in the window's page; not waited for.
  virtual core::Result<void> evaluate_script(std::string_view label, std::string script) = 0;
  // Shows the window and gives it the focus; not waited for.
  virtual core::Result<void> show_and_focus(std::string_view label) = 0;
  // The same request as the window's close button; not waited for.
  virtual core::Result<void> request_close(std::string_view label) = 0;
  // The cookies the window's web view holds for `url`; waits for the main
  // thread within a time limit, whose expiry is an error like a failed read.
  virtual core::Result<std::vector<WebCookie>> cookies(std::string_view label, std::string url) = 0;
  // Clears all browsing data (cookies included) of the window's web view; the
  // views share one store, so this works even after the window has gone.
  virtual void clear_browsing_data(std::string_view label) = 0;
};

}  // namespace vantorel::platform
