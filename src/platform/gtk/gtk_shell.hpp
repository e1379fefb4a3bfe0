#pragma once

// The desktop shell on Linux: the main window (undecorated and opaque; its
// web view's page is transparent over the window's own layers, the backdrop
// and the video surfaces), the app scheme that serves the embedded page, and
// the bridge between the page and the command dispatcher. Only the main window's top
// frame, loaded from the app scheme, can reach the bridge, and events go only
// to that page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bridge_chunks.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/video_surfaces.hpp"
#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

inline constexpr std::string_view kAppScheme = "vantorel";
inline constexpr std::string_view kAppOrigin = "vantorel://app";

// An http or https address without blanks or control characters.
bool is_web_url(std::string_view url);

// A reply the page waits for: answered once, released once.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Hands the page the value written in `json`.
  void answer(const std::string& json);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class GtkShell final : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Builds the main window with its web view and starts loading the page;
  // `setup` describes the window and page and answers for them from then on.
  core::Result<void> create_main_window(MainWindowSetup setup);

  AppWindow* window(std::string_view label) override;
  core::Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void exit(int code) override;

  int exit_code() const { return exit_code_; }
  WebKitWebView* main_web_view() const { return web_view_; }
  // The web context (and with it the website data) the program's views share.
  WebKitWebContext* web_context() const;
  GtkAppWindow* main_window() const { return main_window_.get(); }
  // The main window's video surfaces, once the window exists.
  GtkVideoSurfaces* video_surfaces() const { return video_surfaces_.get(); }

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static gboolean on_script_message_with_reply(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                               gpointer);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);

  // Loads the page from the app scheme (at start, and after its process ended).
  void load_page();
  // Tells the user, over the main window, that the page cannot be shown again.
  void show_page_lost_message();

  void handle_message(std::string_view text, WebKitScriptMessageReply* reply, JSCContext* context);
  void handle_window_op(std::string_view op, std::string_view args_json, const Reply& reply);
  void handle_shell_op(std::string_view op, std::string_view args_json, const Reply& reply);
  void show_message_dialog(std::string_view args_json, const Reply& reply);
  void write_clipboard_text(std::string_view args_json, const Reply& reply);
  // Sends what a call reports to the page's channel named in its arguments.
  Report report_to_channel(std::string_view args_json);
  void deliver_to_channel(std::uint32_t channel, const std::string& payload_json);
  void deliver_event(const std::string& name, const std::string& payload_json);
  // Sends an event to the ready page; a long payload goes in pieces, and
  // whatever waits to go out goes first.
  void send_event(const std::string& name, const std::string& payload_json);
  // Answers a reply; a long answer goes in pieces that the answer then names,
  // and whatever waits to go out goes first.
  void send_reply(std::shared_ptr<PendingReply> reply, std::string json);
  // Makes `call` at once when given one; otherwise sees that the waiting
  // calls go out, one a turn of the main loop.
  void send_or_wait(std::optional<BridgeCall> call);
  void make_call(BridgeCall call);
  void call_page_function(const char* body, GVariant* arguments);
  // Sends the next queued call; false once none is left.
  bool send_next_outgoing();
  // Forgets what was queued for a page that has gone.
  void drop_outgoing();
  void page_is_ready();
  void page_is_painted();
  // The page's report that its list is painted, taken once the window has
  // drawn the web view after it (answered then, the start-up work let go then).
  void page_reports_painted(Reply answer);
  void finish_painted_report();
  // Answers the waiting reports without taking them (their page is gone).
  void drop_painted_reports();
  static gboolean on_page_view_draw(GtkWidget*, cairo_t*, gpointer);
  static void on_window_after_paint(GdkFrameClock*, gpointer);
  CloseDecision window_event(const WindowEvent& event);
  bool top_frame_is_app_page() const;

  MainWindowSetup setup_;
  std::string bridge_token_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  std::unique_ptr<GtkAppWindow> main_window_;
  std::unique_ptr<GtkVideoSurfaces> video_surfaces_;
  bool page_ready_ = false;
  // The page's process ended and the page is not loaded again: events are dropped.
  bool page_gone_ = false;
  // The page has said that the frame showing its channel list has been drawn.
  bool page_painted_ = false;
  // The painted reports waiting for the window to draw the web view, and
  // whether it has drawn it since the first of them came.
  std::vector<Reply> painted_reports_;
  bool page_drawn_since_report_ = false;
  GdkFrameClock* painted_clock_ = nullptr;
  std::deque<std::pair<std::string, std::string>> queued_events_;
  // Calls waiting to go to the page, one per turn of the main loop, in order.
  BridgeOutbox outgoing_;
  guint outgoing_source_ = 0;
  int exit_code_ = 0;
  int last_width_ = 0;
  int last_height_ = 0;
  int last_x_ = 0;
  int last_y_ = 0;
  GdkEventButton last_press_{};
  bool have_press_ = false;  // a button is held down since last_press_
};

}  // namespace vantorel::platform::gtk
