// The main window and its web view: building the window's layers (backdrop,
// video surfaces, page), serving the embedded page from the app scheme, and
// carrying commands, answers and events across the bridge in order.

#include "platform/gtk/gtk_shell.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "platform/bridge_chunks.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/startup_frame.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr int kResizeBorder = 6;
constexpr char kMessageHandler[] = "vantorel";
// Calls waiting to go to the page go out after the window's own drawing and
// before idle work: one per turn of the main loop, so that input, a redraw or
// a request to quit is taken between any two of them.
constexpr int kOutgoingPriority = GDK_PRIORITY_REDRAW + 10;

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string reply_text(bool ok, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json reply = ok ? nlohmann::ordered_json{{"ok", true}, {"value", value}} : nlohmann::ordered_json{{"ok", false}, {"error", value}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The fields of one bridge message; `args` keeps its raw JSON text.
struct BridgeMessage {
  std::string token;
  std::string kind;
  std::string cmd;
  std::string op;
  std::string args = "{}";
};

std::optional<BridgeMessage> parse_message(std::string_view text) {
  core::json::Reader r(text);
  if (!r.begin_object()) return std::nullopt;
  BridgeMessage m;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::nullopt;
    if (!key->has_value()) break;
    const std::string& name = **key;
    if (name == "args") {
      auto raw = r.raw_value();
      if (!raw) return std::nullopt;
      m.args = std::string(*raw);
      continue;
    }
    std::string* slot = name == "token" ? &m.token : name == "kind" ? &m.kind : name == "cmd" ? &m.cmd : name == "op" ? &m.op : nullptr;
    if (slot == nullptr) {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    auto value = r.expect_string();
    if (!value) return std::nullopt;
    *slot = std::move(*value);
  }
  if (!r.finish()) return std::nullopt;
  return m;
}


GBytes* bytes_of(std::string body) {
  auto* owned = new std::string(std::move(body));
  return g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                    owned);
}

}  // namespace

bool is_web_url(std::string_view url) {
  const std::string lower = core::unicode::to_lower(url.substr(0, 8));
  if (!(lower.starts_with("http://") || lower.starts_with("https://"))) return false;
  return std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context) : reply_(reply), context_(context) {}

PendingReply::~PendingReply() {
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void PendingReply::answer(const std::string& json) {
  JSCValue* result = jsc_value_new_from_json(context_, json.c_str());
  webkit_script_message_reply_return_value(reply_, result);
  g_object_unref(result);
}

GtkShell::GtkShell() : bridge_token_(random_token()) {}

GtkShell::~GtkShell() {
  drop_painted_reports();
  drop_outgoing();
  if (content_manager_ != nullptr) g_object_unref(content_manager_);
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

WebKitWebContext* GtkShell::web_context() const { return web_context_; }

core::Result<void> GtkShell::create_main_window(MainWindowSetup setup) {
  setup_ = std::move(setup);
  const WindowDefinition& def = setup_.definition;

  // Local storage, databases and caches go where the application keeps its
  // own private files, never to WebKit's shared defaults.
  const WebsiteDataFolders& folders = setup_.website_data;
  WebKitWebsiteDataManager* data_manager =
      folders.data.empty() || folders.cache.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", folders.data.c_str(), "base-cache-directory",
                                            folders.cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data_manager);
  if (!webkit_website_data_manager_is_ephemeral(data_manager)) {
    // One cookie jar for every view of the program, kept across runs beside
    // the rest of the private web data: the Kick sign-in lives in it.
    const std::string cookies = (std::filesystem::path(folders.data) / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), &GtkShell::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  content_manager_ = webkit_user_content_manager_new();
  const std::string token_script =
      fmt::format("window.__VANTOREL_IPC__ = Object.freeze({{ token: \"{}\" }});", bridge_token_);
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(token_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_manager_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_manager_, "script-message-with-reply-received::vantorel",
                   G_CALLBACK(&GtkShell::on_script_message_with_reply), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, kMessageHandler, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), def.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), def.width, def.height);
  GdkGeometry hints{};
  hints.min_width = def.min_width;
  hints.min_height = def.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), def.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), def.resizable ? TRUE : FALSE);
  if (def.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // A transparent page shows the window's own layers under it (the backdrop,
  // the video surfaces); the window itself stays opaque: a window with an
  // alpha channel is blended over what lies behind it at every change (by
  // the X server without a compositing manager), a whole box per video frame.
  if (def.transparent) gtk_widget_set_app_paintable(window, TRUE);
  if (auto icon = setup_.find_asset ? setup_.find_asset("/favicon.png") : std::nullopt) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()), icon->body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
      core::log::warn(core::log::kTargetLib, "Varsayılan pencere simgesi yüklenemedi");
    }
    g_object_unref(loader);
  }

  // Backdrop below everything; the video surfaces go between it and the page.
  overlay_ = gtk_overlay_new();
  GtkWidget* backdrop = gtk_drawing_area_new();  // drawn by the video surfaces while they want it
  gtk_container_add(GTK_CONTAINER(overlay_), backdrop);
  // The backdrop shows the page's frame under the page, always (connected
  // first, so the video surfaces' own drawing comes over it). Not only until
  // the page is ready or reports its list painted: both reports can come
  // before the web view has put the page's first frame in the window (its
  // animation frames run in the web process, and the frame reaches the window
  // later on a busy machine), and whatever the web view does not cover would
  // be left unpainted, black on screen, in between. Under a drawn page it is
  // covered; it is drawn only where the window is drawn anyway.
  // Nothing is drawn where a video picture covers every pixel (a repaint for
  // a video frame, each frame).
  g_signal_connect(backdrop, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkShell*>(data);
                     GdkRectangle clip;
                     if (self->video_surfaces_ && gdk_cairo_get_clip_rectangle(cr, &clip) &&
                         self->video_surfaces_->partial_paints().covered_by_video(widget, clip)) {
                       return TRUE;
                     }
                     paint_startup_frame(cr, gtk_widget_get_allocated_width(widget),
                                         gtk_widget_get_allocated_height(widget));
                     return FALSE;
                   }),
                   this);

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           content_manager_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(web_view_, &clear);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect_after(web_view_, "draw", G_CALLBACK(&GtkShell::on_page_view_draw), this);
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(&GtkShell::on_button_press), this);
  g_signal_connect(web_view_, "button-release-event", G_CALLBACK(&GtkShell::on_button_release), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A new document gets events only once it has said it is ready.
                     if (event != WEBKIT_LOAD_STARTED) return;
                     auto* shell = static_cast<GtkShell*>(data);
                     shell->page_ready_ = false;
                     shell->page_painted_ = false;
                     shell->drop_painted_reports();
                     shell->drop_outgoing();
                   }),
                   this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(web_view_));
  gtk_container_add(GTK_CONTAINER(window), overlay_);
  video_surfaces_ = std::make_unique<GtkVideoSurfaces>(GTK_WINDOW(window), GTK_OVERLAY(overlay_), backdrop,
                                                       GTK_WIDGET(web_view_));

  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkShell::on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkShell::on_window_state), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), this);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&GtkShell::on_scale_changed), this);
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);

  main_window_ = std::make_unique<GtkAppWindow>(def.label, GTK_WINDOW(window));
  load_page();
  gtk_widget_show_all(window);
  return {};
}

void GtkShell::load_page() {
  webkit_web_view_load_uri(web_view_, (std::string(kAppOrigin) + "/" + setup_.definition.url).c_str());
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->web_view_ == nullptr) return;
  // The page is gone with its process: what is emitted from now on waits for
  // the next page's ready report (the backdrop's start-up frame shows meanwhile).
  self->page_ready_ = false;
  self->page_painted_ = false;
  self->drop_painted_reports();
  self->drop_outgoing();
  const PageProcessEnd why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? PageProcessEnd::Crashed
                             : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageProcessEnd::MemoryLimit
                                                                                  : PageProcessEnd::Other;
  const PageRecovery next =
      self->setup_.page_process_ended ? self->setup_.page_process_ended(why) : PageRecovery::Reload;
  if (next == PageRecovery::Reload) {
    // The same document from the app scheme: the same token script and
    // message handler, so the new page passes exactly the same checks.
    self->load_page();
    return;
  }
  self->page_gone_ = true;
  self->queued_events_.clear();
  if (next == PageRecovery::GiveUp) self->show_page_lost_message();
}

void GtkShell::show_page_lost_message() {
  GtkWindow* parent = main_window_ ? main_window_->gtk_window() : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", "Uygulama sayfası gösterilemiyor");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "Sayfayı çalıştıran işlem kısa sürede art arda kapandı. Vantorel'i kapatıp yeniden başlatın.");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Kapat", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), setup_.definition.title.c_str());
  // With the page gone the window has no control left: whatever answers the
  // message (its button, Escape, the window manager's close) ends the program
  // through its exit steps.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* answered, gint, gpointer data) {
                     gtk_widget_destroy(GTK_WIDGET(answered));
                     auto* shell = static_cast<GtkShell*>(data);
                     if (shell->setup_.page_lost_answered) {
                       shell->setup_.page_lost_answered();
                     } else {
                       shell->exit(0);
                     }
                   }),
                   this);
  gtk_widget_show(dialog);
}

AppWindow* GtkShell::window(std::string_view label) {
  if (main_window_ && main_window_->gtk_window() != nullptr && label == main_window_->label()) return main_window_.get();
  return nullptr;
}

core::Result<void> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string name(event);
  std::string json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!post_to_main_thread([this, name = std::move(name), json = std::move(json)] { deliver_event(name, json); })) {
    return core::fail(core::AppError::general("Olay gönderilemedi: kapanıyor"));
  }
  return {};
}

void GtkShell::deliver_event(const std::string& name, const std::string& payload_json) {
  if (page_gone_) return;  // no page will come to take them
  if (!page_ready_ || web_view_ == nullptr) {
    queued_events_.emplace_back(name, payload_json);
    return;
  }
  if (!top_frame_is_app_page()) return;
  send_event(name, payload_json);
}

void GtkShell::send_event(const std::string& name, const std::string& payload_json) {
  send_or_wait(outgoing_.event(name, payload_json));
}

void GtkShell::send_reply(std::shared_ptr<PendingReply> reply, std::string json) {
  send_or_wait(outgoing_.reply([reply = std::move(reply)](const std::string& value) { reply->answer(value); },
                               std::move(json)));
}

void GtkShell::send_or_wait(std::optional<BridgeCall> call) {
  if (call) {
    make_call(std::move(*call));
    return;
  }
  if (outgoing_source_ != 0 || outgoing_.empty()) return;
  outgoing_source_ = g_idle_add_full(
      kOutgoingPriority,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShell*>(data);
        if (self->send_next_outgoing()) return G_SOURCE_CONTINUE;
        self->outgoing_source_ = 0;
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

bool GtkShell::send_next_outgoing() {
  if (auto next = outgoing_.take()) make_call(std::move(*next));
  return !outgoing_.empty();
}

void GtkShell::make_call(BridgeCall call) {
  if (call.kind == BridgeCall::Kind::Reply) {
    call.answer(call.text);
    return;
  }
  if (web_view_ == nullptr || !top_frame_is_app_page()) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  const char* body = nullptr;
  // Payloads are handed over as data; they are never pasted into script text.
  switch (call.kind) {
    case BridgeCall::Kind::Piece:
      g_variant_dict_insert(&dict, "pieces", "u", call.pieces);
      g_variant_dict_insert(&dict, "text", "s", call.text.c_str());
      body = "window.__vantorel_piece(pieces, text)";
      break;
    case BridgeCall::Kind::Event:
      g_variant_dict_insert(&dict, "name", "s", call.name.c_str());
      g_variant_dict_insert(&dict, "payload", "s", call.text.c_str());
      body = "window.__vantorel_emit(name, payload)";
      break;
    case BridgeCall::Kind::EventFromPieces:
      g_variant_dict_insert(&dict, "name", "s", call.name.c_str());
      g_variant_dict_insert(&dict, "pieces", "u", call.pieces);
      g_variant_dict_insert(&dict, "count", "u", call.count);
      body = "window.__vantorel_emit_pieces(name, pieces, count)";
      break;
    case BridgeCall::Kind::Channel:
      g_variant_dict_insert(&dict, "channel", "u", call.channel);
      g_variant_dict_insert(&dict, "payload", "s", call.text.c_str());
      body = "window.__vantorel_channel(channel, payload)";
      break;
    case BridgeCall::Kind::Reply:
      break;
  }
  call_page_function(body, g_variant_dict_end(&dict));
}

void GtkShell::call_page_function(const char* body, GVariant* arguments) {
  webkit_web_view_call_async_javascript_function(web_view_, body, -1, arguments, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

void GtkShell::drop_outgoing() {
  if (outgoing_source_ != 0) g_source_remove(outgoing_source_);
  outgoing_source_ = 0;
  outgoing_.clear();
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  post_to_main_thread([] { gtk_main_quit(); });
}

bool GtkShell::top_frame_is_app_page() const {
  if (web_view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (uri == nullptr) return false;
  const std::string_view view(uri);
  const std::string prefix = std::string(kAppOrigin) + "/";
  return view.starts_with(prefix);
}

gboolean GtkShell::on_script_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (!jsc_value_is_string(value)) {
    JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), reply_text(false, "Geçersiz köprü iletisi").c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  self->handle_message(text, reply, jsc_value_get_context(value));
  g_free(text);
  return TRUE;
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {}

void GtkShell::handle_message(std::string_view text, WebKitScriptMessageReply* reply, JSCContext* context) {
  // Answered once, on the main thread, whichever thread produces the value.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply answer = [this, reply, context, answered](bool ok, nlohmann::ordered_json value) {
    if (answered->exchange(true)) return;
    std::string json = reply_text(ok, value);
    const bool queued = post_to_main_thread([this, reply, context, json = std::move(json)]() mutable {
      send_reply(std::make_shared<PendingReply>(reply, context), std::move(json));
    });
    if (!queued) {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };

  auto message = parse_message(text);
  // Only the app page in the top frame knows the token; anything else is refused.
  if (!message || !top_frame_is_app_page() || message->token != bridge_token_) {
    answer(false, "Köprü iletisi reddedildi");
    return;
  }
  if (message->kind == "invoke") {
    if (!setup_.invoke || !setup_.invoke(message->cmd, message->args, answer)) {
      answer(false, fmt::format("Command {} not found", message->cmd));
    }
  } else if (message->kind == "window" || message->kind == "shell" || message->kind == "process" ||
             message->kind == "dialog" || message->kind == "clipboard" || message->kind == "updater" ||
             message->kind == "resources") {
    // The shell's own operations are checked against the main window's capability set.
    if (!setup_.window_may_call || !setup_.window_may_call(setup_.definition.label, message->kind, message->op)) {
      answer(false, fmt::format("{}.{} not allowed", message->kind, message->op));
    } else if (message->kind == "window") {
      handle_window_op(message->op, message->args, answer);
    } else if (message->kind == "shell") {
      handle_shell_op(message->op, message->args, answer);
    } else if (message->kind == "dialog" && message->op == "message") {
      show_message_dialog(message->args, answer);
    } else if (message->kind == "clipboard" && message->op == "writeText") {
      write_clipboard_text(message->args, answer);
    } else if (!setup_.program_operation ||
               !setup_.program_operation(message->kind, message->op, message->args,
                                         report_to_channel(message->args), answer)) {
      answer(false, fmt::format("{}.{} bu sürümde yok", message->kind, message->op));
    }
  } else if (message->kind == "ready") {
    answer(true, nullptr);
    page_is_ready();
  } else if (message->kind == "painted") {
    page_reports_painted(std::move(answer));
  } else {
    answer(false, "Köprü iletisi reddedildi");
  }
}

void GtkShell::page_is_ready() {
  if (page_ready_) return;
  page_ready_ = true;
  while (!queued_events_.empty()) {
    auto [name, payload] = std::move(queued_events_.front());
    queued_events_.pop_front();
    deliver_event(name, payload);
  }
  if (setup_.page_ready) setup_.page_ready();
}

// The page says its list is painted once its animation frames have run, in
// its own process; the frame itself reaches the window later, and on a busy
// machine much later. The report is taken (answered, and the start-up work
// held for it let go) once the window has drawn the web view after it, so
// that none of that work competes with the frame on its way to the screen.
void GtkShell::page_reports_painted(Reply answer) {
  GtkWidget* window = main_window_ ? GTK_WIDGET(main_window_->gtk_window()) : nullptr;
  GdkFrameClock* clock =
      window != nullptr && gtk_widget_get_mapped(window) ? gtk_widget_get_frame_clock(window) : nullptr;
  // Taken already, or a window that draws nothing now (hidden): no frame to wait for.
  if (page_painted_ || clock == nullptr || web_view_ == nullptr) {
    answer(true, nullptr);
    page_is_painted();
    return;
  }
  painted_reports_.push_back(std::move(answer));
  if (painted_clock_ == nullptr) {
    painted_clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    page_drawn_since_report_ = false;
    g_signal_connect(painted_clock_, "after-paint", G_CALLBACK(&GtkShell::on_window_after_paint), this);
  }
  // The web view's pending frame, or the one it has, drawn in the window's next frame.
  gtk_widget_queue_draw(GTK_WIDGET(web_view_));
}

gboolean GtkShell::on_page_view_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (!self->painted_reports_.empty()) self->page_drawn_since_report_ = true;
  return FALSE;
}

void GtkShell::on_window_after_paint(GdkFrameClock*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->page_drawn_since_report_) self->finish_painted_report();
}

void GtkShell::finish_painted_report() {
  const bool waiting = !painted_reports_.empty();
  drop_painted_reports();
  if (waiting) page_is_painted();
}

void GtkShell::drop_painted_reports() {
  if (painted_clock_ != nullptr) {
    g_signal_handlers_disconnect_by_func(painted_clock_, reinterpret_cast<gpointer>(&GtkShell::on_window_after_paint),
                                         this);
    g_object_unref(painted_clock_);
    painted_clock_ = nullptr;
  }
  page_drawn_since_report_ = false;
  for (auto& answer : std::exchange(painted_reports_, {})) answer(true, nullptr);
}

void GtkShell::page_is_painted() {
  if (page_painted_) return;
  page_painted_ = true;
  if (setup_.page_painted) setup_.page_painted();
}

void GtkShell::handle_window_op(std::string_view op, std::string_view args_json, const Reply& reply) {
  GtkAppWindow* w = main_window_.get();
  if (w == nullptr || w->gtk_window() == nullptr) {
    reply(false, "Pencere bulunamadı");
    return;
  }
  auto done = [&reply](core::Result<void> r) {
    if (r) {
      reply(true, nullptr);
    } else {
      reply(false, r.error().display_text());
    }
  };
  if (op == "minimize") {
    done(w->minimize());
  } else if (op == "maximize") {
    done(w->maximize());
  } else if (op == "unmaximize") {
    done(w->unmaximize());
  } else if (op == "isMaximized") {
    auto m = w->is_maximized();
    if (m) {
      reply(true, *m);
    } else {
      reply(false, m.error().display_text());
    }
  } else if (op == "close") {
    done(w->close());
  } else if (op == "show") {
    done(w->show());
  } else if (op == "setFocus") {
    done(w->set_focus());
  } else if (op == "setFullscreen") {
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    const bool on = args.is_object() && args.value("fullscreen", false);
    done(w->set_fullscreen(on));
  } else if (op == "startDragging") {
    // The page asks once the pointer has moved a few pixels with the button
    // held; the move is anchored at the press, so the window catches up with
    // the pointer. A request after the button went up starts nothing.
    if (have_press_ && last_press_.button == GDK_BUTTON_PRIMARY) {
      gtk_window_begin_move_drag(w->gtk_window(), static_cast<gint>(last_press_.button),
                                 static_cast<gint>(last_press_.x_root), static_cast<gint>(last_press_.y_root),
                                 last_press_.time);
      have_press_ = false;  // the window manager holds the pointer until the move ends
    }
    reply(true, nullptr);
  } else {
    reply(false, fmt::format("Bilinmeyen pencere işlemi: {}", op));
  }
}

void GtkShell::handle_shell_op(std::string_view op, std::string_view args_json, const Reply& reply) {
  if (op == "open") {
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    const std::string url = args.is_object() && args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>() : "";
    // Only web links leave the program; nothing else is handed to the system opener.
    if (!is_web_url(url)) {
      reply(false, "Yalnızca http ve https bağlantıları açılabilir");
      return;
    }
    auto started = core::spawn_detached("xdg-open", {url});
    if (started) {
      reply(true, nullptr);
    } else {
      reply(false, started.error().display_text());
    }
    return;
  }
  reply(false, fmt::format("Bilinmeyen kabuk işlemi: {}", op));
}

namespace {

std::string string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void GtkShell::show_message_dialog(std::string_view args_json, const Reply& reply) {
  const auto args = nlohmann::json::parse(args_json, nullptr, false);
  const std::string text = string_arg(args, "message");
  std::string title = string_arg(args, "title");
  if (title.empty()) title = setup_.definition.title;
  const std::string kind = string_arg(args, "kind");
  GtkWindow* parent = main_window_ ? main_window_->gtk_window() : nullptr;
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_QUESTION;
  // Modal over the main window, but without a nested loop: the answer goes
  // out when the user has chosen. The text is shown as plain text.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_OK_CANCEL, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  auto* pending = new Reply(reply);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        (*static_cast<Reply*>(data))(true, response == GTK_RESPONSE_OK);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Reply*>(data); }, G_CONNECT_DEFAULT);
  // A dialog destroyed unanswered (its parent went away) answers Cancel; a second answer is ignored.
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<Reply*>(data))(true, false); }),
      new Reply(reply), [](gpointer data, GClosure*) { delete static_cast<Reply*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
}

void GtkShell::write_clipboard_text(std::string_view args_json, const Reply& reply) {
  const auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (!args.is_object() || !args.contains("text") || !args["text"].is_string()) {
    reply(false, "Panoya yazılacak metin yok");
    return;
  }
  const std::string text = args["text"].get<std::string>();
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) {
    reply(false, "Panoya erişilemedi");
    return;
  }
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Kept after the program exits where a clipboard manager takes it.
  gtk_clipboard_store(clipboard);
  reply(true, nullptr);
}

Report GtkShell::report_to_channel(std::string_view args_json) {
  const auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (!args.is_object() || !args.contains("channel") || !args["channel"].is_number_unsigned()) {
    return [](nlohmann::ordered_json) {};
  }
  const auto channel = args["channel"].get<std::uint32_t>();
  return [this, channel](nlohmann::ordered_json value) {
    std::string json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post_to_main_thread([this, channel, json = std::move(json)] { deliver_to_channel(channel, json); });
  };
}

void GtkShell::deliver_to_channel(std::uint32_t channel, const std::string& payload_json) {
  if (web_view_ == nullptr || !top_frame_is_app_page()) return;
  send_or_wait(outgoing_.channel(channel, payload_json));
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* self = static_cast<const GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view uri_view(uri != nullptr ? uri : "");
  std::string path = webkit_uri_scheme_request_get_path(request) != nullptr ? webkit_uri_scheme_request_get_path(request) : "/";
  const std::string prefix = std::string(kAppOrigin) + "/";
  std::optional<Asset> asset;
  if (uri_view.starts_with(prefix)) {
    if (path.empty() || path == "/") path = "/index.html";
    if (self->setup_.find_asset) asset = self->setup_.find_asset(path);
  }
  // Nothing is served without its content security policy.
  if (!asset || !self->setup_.content_security_policy) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string mime = asset->mime;
  GBytes* bytes = bytes_of(std::move(asset->body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", self->setup_.content_security_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const std::string_view uri(webkit_uri_request_get_uri(req));
  const bool in_app = uri.starts_with(std::string(kAppOrigin) + "/");
  const bool opens_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool clicked_out =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && !in_app;
  // Frame loads and the page's own navigation go on; the content policy rules them.
  if (!opens_window && !clicked_out) return FALSE;
  // Links out of the page open in the system browser, never inside the program.
  webkit_policy_decision_ignore(decision);
  if (is_web_url(uri)) (void)core::spawn_detached("xdg-open", {std::string(uri)});
  return TRUE;
}

CloseDecision GtkShell::window_event(const WindowEvent& event) {
  if (!setup_.window_event || !main_window_) return CloseDecision::Proceed;
  return setup_.window_event(*main_window_, event);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const auto decision = self->window_event({WindowEventKind::CloseRequested});
  return decision == CloseDecision::Prevent ? TRUE : FALSE;
}

gboolean GtkShell::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (event->width != self->last_width_ || event->height != self->last_height_) {
    self->last_width_ = event->width;
    self->last_height_ = event->height;
    WindowEvent resized{WindowEventKind::Resized};
    resized.width = static_cast<std::uint32_t>(std::max(0, event->width * scale));
    resized.height = static_cast<std::uint32_t>(std::max(0, event->height * scale));
    self->window_event(resized);
  }
  if (event->x != self->last_x_ || event->y != self->last_y_) {
    self->last_x_ = event->x;
    self->last_y_ = event->y;
    self->window_event({WindowEventKind::Moved});
  }
  return FALSE;
}

gboolean GtkShell::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
  const bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (self->main_window_) self->main_window_->set_iconified(iconified);
  WindowEvent resized{WindowEventKind::Resized};
  if (!iconified) {
    const int scale = gtk_widget_get_scale_factor(widget);
    resized.width = static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_width(widget) * scale));
    resized.height = static_cast<std::uint32_t>(std::max(0, gtk_widget_get_allocated_height(widget) * scale));
  }
  self->window_event(resized);
  return FALSE;
}

gboolean GtkShell::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  static_cast<GtkShell*>(data)->window_event({WindowEventKind::Focused});
  return FALSE;
}

void GtkShell::on_scale_changed(GObject* object, GParamSpec*, gpointer data) {
  WindowEvent event{WindowEventKind::ScaleFactorChanged};
  event.scale_factor = static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(object)));
  static_cast<GtkShell*>(data)->window_event(event);
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->window_event({WindowEventKind::Destroyed});
  self->drop_painted_reports();
  self->web_view_ = nullptr;
  // With the last window gone the event loop ends.
  gtk_main_quit();
}

gboolean GtkShell::on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<GtkShell*>(data)->have_press_ = false;
  return FALSE;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->last_press_ = *event;
  self->have_press_ = true;
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS || !self->main_window_) return FALSE;
  GtkWindow* window = self->main_window_->gtk_window();
  if (window == nullptr || gtk_window_is_maximized(window)) return FALSE;
  // The window has no frame of its own: its outer edges resize it.
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  const bool left = event->x < kResizeBorder;
  const bool right = event->x >= width - kResizeBorder;
  const bool top = event->y < kResizeBorder;
  const bool bottom = event->y >= height - kResizeBorder;
  if (!(left || right || top || bottom)) return FALSE;
  GdkWindowEdge edge = top ? (left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH)
                       : bottom ? (left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH)
                                : (left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST);
  gtk_window_begin_resize_drag(window, edge, static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

}  // namespace vantorel::platform::gtk
