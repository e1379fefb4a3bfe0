#include "platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"

namespace vantorel::platform::gtk {

namespace {
constexpr char kLockName[] = "vantorel.lock";
constexpr char kSocketName[] = "vantorel.sock";
constexpr char kShowMessage[] = "show\n";
}  // namespace

// One connection of a second start, read asynchronously until it sends
// something, hangs up, or the read limit cancels it.
struct SingleInstance::PendingRead {
  Listener* listener = nullptr;  // null once the listener is gone
  GSocketConnection* connection = nullptr;
  GCancellable* cancellable = nullptr;
  guint timer = 0;
  char buf[16];

  static void start(Listener* listener, GSocketConnection* connection);
  static gboolean on_limit(gpointer data);
  static void on_read(GObject* source, GAsyncResult* result, gpointer data);
};

struct SingleInstance::Listener {
  GSocketService* service = nullptr;
  std::function<void()> on_second_start;
  std::chrono::milliseconds read_limit = kDefaultReadLimit;
  std::set<PendingRead*> pending;
  ~Listener() {
    // Reads still in flight finish on the loop without reaching this listener.
    for (PendingRead* read : pending) {
      read->listener = nullptr;
      if (read->timer != 0) g_source_remove(read->timer);
      read->timer = 0;
      g_cancellable_cancel(read->cancellable);
    }
    if (service != nullptr) {
      g_socket_service_stop(service);
      g_object_unref(service);
    }
  }
};

void SingleInstance::PendingRead::start(Listener* listener, GSocketConnection* connection) {
  auto* read = new PendingRead();
  read->listener = listener;
  read->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  read->cancellable = g_cancellable_new();
  listener->pending.insert(read);
  read->timer = g_timeout_add(static_cast<guint>(listener->read_limit.count()), &PendingRead::on_limit, read);
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  g_input_stream_read_async(in, read->buf, sizeof read->buf, G_PRIORITY_DEFAULT, read->cancellable,
                            &PendingRead::on_read, read);
}

gboolean SingleInstance::PendingRead::on_limit(gpointer data) {
  auto* read = static_cast<PendingRead*>(data);
  read->timer = 0;
  g_cancellable_cancel(read->cancellable);  // on_read follows with "cancelled"
  return G_SOURCE_REMOVE;
}

void SingleInstance::PendingRead::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<PendingRead*>(data);
  GError* error = nullptr;
  (void)g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  // Silent until the limit (or the listener went away): dropped without an answer.
  const bool dropped = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  if (read->timer != 0) g_source_remove(read->timer);
  Listener* listener = read->listener;
  if (listener != nullptr) listener->pending.erase(read);
  g_io_stream_close(G_IO_STREAM(read->connection), nullptr, nullptr);
  g_object_unref(read->connection);
  g_object_unref(read->cancellable);
  delete read;
  if (!dropped && listener != nullptr && listener->on_second_start) listener->on_second_start();
}

namespace {

constexpr std::string_view kLogTarget = core::log::kTargetLib;

// What stands at `path` when it is not a regular file, named for the log.
std::optional<std::string> not_a_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  const char* kind = S_ISDIR(st.st_mode)    ? "bir klasör"
                     : S_ISFIFO(st.st_mode) ? "bir FIFO"
                     : S_ISLNK(st.st_mode)  ? "bir sembolik bağlantı"
                     : S_ISSOCK(st.st_mode) ? "bir soket"
                                            : "bir aygıt dosyası";
  return fmt::format("orada dosya değil, {} var", kind);
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& data_dir,
                                                       std::chrono::milliseconds read_limit) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->read_limit_ = read_limit;
  (void)core::create_private_dir(data_dir);
  // Both lie in the data folder, whatever the environment: every start on one
  // data folder meets the same lock, and a second start finds the socket.
  self->socket_path_ = data_dir / kSocketName;
  const auto lock_path = data_dir / kLockName;
  const auto lock = core::open_regular_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (lock) {
    self->lock_fd_ = *lock;
  } else {
    // Something other than a file of its own stands at the lock's name, or the
    // folder is read-only: the data folder itself is locked, as every start
    // on it then does too.
    const std::string why = not_a_file(lock_path).value_or(lock.error().message());
    self->lock_fd_ = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (self->lock_fd_ < 0) {
      core::log::error(kLogTarget, "Tek örnek kilidi açılamadı ({}: {}; {}: {}). Koruma olmadan çalışılıyor.",
                       lock_path.string(), why, data_dir.string(),
                       std::error_code(errno, std::generic_category()).message());
      return self;  // Unavailable
    }
    core::log::warn(kLogTarget, "Tek örnek kilidi açılamadı ({}): {}. Veri klasörü kilitleniyor: {}",
                    lock_path.string(), why, data_dir.string());
  }
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    self->role_ = Role::Primary;
    ::unlink(self->socket_path_.c_str());  // a stale socket of a crashed run
  } else {
    self->role_ = Role::Secondary;
  }
  return self;
}

SingleInstance::~SingleInstance() {
  listener_.reset();
  if (role_ == Role::Primary) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::listen(std::function<void()> on_second_start) {
  if (role_ != Role::Primary) return;
  listener_ = std::make_unique<Listener>();
  listener_->on_second_start = std::move(on_second_start);
  listener_->read_limit = read_limit_;
  listener_->service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path_.c_str());
  GError* error = nullptr;
  const bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(listener_->service), address, G_SOCKET_TYPE_STREAM,
                                                G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!ok) {
    g_clear_error(&error);
    listener_.reset();
    return;
  }
  ::chmod(socket_path_.c_str(), 0600);
  g_signal_connect(listener_->service, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*, gpointer data) -> gboolean {
                     // Only the same user can reach the socket (0600 in a private folder);
                     // what the second start sends is not interpreted beyond its arrival.
                     PendingRead::start(static_cast<Listener*>(data), connection);
                     return TRUE;
                   }),
                   listener_.get());
  g_socket_service_start(listener_->service);
}

bool SingleInstance::notify_primary() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_path_.string();
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = false;
  // The primary may still be starting: try for a short while.
  for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ok = ::write(fd, kShowMessage, sizeof kShowMessage - 1) > 0;
    } else {
      ::usleep(100'000);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace vantorel::platform::gtk
