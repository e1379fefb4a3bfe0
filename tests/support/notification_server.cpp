/*
 * Starts a dbus-daemon and runs a notification server against it, so that a test can read back the
 * Notify calls a client made. The bus constructor writes a configuration, spawns the daemon and
 * returns only after a probe connection succeeds, so its address works at once. The server
 * constructor starts a thread that connects, exports the object, asks for the name and reports the
 * outcome through a promise. After that, calls arrive on that thread's main loop and go into a
 * list, which the test copies under a mutex.
 */
#include "support/notification_server.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "core/process.hpp"

namespace vantorel::test {

namespace {

constexpr char kNotificationsName[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";

// GDBus checks incoming calls against these signatures before it passes them on, so answer() can
// unpack Notify's arguments without testing their types.
constexpr char kNotificationsInterfaceXml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// The message bus flag makes GDBus say Hello while connecting, so a non-null result means that the
// bus itself answered, not just that the socket accepted. The caller owns the reference.
GDBusConnection* connect_to_bus(const std::string& address, GError** error) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

// Frees the error as well as reading it, so the caller's pointer must not be used afterwards. Null
// gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

// ---- the bus ----------------------------------------------------------------------

PrivateBus::PrivateBus() {
  const std::filesystem::path config = dir_ / "bus.conf";
  const std::filesystem::path socket = dir_ / "bus";
  // Without the allow rules the daemon would refuse both RequestName and calls between clients.
  write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n"
                     "  <type>session</type>\n"
                     "  <listen>unix:path=" + socket.string() + "</listen>\n"
                     "  <auth>EXTERNAL</auth>\n"
                     "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n");
  gchar* program = g_find_program_in_path("dbus-daemon");
  if (program == nullptr) throw std::runtime_error("dbus-daemon is not installed");
  // With --nofork the spawned process stays the daemon, so pid_ is the one to signal and reap
  // later.
  auto started = core::spawn_group_leader(program, {"--config-file=" + config.string(), "--nofork", "--nopidfile"});
  g_free(program);
  if (!started) throw std::runtime_error("dbus-daemon did not start: " + started.error().display_text());
  pid_ = *started;
  address_ = "unix:path=" + socket.string();
  // Ready once a client gets through; a daemon that never gets there fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The spawn returns before the daemon listens, so early probes may fail; they repeat every 20 ms
  // for about 10 s.
  while (true) {
    GError* error = nullptr;
    if (GDBusConnection* probe = connect_to_bus(address_, &error)) {
      g_dbus_connection_close_sync(probe, nullptr, nullptr);
      g_object_unref(probe);
      return;
    }
    const std::string why = take_error(error);
    // The destructor does not run when a constructor throws, so this path has to stop and reap the
    // daemon itself.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("the private bus did not answer: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The check keeps -1 away from kill(), where it would address every process the user may signal.
// Waiting ends the daemon before dir_, which holds its socket, is destroyed.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// ---- the notification server --------------------------------------------------------

struct NotificationServer::State {
  // Filled before the thread starts and only read afterwards, so it needs no lock.
  std::vector<std::string> capabilities;
  // Guards calls, which the server thread appends to while the test reads.
  mutable std::mutex mutex;
  std::vector<NotifyCall> calls;
  std::uint32_t next_id = 1;

  // A context of its own keeps D-Bus events off the test program's default main context.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs on the server thread. Each branch ends in one return_value call, which consumes the
  // invocation.
  void answer(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string_view name(method);
    if (name == "Notify") {
      const gchar* app_name = nullptr;
      const gchar* app_icon = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      guint32 replaces_id = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The & formats borrow strings owned by parameters, while the @ formats return new
      // references that are released below.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces_id, &app_icon, &summary, &body,
                    &actions, &hints, &timeout);
      NotifyCall call{app_name, replaces_id, app_icon, summary, body, std::nullopt, 0};
      // The lookup gives null when the hint is absent or has another type, and the call is then
      // recorded without an image.
      if (GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"))) {
        NotifyImage seen;
        gboolean has_alpha = FALSE;
        GVariant* pixels = nullptr;
        // A gboolean is an int, so it is read into a local first: writing it straight into a bool
        // would overrun the field.
        g_variant_get(image, "(iiibii@ay)", &seen.width, &seen.height, &seen.rowstride, &has_alpha,
                      &seen.bits_per_sample, &seen.channels, &pixels);
        seen.has_alpha = has_alpha != FALSE;
        seen.bytes = g_variant_get_size(pixels);
        call.image = seen;
        g_variant_unref(pixels);
        g_variant_unref(image);
      }
      g_variant_unref(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(mutex);
        // A replacement uses up no id: Notify with 0, then 1, then 0 answers 1, 1 and 2, and
        // records three calls.
        call.id = replaces_id != 0 ? replaces_id : next_id++;
        calls.push_back(call);
      }
      // The reply follows the recording, so a client that has its id can count on the call being
      // in the list.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
    } else if (name == "GetCapabilities") {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const auto& capability : capabilities) g_variant_builder_add(&list, "s", capability.c_str());
      // Building the "as" value from the builder also ends and clears it.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "vantorel-test", "vantorel", "1.0", "1.2"));
    } else {
      // CloseNotification gets an empty reply and leaves no record; GDBus itself rejects methods
      // that the XML does not declare.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

NotificationServer::NotificationServer(const std::string& bus_address, std::vector<std::string> capabilities,
                                       bool take_over)
    : state_(std::make_shared<State>()) {
  state_->capabilities = std::move(capabilities);
  std::promise<std::string> ready;  // empty: serving
  // The thread borrows ready from the constructor's stack, so it must not touch it after
  // set_value.
  state_->thread = std::thread([state = state_.get(), bus_address, take_over, &ready] {
    // GDBus delivers calls to the context that is thread-default at registration, so this push has
    // to come first.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    GDBusConnection* connection = connect_to_bus(bus_address, &error);
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::string failure;
    if (connection == nullptr) {
      failure = "connect: " + take_error(error);
    } else {
      node = g_dbus_node_info_new_for_xml(kNotificationsInterfaceXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
              GDBusMethodInvocation* invocation, gpointer data) {
            static_cast<State*>(data)->answer(method, parameters, invocation);
          },
          nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(connection, kNotificationsPath, node->interfaces[0], &vtable,
                                                       state, nullptr, &error);
      if (registration == 0) failure = "register: " + take_error(error);
    }
    if (failure.empty()) {
      // 1: allow replacement, 2: replace the owner, 4: do not queue; the
      // answer 1 means the name is ours.
      const guint32 flags = take_over ? 7u : 5u;
      // The object is registered before the name is requested, so whoever sees the name owned also
      // finds the object.
      GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", kNotificationsName, flags),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                    &error);
      guint32 answer = 0;
      if (reply == nullptr) {
        failure = "RequestName: " + take_error(error);
      } else {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        // Without take_over, a name that another server holds gives answer 3, which ends up here
        // as a failure.
        if (answer != 1) failure = "RequestName answered " + std::to_string(answer);
      }
    }
    // Read before the move below, which leaves failure with an unspecified value.
    const bool serving = failure.empty();
    ready.set_value(std::move(failure));
    if (serving) g_main_loop_run(state->loop);
    // Also reached after a failed start, so each step checks how far the set-up got.
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(state->context);
  });
  const std::string failure = ready.get_future().get();
  // The thread must be joined before the throw, since destroying a joinable std::thread terminates
  // the program.
  if (!failure.empty()) {
    state_->thread.join();
    throw std::runtime_error("the notification server could not start: " + failure);
  }
}

NotificationServer::~NotificationServer() {
  // The quit goes through the loop itself, so it cannot come before the loop runs.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop, nullptr);
  // Attaching to the server's context makes the callback run on the server thread; the context
  // keeps its own reference to the source.
  g_source_attach(source, state_->context);
  g_source_unref(source);
  state_->thread.join();
}

std::vector<NotifyCall> NotificationServer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace vantorel::test
