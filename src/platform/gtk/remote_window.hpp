#pragma once

// Web-view windows that show outside pages (the service's sign-in page and
// channel pages). Each has a web view of its own with its own user-content
// manager and no script-message handler, so its page can reach no command and
// hears no event. It shares the main view's web context, and with it the one
// website data manager (cookies and storage) of the program. A window asked
// to close gives its label up at once to a new window of the same label.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web_views.hpp"

namespace vantorel::platform::gtk {

class GtkWebViews final : public WebViews {
 public:
  // `context` answers (on the main thread) the web context the program's
  // views share; `main_view` the main window's web view; either may answer nullptr.
  GtkWebViews(std::function<WebKitWebContext*()> context, std::function<WebKitWebView*()> main_view,
              std::chrono::milliseconds cookie_time_limit = std::chrono::seconds(5));
  ~GtkWebViews() override;
  GtkWebViews(const GtkWebViews&) = delete;
  GtkWebViews& operator=(const GtkWebViews&) = delete;

  bool exists(std::string_view label) override;
  core::Result<void> create_remote_window(const RemoteWindowSpec& spec) override;
  core::Result<void> evaluate_script(std::string_view label, std::string script) override;
  core::Result<void> show_and_focus(std::string_view label) override;
  core::Result<void> request_close(std::string_view label) override;
  core::Result<std::vector<WebCookie>> cookies(std::string_view label, std::string url) override;
  void clear_browsing_data(std::string_view label) override;

  // The web view of a remote window (main thread only), or nullptr.
  WebKitWebView* remote_view(std::string_view label);

 private:
  struct Remote {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool closing = false;  // a close was requested; the window is on its way out
  };
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  // The view for `label` (main thread only), the main one included.
  WebKitWebView* view_for(std::string_view label);
  void forget(GtkWidget* window);

  std::function<WebKitWebContext*()> context_;
  std::function<WebKitWebView*()> main_view_;
  std::chrono::milliseconds cookie_time_limit_;
  std::mutex mutex_;  // guards remotes_ (written on the main thread, read from any)
  std::map<std::string, Remote, std::less<>> remotes_;
  // Windows that gave up their label to a newer one while closing.
  std::vector<Remote> leaving_;
};

}  // namespace vantorel::platform::gtk
