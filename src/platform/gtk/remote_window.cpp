/*
 * Opens, tracks and closes labelled windows that show outside web pages, and reads or clears the
 * cookies and site data they share with the main view. Callers may be on any thread: GTK and
 * WebKit work is handed to the main thread, and a mutex guards the label map between them. A
 * window enters the map on creation, may move to a waiting list when a newer one takes its label,
 * and leaves either place on its "destroy" signal. Where work is merely posted, success means it
 * was accepted, not that a window was found.
 */
#include "platform/gtk/remote_window.hpp"

#include <libsoup/soup.h>

#include <future>
#include <memory>
#include <utility>

#include "core/process.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/main_thread.hpp"

namespace vantorel::platform::gtk {

namespace {

using CookieList = core::Result<std::vector<WebCookie>>;

// What a cookie read hands from the main thread to the waiting caller; the
// caller may have given up, so both sides share it.
struct CookieRead {
  // Set once on whichever path answers; a second set_value would throw.
  std::promise<CookieList> promise;
};

void on_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the heap-allocated holder made in cookies(), so both the error return and the
  // normal one free it. If the caller has timed out, this reference still keeps the promise alive
  // and the late answer goes unread.
  std::unique_ptr<std::shared_ptr<CookieRead>> read(static_cast<std::shared_ptr<CookieRead>*>(data));
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error != nullptr) {
    (*read)->promise.set_value(core::fail(core::AppError::general(error->message)));
    g_error_free(error);
    return;
  }
  std::vector<WebCookie> cookies;
  // An empty cookie jar gives a null list, so the loop is skipped and the answer is an empty
  // vector, not an error.
  for (GList* item = list; item != nullptr; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    const char* name = soup_cookie_get_name(cookie);
    const char* value = soup_cookie_get_value(cookie);
    cookies.emplace_back(name != nullptr ? name : "", value != nullptr ? value : "");
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  (*read)->promise.set_value(std::move(cookies));
}

// "about:blank" has to match whole, while "data:" and "blob:" match as prefixes.
bool is_page_url(std::string_view uri) {
  return is_web_url(uri) || uri == "about:blank" || uri.starts_with("data:") || uri.starts_with("blob:");
}

}  // namespace

GtkWebViews::GtkWebViews(std::function<WebKitWebContext*()> context, std::function<WebKitWebView*()> main_view,
                         std::chrono::milliseconds cookie_time_limit)
    : context_(std::move(context)), main_view_(std::move(main_view)), cookie_time_limit_(cookie_time_limit) {}

// The windows are not destroyed here and may outlive this object. Their signals carry a raw
// pointer to it, so a later "destroy" or navigation would call into freed memory if the handlers
// stayed connected. Windows in leaving_ are still open and need the same.
GtkWebViews::~GtkWebViews() {
  std::lock_guard lock(mutex_);
  for (auto& [label, remote] : remotes_) {
    g_signal_handlers_disconnect_by_data(remote.window, this);
    g_signal_handlers_disconnect_by_data(remote.view, this);
  }
  for (Remote& remote : leaving_) {
    g_signal_handlers_disconnect_by_data(remote.window, this);
    g_signal_handlers_disconnect_by_data(remote.view, this);
  }
}

bool GtkWebViews::exists(std::string_view label) {
  {
    // The lock ends before the main thread is asked: waiting for that thread with the mutex held
    // could deadlock, as the main thread takes it too, for instance in forget.
    std::lock_guard lock(mutex_);
    if (remotes_.contains(label)) return true;
  }
  if (label != "main") return false;
  // Stays false when the main thread refuses or drops the work.
  bool found = false;
  (void)run_on_main_thread([&] { found = main_view_ && main_view_() != nullptr; });
  return found;
}

WebKitWebView* GtkWebViews::view_for(std::string_view label) {
  if (label == "main") return main_view_ ? main_view_() : nullptr;
  return remote_view(label);
}

WebKitWebView* GtkWebViews::remote_view(std::string_view label) {
  // The lock covers only the lookup. The pointer stays good afterwards because windows are
  // destroyed on the main thread, which is where the caller has to be.
  std::lock_guard lock(mutex_);
  auto it = remotes_.find(label);
  return it == remotes_.end() ? nullptr : it->second.view;
}

// Matches by window, not by label, since the label may have a new holder. If A was closing as
// "login" and B took that label, A's "destroy" removes A from leaving_ and leaves B's entry alone.
// A window found in neither place changes nothing.
void GtkWebViews::forget(GtkWidget* window) {
  std::lock_guard lock(mutex_);
  std::erase_if(leaving_, [window](const Remote& remote) { return remote.window == window; });
  for (auto it = remotes_.begin(); it != remotes_.end(); ++it) {
    if (it->second.window == window) {
      remotes_.erase(it);
      return;
    }
  }
}

core::Result<void> GtkWebViews::create_remote_window(const RemoteWindowSpec& spec) {
  // Stands unless the work below replaces it. Capturing by reference is sound because
  // run_on_main_thread returns only once the work has run or been dropped.
  core::Result<void> outcome = core::fail(core::AppError::general("ana iş parçacığı yanıt vermedi"));
  auto ran = run_on_main_thread([&] {
    // Checked before the label is touched, so a missing context leaves a closing window's entry
    // where it was.
    WebKitWebContext* context = context_ ? context_() : nullptr;
    if (context == nullptr) {
      outcome = core::fail(core::AppError::general("web bağlamı yok"));
      return;
    }
    {
      // A window whose close was requested hands its label over at once: the
      // new window takes it while the old one finishes closing.
      std::lock_guard lock(mutex_);
      if (auto it = remotes_.find(spec.label); it != remotes_.end()) {
        if (!it->second.closing) {
          outcome = core::fail(core::AppError::general("bu etiketle bir pencere zaten var"));
          return;
        }
        // The old window must stay known until it is gone, so that the destructor can still
        // disconnect it. From here until the new entry is stored, the label is in neither window's
        // name.
        leaving_.push_back(it->second);
        remotes_.erase(it);
      }
    }
    // A user-content manager of its own with no message handler: the page
    // in this window has no way to the program's commands.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view holds its own reference, so the one from creation is given back.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Connected before the load below, so the first address passes the same check as later ones.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWebViews::on_decide_policy), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    if (spec.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       static_cast<GtkWebViews*>(data)->forget(widget);
                     }),
                     this);
    {
      std::lock_guard lock(mutex_);
      // Both pointers are borrowed: GTK owns the toplevel and the window holds the view, so they
      // are good only until "destroy" leads to forget.
      remotes_[spec.label] = Remote{window, view};
    }
    webkit_web_view_load_uri(view, spec.url.c_str());
    gtk_widget_show_all(window);
    outcome = {};
  });
  if (!ran) return core::fail(std::move(ran.error()));
  return outcome;
}

// Looks up remote windows only, so the label "main" does not reach the main view here.
core::Result<void> GtkWebViews::evaluate_script(std::string_view label, std::string script) {
  const bool posted = post_to_main_thread([this, label = std::string(label), script = std::move(script)] {
    if (WebKitWebView* view = remote_view(label))
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  if (!posted) return core::fail(core::AppError::general("ana iş parçacığı kapandı"));
  return {};
}

core::Result<void> GtkWebViews::show_and_focus(std::string_view label) {
  const bool posted = post_to_main_thread([this, label = std::string(label)] {
    std::lock_guard lock(mutex_);
    if (auto it = remotes_.find(label); it != remotes_.end()) {
      gtk_widget_show(it->second.window);
      gtk_window_present(GTK_WINDOW(it->second.window));
    }
  });
  if (!posted) return core::fail(core::AppError::general("ana iş parçacığı kapandı"));
  return {};
}

core::Result<void> GtkWebViews::request_close(std::string_view label) {
  const bool posted = post_to_main_thread([this, label = std::string(label)] {
    GtkWidget* window = nullptr;
    {
      // The pointer is taken out so that GTK is called without the lock; forget, run from
      // "destroy", locks the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      if (auto it = remotes_.find(label); it != remotes_.end()) {
        window = it->second.window;
        it->second.closing = true;
      }
    }
    // The close button's request; "destroy" then forgets the window.
    if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
  });
  if (!posted) return core::fail(core::AppError::general("ana iş parçacığı kapandı"));
  return {};
}

core::Result<std::vector<WebCookie>> GtkWebViews::cookies(std::string_view label, std::string url) {
  auto read = std::make_shared<CookieRead>();
  std::future<CookieList> answer = read->promise.get_future();
  // The answer arrives through the main loop, so call this from another thread: on the main thread
  // the wait below would hold up the loop until the time limit.
  const bool posted = post_to_main_thread([this, read, label = std::string(label), url = std::move(url)] {
    WebKitWebView* view = view_for(label);
    if (view == nullptr) {
      read->promise.set_value(core::fail(core::AppError::general("pencere yok")));
      return;
    }
    WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
    webkit_cookie_manager_get_cookies(cookies, url.c_str(), nullptr, &on_cookies,
                                      new std::shared_ptr<CookieRead>(read));
  });
  if (!posted) return core::fail(core::AppError::general("ana iş parçacığı kapandı"));
  // Also bounds the wait when the posted work is dropped at shutdown: the local `read` keeps the
  // promise alive, so the future would never become ready.
  if (answer.wait_for(cookie_time_limit_) != std::future_status::ready)
    return core::fail(core::AppError::general("çerezler zamanında okunamadı"));
  return answer.get();
}

void GtkWebViews::clear_browsing_data(std::string_view) {
  // One data manager serves every view, so clearing it clears the data of
  // whichever view asked, even once that view's window has closed.
  (void)post_to_main_thread([this] {
    WebKitWebContext* context = context_ ? context_() : nullptr;
    if (context == nullptr) return;
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    // A timespan of 0 means data of any age.
    webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  });
}

gboolean GtkWebViews::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
  // Must come before the cast, as a response decision is not a navigation decision. FALSE leaves
  // the choice to WebKit's default handling; TRUE says it was decided here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const std::string_view uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pop-ups open in the system browser, and only web addresses do.
    webkit_policy_decision_ignore(decision);
    if (is_web_url(uri)) (void)core::spawn_detached("xdg-open", {std::string(uri)});
    return TRUE;
  }
  // The remote page stays on the web: no app scheme, no files.
  if (!is_page_url(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace vantorel::platform::gtk
