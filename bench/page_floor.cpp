// The floor of the page start-up bench: the least a WebKitGTK 4.1 program
// needs to show Vantorel's page. A window like the program's (1340 x 820,
// frameless, centred, an RGBA visual, X11 only) holding a transparent web view
// that loads the built page from the same custom scheme, with a stub bridge: the
// script message handler of the same name answers the commands the page sends
// at start from memory (the channel cards and the configuration the bench gave
// it, empty answers for the rest). Nothing else: no services, no polling, no
// website data of its own beyond WebKit's defaults. WebKit reads its WEBKIT_*
// variables from the environment it is started with, as in the program.
//
// Usage: page_floor <page folder (ui/dist)> <cards.json> <config.json> [<scene.json>]
//
// A scene (make bench-watch, make bench-page) takes the page further the way
// the program would, with no video surface: more commands answered from
// memory ("answers": command -> value), commands answered only after a while
// ("answer_after_ms": command -> milliseconds, as the program answers them
// once its fetch is done; the page shows its loading indicators meanwhile),
// events sent after a command was answered ("emit_after": command ->
// [[event, payload], ...]), a script run in the page once it is ready
// ("script"), which reports the states it reaches by posting
// {kind: "bench", cmd: <state>} (printed as "state: <state>"), and chat
// messages sent at a fixed rate from a given state on ("chat"). Events go to
// the page as the program sends them: its entry point called with the
// payload as data. A scene may also give the window's size ("size": [width,
// height]) and an event sent again and again from a given state on
// ("repeat": {"from_state", "every_ms", "event", "payload", "grow": [fields
// that move on by the seconds passed]}), as the program's players send their
// records twice a second. Stopped with SIGTERM, it prints its web view's draws a
// second since the last state (on stderr); VANTOREL_FLOOR_GRAB=<png> keeps
// what the page shows 8 s into the chat.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace page_floor {

namespace fs = std::filesystem;

constexpr char kScheme[] = "vantorel";
constexpr char kOrigin[] = "vantorel://app";
constexpr char kToken[] = "page-floor";

struct Floor {
  fs::path page;
  std::string cards = "[]";
  std::string config = "{}";
  std::set<std::string> unknown;  // commands answered with null, each named once
  nlohmann::json scene = nlohmann::json::object();
  WebKitWebView* view = nullptr;
  int chat_sent = 0;
  long draws = 0;             // the web view's draws (one for each frame of the web process)
  long draws_at_state = 0;    // at the last state the scene reached
  gint64 state_at = 0;        // when it was reached (monotonic, us)
  std::string state;
};

// Sends one event to the page as the program does: its entry point called
// with the payload as data.
void emit(Floor& floor, const std::string& name, const nlohmann::json& payload) {
  if (floor.view == nullptr) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", name.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload.dump().c_str());
  webkit_web_view_call_async_javascript_function(floor.view, "window.__vantorel_emit(name, payload)", -1,
                                                 g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The scene's events after `cmd` was answered, from the main loop.
void emit_after(Floor& floor, const std::string& cmd) {
  const auto& after = floor.scene.value("emit_after", nlohmann::json::object());
  if (!after.contains(cmd)) return;
  struct Later {
    Floor* floor;
    nlohmann::json events;
  };
  g_idle_add(
      +[](gpointer data) -> gboolean {
        std::unique_ptr<Later> later(static_cast<Later*>(data));
        for (const auto& event : later->events) emit(*later->floor, event.at(0).get<std::string>(), event.at(1));
        return G_SOURCE_REMOVE;
      },
      new Later{&floor, after.at(cmd)});
}

gboolean send_repeat(gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  const auto& repeat = floor->scene.at("repeat");
  nlohmann::json payload = repeat.at("payload");
  const double seconds = static_cast<double>(g_get_monotonic_time() - floor->state_at) / 1e6;
  for (const auto& field : repeat.value("grow", nlohmann::json::array())) {
    const std::string name = field.get<std::string>();
    if (payload.contains(name) && payload[name].is_number()) payload[name] = payload[name].get<double>() + seconds;
  }
  emit(*floor, repeat.at("event").get<std::string>(), payload);
  return G_SOURCE_CONTINUE;
}

gboolean send_chat(gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  const auto& chat = floor->scene.at("chat");
  nlohmann::json message = chat.at("message");
  const int n = ++floor->chat_sent;
  const std::string text = chat.at("text").get<std::string>() + std::to_string(n);
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%H:%M", std::localtime(&now));  // as the program's chat stamps its messages
  message["id"] = "w-" + std::to_string(n);
  message["message"] = text;
  message["raw_message"] = text;
  message["timestamp"] = stamp;
  emit(*floor, "chat-message", message);
  return G_SOURCE_CONTINUE;
}

// A state the scene's script reached.
void reached(Floor& floor, const std::string& state) {
  floor.state = state;
  floor.draws_at_state = floor.draws;
  floor.state_at = g_get_monotonic_time();
  std::printf("state: %s\n", state.c_str());
  std::fflush(stdout);
  const auto& repeat = floor.scene.value("repeat", nlohmann::json());
  if (repeat.is_object() && repeat.value("from_state", "") == state) {
    send_repeat(&floor);
    g_timeout_add(std::max(1u, repeat.value("every_ms", 500u)), &send_repeat, &floor);
  }
  const auto& chat = floor.scene.value("chat", nlohmann::json());
  if (chat.is_object() && chat.value("from_state", "") == state) {
    g_timeout_add(1000 / std::max(1, chat.value("per_second", 1)), &send_chat, &floor);
    // VANTOREL_FLOOR_GRAB=<png>: what the page shows 8 s into its chat.
    if (std::getenv("VANTOREL_FLOOR_GRAB") != nullptr) {
      g_timeout_add_seconds(8, +[](gpointer data) -> gboolean {
        webkit_web_view_get_snapshot(static_cast<Floor*>(data)->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                     +[](GObject* view, GAsyncResult* result, gpointer) {
                                       if (cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                                         cairo_surface_write_to_png(shot, std::getenv("VANTOREL_FLOOR_GRAB"));
                                         cairo_surface_destroy(shot);
                                       }
                                     }, nullptr);
        return G_SOURCE_REMOVE;
      }, &floor);
    }
  }
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* mime_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* floor = static_cast<const Floor*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) != nullptr ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty() || path == "/") path = "/index.html";
  // Only files inside the page folder.
  const fs::path file = (floor->page / path.substr(1)).lexically_normal();
  const std::string root = floor->page.lexically_normal().string();
  std::optional<std::string> body;
  if (path.find("..") == std::string::npos && file.string().starts_with(root)) body = read_text(file);
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, mime_of(file));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string string_field(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  g_object_unref(value);
  return out;
}

// The reply's JSON text for one message of the page.
std::string answer(Floor& floor, JSCValue* message) {
  const std::string kind = string_field(message, "kind");
  const std::string cmd = string_field(message, "cmd");
  const auto ok = [](const std::string& value) { return "{\"ok\":true,\"value\":" + value + "}"; };
  if (kind == "bench") {
    reached(floor, cmd);
    return ok("null");
  }
  if (kind == "ready" && floor.scene.contains("script") && floor.view != nullptr) {
    webkit_web_view_evaluate_javascript(floor.view, floor.scene.at("script").get<std::string>().c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  if (kind == "invoke") {
    const auto& answers = floor.scene.value("answers", nlohmann::json::object());
    if (answers.contains(cmd)) return ok(answers.at(cmd).dump());
    if (cmd == "get_channels") return ok(floor.cards);
    if (cmd == "refresh_channels") return ok("{\"cards\":" + floor.cards + ",\"failed\":0,\"total\":0}");
    if (cmd == "get_config") return ok(floor.config);
    if (cmd == "get_top_tr_channels" || cmd == "get_small_tr_channels") return ok("[]");
  }
  const std::string name = kind + (cmd.empty() ? "" : " " + cmd);
  if (kind != "ready" && floor.unknown.insert(name).second) std::fprintf(stderr, "page_floor: answered null to %s\n", name.c_str());
  return ok("null");
}

void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* result = jsc_value_new_from_json(context, text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

// How long the scene has the page wait for the answer to `cmd` (0: at once).
guint answer_delay_ms(const Floor& floor, const std::string& cmd) {
  const auto& after = floor.scene.value("answer_after_ms", nlohmann::json::object());
  if (!after.contains(cmd) || !after.at(cmd).is_number_unsigned()) return 0;
  return after.at(cmd).get<guint>();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  JSCContext* context = jsc_value_get_context(value);
  std::string text = "{\"ok\":false,\"error\":\"not a string\"}";
  guint delay_ms = 0;
  std::string invoked;  // the command asked, if the message is one
  if (jsc_value_is_string(value)) {
    char* json = jsc_value_to_string(value);
    JSCValue* message = jsc_value_new_from_json(context, json);
    g_free(json);
    if (message != nullptr && jsc_value_is_object(message)) {
      text = answer(*floor, message);
      if (string_field(message, "kind") == "invoke") {
        invoked = string_field(message, "cmd");
        delay_ms = answer_delay_ms(*floor, invoked);
      }
    }
    if (message != nullptr) g_object_unref(message);
  }
  if (delay_ms == 0) {
    reply_with(reply, context, text);
    if (!invoked.empty()) emit_after(*floor, invoked);
    return TRUE;
  }
  // The answer is ready now; the page gets it later, as after a fetch.
  struct Held {
    Floor* floor;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string text;
    std::string cmd;
  };
  g_timeout_add(delay_ms, +[](gpointer held_data) -> gboolean {
    std::unique_ptr<Held> held(static_cast<Held*>(held_data));
    reply_with(held->reply, held->context, held->text);
    emit_after(*held->floor, held->cmd);
    webkit_script_message_reply_unref(held->reply);
    g_object_unref(held->context);
    return G_SOURCE_REMOVE;
  }, new Held{floor, webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), std::move(text), invoked});
  return TRUE;
}

int run(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <page folder> <cards.json> <config.json> [<scene.json>]\n", argv[0]);
    return 2;
  }
  Floor floor;
  floor.page = fs::absolute(argv[1]);
  auto cards = read_text(argv[2]);
  auto config = read_text(argv[3]);
  if (!cards || !config || !fs::exists(floor.page / "index.html")) {
    std::fprintf(stderr, "page_floor: cannot read the page or the answers\n");
    return 2;
  }
  floor.cards = std::move(*cards);
  floor.config = std::move(*config);
  if (argc == 5) {
    auto scene = read_text(argv[4]);
    if (!scene) {
      std::fprintf(stderr, "page_floor: cannot read the scene\n");
      return 2;
    }
    floor.scene = nlohmann::json::parse(*scene, nullptr, false);
    if (!floor.scene.is_object()) {
      std::fprintf(stderr, "page_floor: the scene is not a JSON object\n");
      return 2;
    }
  }

  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "page_floor: no X display\n");
    return 1;
  }

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, &serve, &floor, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string token_script = std::string("window.__VANTOREL_IPC__ = Object.freeze({ token: \"") + kToken + "\" });";
  WebKitUserScript* script = webkit_user_script_new(token_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::vantorel", G_CALLBACK(&on_message), &floor);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vantorel", nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "page_floor");
  const auto& size = floor.scene.value("size", nlohmann::json::array({1340, 820}));
  gtk_window_set_default_size(GTK_WINDOW(window), size.at(0).get<int>(), size.at(1).get<int>());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  floor.view = view;
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                           ++static_cast<Floor*>(data)->draws;
                           return FALSE;
                         }),
                         &floor);
  // Stopped by the bench: the web view's draws since the last state, on stderr.
  g_unix_signal_add(SIGTERM, +[](gpointer data) -> gboolean {
    const auto* f = static_cast<Floor*>(data);
    if (!f->state.empty()) {
      const double seconds = static_cast<double>(g_get_monotonic_time() - f->state_at) / 1e6;
      std::fprintf(stderr, "page_floor: %s: %.1f web view draws/s (over %.0f s)\n", f->state.c_str(),
                   static_cast<double>(f->draws - f->draws_at_state) / seconds, seconds);
    }
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, &floor);

  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}

}  // namespace page_floor

int main(int argc, char** argv) { return page_floor::run(argc, argv); }
