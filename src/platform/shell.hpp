#pragma once

// What the application needs of the desktop it runs on, as interfaces, so
// that start-up and the handlers can be tested with fakes: the windows, the
// page's events, the event loop and the hand-over to the main thread, the
// main window with its page, the tray, the desktop notifications and the
// single-instance guard. The application supplies what the desktop calls back
// (page commands, window events, tray menu choices). The GTK/WebKit
// implementation lives in gtk/.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/desktop_notifier.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "platform/web_views.hpp"
#include "platform/video_surfaces.hpp"

namespace vantorel::platform {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One web-view window ("main", "kick-auth", "kick-follow").
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual std::string label() const = 0;

  virtual core::Result<void> show() = 0;
  virtual core::Result<void> unminimize() = 0;
  virtual core::Result<void> set_focus() = 0;
  virtual core::Result<void> hide() = 0;
  virtual core::Result<void> maximize() = 0;

  virtual core::Result<bool> is_maximized() const = 0;
  // Iconified (minimised to the task bar); its size and position are then not the user's.
  virtual core::Result<bool> is_minimized() const = 0;
  virtual core::Result<double> scale_factor() const = 0;
  virtual core::Result<PhysicalSize> inner_size() const = 0;
  virtual core::Result<PhysicalPosition> outer_position() const = 0;

  virtual core::Result<void> set_logical_size(double width, double height) = 0;
  virtual core::Result<void> set_logical_position(double x, double y) = 0;
};

// The shell as a whole: windows by label, events to the page (as the event
// sink the services send through), exit.
class Shell : public core::EventSink {
 public:
  // The window with that label, or nullptr.
  virtual AppWindow* window(std::string_view label) = 0;
  // Ends the event loop with `code`; the exit run events follow.
  virtual void exit(int code) = 0;
};

// ---- the main window and its page -------------------------------------------------

// The one window created at start, as the application describes it.
struct WindowDefinition {
  std::string label;
  std::string url;  // the embedded document
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centered = false;
  bool transparent = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
};

// One embedded page file.
struct Asset {
  std::string mime;
  std::string body;  // decompressed
};

// Answers one page call exactly once; may be called from any thread. ok=false
// carries the error as a JSON string.
using Reply = std::function<void(bool ok, nlohmann::ordered_json value)>;

// What a long shell operation tells the page before it answers (download
// progress), in order; may be called from any thread.
using Report = std::function<void(nlohmann::ordered_json value)>;

enum class WindowEventKind { Resized, Moved, CloseRequested, Focused, Unfocused, ScaleFactorChanged, Destroyed, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  std::uint32_t width = 0;  // Resized: new inner size in physical pixels
  std::uint32_t height = 0;
  double scale_factor = 1.0;  // ScaleFactorChanged: the new factor
};

enum class CloseDecision { Proceed, Prevent };

// Where the web views keep what sites store (local storage, databases) and
// their caches. The application creates both folders, private to the user;
// with either left empty the web views keep everything in memory only.
struct WebsiteDataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// Why the process that runs the main window's page ended on its own.
enum class PageProcessEnd { Crashed, MemoryLimit, Other };

// What becomes of the main window's page after its process ended.
enum class PageRecovery {
  Reload,  // the page loads again, with its bridge, and reports ready again
  GiveUp,  // the page stays gone; the window says so in a message of its own
  Ending,  // the program is ending: the page stays gone and nothing is said
};

// What the main window is built from and whom it reports to. The callbacks
// run on the main thread.
struct MainWindowSetup {
  WindowDefinition definition;
  WebsiteDataFolders website_data;
  // The page file served at `path` ("/index.html", ...), or nothing.
  std::function<std::optional<Asset>(std::string_view path)> find_asset;
  // The content security policy sent with every served file.
  std::function<std::string()> content_security_policy;
  // Whether a web-view window with `label` may call that shell operation.
  std::function<bool(std::string_view label, std::string_view module, std::string_view operation)> window_may_call;
  // A page command; false when the name is not one of the program's commands.
  std::function<bool(std::string_view name, std::string_view args_json, Reply reply)> invoke;
  // An event of window "main"; the answer matters for close requests.
  std::function<CloseDecision(AppWindow&, const WindowEvent&)> window_event;
  // The page has loaded and reported ready (after queued events went out);
  // again after each new load of the page.
  std::function<void()> page_ready;
  // The process running the page ended (a crash, the system's out-of-memory
  // killer): whether the page is loaded again. Without this callback it is.
  std::function<PageRecovery(PageProcessEnd)> page_process_ended;
  // The user answered the message that says the page cannot be shown (its
  // only button, or closing it): the program ends.
  std::function<void()> page_lost_answered;
  // The page has reported its channel list painted and the window has drawn
  // the page since: the frame that shows the list is on its way to the screen.
  std::function<void()> page_painted;
  // A shell operation the program answers itself (the updater, the release of
  // one of its handles, the process restart), once the window's capability
  // set allows it; false when the program has no such operation. It answers
  // through `reply`, after any number of `report`s.
  std::function<bool(std::string_view module, std::string_view operation, std::string_view args_json, Report report,
                     Reply reply)>
      program_operation;
};

// ---- tray ----------------------------------------------------------------------

// The mute item of the tray menu, kept by the menu handler to update its mark.
class CheckItem {
 public:
  virtual ~CheckItem() = default;
  virtual void set_checked(bool checked) = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool check = false;    // a check item rather than a plain one
  bool checked = false;  // its initial mark
  bool operator==(const TrayMenuItem&) const = default;
};

struct TraySetup {
  std::vector<TrayMenuItem> items;
  std::string icon_png;  // empty: no icon of its own
  // The id of the item a middle click on the icon activates.
  std::string middle_click_item;
  // A menu item was chosen; the check item is the mute item.
  std::function<void(CheckItem& mute_item, std::string_view id)> menu_event;
};

// The tray icon; it goes away with this object.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};

// ---- single instance -------------------------------------------------------------

// One running instance per user: the first start is the primary; a second
// start tells the primary to come forward and ends.
class InstanceGuard {
 public:
  enum class Role { Primary, Secondary, Unavailable };

  virtual ~InstanceGuard() = default;
  virtual Role role() const = 0;
  // Primary: accepts second starts on the event loop; each one calls `on_second_start`.
  virtual void listen(std::function<void()> on_second_start) = 0;
  // Secondary: asks the primary to show itself; the error says why it could not be reached.
  // A primary that ended without taking the request leaves its place: the
  // guard then takes it and succeeds with role() Primary, and this start runs.
  virtual core::Result<void> notify_primary() = 0;
  // Any thread, at any time: a notify_primary() under way, or one still to
  // come, gives up waiting at once and fails.
  virtual void stop_waiting() {}
};

// ---- desktop notifications ----------------------------------------------------------

// What the desktop notifications carry besides their texts.
struct NotificationSetup {
  std::string app_name;
  std::string icon_png;  // the program's picture, shown with each notification; empty: none
};

// ---- the desktop as a whole ----------------------------------------------------------

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The single-instance guard of the data folder `data_dir`, which holds its
  // lock and socket whatever the environment.
  virtual std::unique_ptr<InstanceGuard> acquire_single_instance(const std::filesystem::path& data_dir) = 0;
  // Opens the display; the error's message says why it could not be.
  virtual core::Result<void> open_display() = 0;
  // Shows a message on its own (no main window, no event loop yet) and returns
  // once the user has closed it; nothing when no display can be opened.
  virtual void show_message_alone(const std::string& /*title*/, const std::string& /*text*/) {}

  // Records the calling thread as the main thread; call once before the loop runs.
  virtual void init_main_thread() = 0;
  virtual std::thread::id main_thread_id() const = 0;
  // From now on work handed to the main thread is refused; queued work is dropped.
  virtual void stop_main_thread_work() = 0;
  // Hands `work` to the main thread through the event loop, from any thread
  // (on the main thread too it runs later, never inside the caller); false
  // when it was refused.
  virtual bool post_to_main_loop(std::function<void()> work) = 0;

  // The shell of the program's windows.
  virtual Shell& shell() = 0;
  // Builds the main window with its web view and starts loading the page.
  virtual core::Result<void> create_main_window(MainWindowSetup setup) = 0;
  // The web-view windows besides the main one, or nullptr when the desktop has none.
  virtual WebViews* web_views() { return nullptr; }
  // The main window's video surfaces, or nullptr while there is no main window.
  virtual VideoSurfaces* video_surfaces() { return nullptr; }
  // The tray icon, or nullptr (after a Warn line) when the desktop has no tray.
  virtual std::unique_ptr<TrayIcon> create_tray(TraySetup setup) = 0;
  // What shows notifications outside the windows, or nullptr when the desktop
  // has none. It outlives the calls under way; one that cannot be shown is a
  // Warn line, never an error of the caller.
  virtual std::shared_ptr<core::DesktopNotifier> create_notifier(NotificationSetup /*setup*/) { return nullptr; }

  // From now on the system's requests to end the program (SIGTERM, SIGINT,
  // SIGHUP) no longer end the process at once: each one calls `on_request`
  // with the signal's name at once, on a thread of the desktop's own, whatever
  // the main thread is doing (it may be blocked); what must run on the main
  // thread the handler hands over itself. A later call replaces the handler,
  // waiting for a call of the old one under way; an empty one leaves further
  // requests unanswered. The handler never calls this function itself.
  virtual void handle_quit_requests(std::function<void(std::string_view signal)> on_request) = 0;

  // Runs the event loop until the shell's exit or the end of the last window.
  virtual void run_event_loop() = 0;
  // Replaces the running process with a new start of `program` (no
  // arguments, the same environment). Returns only when that failed.
  virtual core::Result<void> restart_process(const std::filesystem::path& program) {
    return core::fail(core::AppError::general("Yeniden başlatma desteklenmiyor: " + program.string()));
  }
  // The code given to Shell::exit, 0 when none was.
  virtual int exit_code() const = 0;
};

}  // namespace vantorel::platform
