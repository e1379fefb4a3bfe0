#include "platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vantorel::platform::gtk {

namespace {
constexpr char kLockName[] = "vantorel.lock";
constexpr char kSocketName[] = "vantorel.sock";
constexpr char kShowMessage[] = "show\n";
}  // namespace

struct SingleInstance::Listener {
  GSocketService* service = nullptr;
  std::function<void()> on_second_start;
  ~Listener() {
    if (service != nullptr) {
      g_socket_service_stop(service);
      g_object_unref(service);
    }
  }
};

std::filesystem::path SingleInstance::default_dir(const std::filesystem::path& fallback) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return runtime;
  }
  return fallback;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& dir) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  self->socket_path_ = dir / kSocketName;
  const auto lock_path = dir / kLockName;
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) return self;  // Unavailable: run without the guard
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
                     // what the second start sends is ignored beyond its arrival.
                     GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
                     char buf[16];
                     g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
                     auto* listener = static_cast<Listener*>(data);
                     if (listener->on_second_start) listener->on_second_start();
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
