#include "platform/gtk/notifier.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/unicode.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr std::string_view kNotifierLogTarget = core::log::kTargetLib;
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// How long one call may take: a notification server answers at once, or is
// started by the bus on demand within this.
constexpr int kCallTimeoutMs = 5000;

struct Request {
  std::string tag;
  std::string title;
  std::string body;
};

// The PNG as the "image-data" hint's value (iiibiiay), floating reference
// sunk; nullptr when it cannot be decoded.
GVariant* image_data(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GVariant* image = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) != FALSE;
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
      const gsize length = gdk_pixbuf_get_byte_length(pixbuf);
      image = g_variant_ref_sink(g_variant_new(
          "(iiibii@ay)", gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
          gdk_pixbuf_get_rowstride(pixbuf), gdk_pixbuf_get_has_alpha(pixbuf), gdk_pixbuf_get_bits_per_sample(pixbuf),
          gdk_pixbuf_get_n_channels(pixbuf), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels, length, 1)));
    }
  }
  g_object_unref(loader);
  return image;
}

}  // namespace

struct Notifier::Impl {
  std::string app_name;
  GVariant* image = nullptr;
  GCancellable* cancellable = g_cancellable_new();

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Request> queue;
  bool busy = false;
  bool stopping = false;
  std::thread worker;

  // Only the worker touches these. The capabilities and the ids belong to
  // one server: the connection that owned the service's name when they were
  // learnt (`owner`, its unique bus name). When another one owns the name,
  // they are forgotten.
  GDBusConnection* connection = nullptr;
  std::string owner;
  std::optional<bool> body_markup;       // whether the server reads the body as markup, once asked
  std::map<std::string, guint32> shown;  // tag -> id of the notification it showed last
  bool warned = false;

  ~Impl() {
    if (connection != nullptr) g_object_unref(connection);
    if (image != nullptr) g_variant_unref(image);
    g_object_unref(cancellable);
  }

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (stopping) break;
      Request request = std::move(queue.front());
      queue.pop_front();
      busy = true;
      lock.unlock();
      send(request);
      lock.lock();
      busy = false;
      if (queue.empty()) idle.notify_all();
    }
    queue.clear();
    idle.notify_all();
  }

  // The first failure after a success (or after the start) is logged; the
  // ones that follow it are not.
  void report(GError* error, std::string_view what) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled && !warned) {
      warned = true;
      core::log::warn(kNotifierLogTarget, "Masaüstü bildirimi gösterilemedi ({}): {}", what,
                      error != nullptr ? error->message : "");
    }
    g_clear_error(&error);
  }

  bool connect(GError** error) {
    if (connection != nullptr && g_dbus_connection_is_closed(connection)) {
      g_clear_object(&connection);
    }
    if (connection != nullptr) return true;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, error);
    if (address == nullptr) return false;
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, error);
    g_free(address);
    if (connection == nullptr) return false;
    // The notifications of an earlier bus are not this one's to replace.
    forget_server();
    return true;
  }

  void forget_server() {
    owner.clear();
    shown.clear();
    body_markup.reset();
  }

  // The unique name of the connection that owns the notification service,
  // started by the bus first when nothing owns it yet. Empty on failure.
  std::string name_owner(GError** error) {
    const auto ask = [this](GError** failure) -> std::string {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
          g_variant_new("(s)", kService), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable,
          failure);
      if (reply == nullptr) return {};
      const gchar* name = nullptr;
      g_variant_get(reply, "(&s)", &name);
      std::string unique = name;
      g_variant_unref(reply);
      return unique;
    };
    GError* unowned = nullptr;
    if (std::string unique = ask(&unowned); !unique.empty()) return unique;
    if (g_error_matches(unowned, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_propagate_error(error, unowned);
      return {};
    }
    g_clear_error(&unowned);
    GVariant* started = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", kService, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        cancellable, error);
    if (started == nullptr) return {};
    g_variant_unref(started);
    return ask(error);
  }

  // Asks the server once whether it reads bodies as markup.
  void ask_capabilities() {
    if (body_markup) return;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, owner.c_str(), kPath, kInterface, "GetCapabilities", nullptr,
                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, nullptr);
    if (reply == nullptr) return;  // the Notify call that follows tells why
    GVariant* list = g_variant_get_child_value(reply, 0);
    bool markup = false;
    gsize count = 0;
    const gchar** names = g_variant_get_strv(list, &count);
    for (gsize i = 0; i < count; ++i) {
      if (std::string_view(names[i]) == "body-markup") markup = true;
    }
    g_free(names);
    g_variant_unref(list);
    g_variant_unref(reply);
    body_markup = markup;
  }

  void send(const Request& request) {
    GError* error = nullptr;
    if (!connect(&error)) {
      report(error, "oturum veri yolu yok");
      return;
    }
    // Calls go to the owner itself, so that what it says (its capabilities,
    // the ids it gives) is never taken for another server's.
    const std::string current = name_owner(&error);
    if (current.empty()) {
      report(error, "bildirim sunucusu yok");
      return;
    }
    if (current != owner) {
      forget_server();
      owner = current;
    }
    ask_capabilities();
    std::string body = core::unicode::to_valid_utf8(request.body);
    if (body_markup.value_or(false)) {
      // Shown as the text it is, not as markup.
      gchar* escaped = g_markup_escape_text(body.c_str(), -1);
      body = escaped;
      g_free(escaped);
    }
    const std::string title = core::unicode::to_valid_utf8(request.title);
    const auto found = shown.find(request.tag);
    const guint32 replaces = found != shown.end() ? found->second : 0;

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (image != nullptr) g_variant_builder_add(&hints, "{sv}", "image-data", image);
    const gchar* const no_actions[] = {nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection, owner.c_str(), kPath, kInterface, "Notify",
        g_variant_new("(susss^asa{sv}i)", app_name.c_str(), replaces, "", title.c_str(), body.c_str(), no_actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, &error);
    if (reply == nullptr) {
      report(error, "bildirim sunucusu yanıt vermedi");
      return;
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    shown[request.tag] = id;
    warned = false;
  }
};

Notifier::Notifier(NotificationSetup setup) : impl_(std::make_unique<Impl>()) {
  impl_->app_name = core::unicode::to_valid_utf8(setup.app_name);
  impl_->image = image_data(setup.icon_png);
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

Notifier::~Notifier() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  g_cancellable_cancel(impl_->cancellable);
  impl_->wake.notify_all();
  impl_->worker.join();
}

void Notifier::show(std::string_view tag, std::string_view title, std::string_view body) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->queue.push_back(Request{std::string(tag), std::string(title), std::string(body)});
  }
  impl_->wake.notify_one();
}

void Notifier::wait_idle() {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [this] { return impl_->stopping || (impl_->queue.empty() && !impl_->busy); });
}

}  // namespace vantorel::platform::gtk
