#include "platform/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/file_io.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"

namespace vantorel::platform::gtk {

namespace {
constexpr char kShowMessage[] = "show\n";
// The primary's answer once it has taken a second start's message.
constexpr char kTakenAnswer[] = "ok\n";
// Its answer on its way out, to a second start whose message it has not
// taken, whether or not the bytes were read already.
constexpr char kLeavingAnswer[] = "bye\n";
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
  bool foreign_logged = false;  // a connection of another user is logged once
  ~Listener() {
    // Reads still in flight finish on the loop without reaching this listener.
    for (PendingRead* read : pending) {
      read->listener = nullptr;
      if (read->timer != 0) g_source_remove(read->timer);
      read->timer = 0;
      g_cancellable_cancel(read->cancellable);
      GSocket* socket = g_socket_connection_get_socket(read->connection);
      (void)g_socket_send_with_blocking(socket, kLeavingAnswer, sizeof kLeavingAnswer - 1, FALSE, nullptr, nullptr);
    }
    if (service != nullptr) {
      g_socket_service_stop(service);
      // The name is given up at once, not whenever the last reference goes.
      g_socket_listener_close(G_SOCKET_LISTENER(service));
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
  const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  // Silent until the limit (or the listener went away): dropped without an answer.
  const bool dropped = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error(&error);
  if (read->timer != 0) g_source_remove(read->timer);
  Listener* listener = read->listener;
  if (listener != nullptr) listener->pending.erase(read);
  if (got > 0 && listener != nullptr) {
    // The message is taken: the second start may end. A fresh connection's
    // buffer takes these few bytes at once; the loop never waits for them,
    // and a peer that has gone is no error here.
    GSocket* socket = g_socket_connection_get_socket(read->connection);
    (void)g_socket_send_with_blocking(socket, kTakenAnswer, sizeof kTakenAnswer - 1, FALSE, nullptr, nullptr);
  }
  g_io_stream_close(G_IO_STREAM(read->connection), nullptr, nullptr);
  g_object_unref(read->connection);
  g_object_unref(read->cancellable);
  delete read;
  if (!dropped && listener != nullptr && listener->on_second_start) listener->on_second_start();
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = core::log::kTargetLib;
constexpr int kBacklog = 16;
// Between two tries for the primary's name or place.
constexpr std::chrono::milliseconds kRetryPause{100};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The folder's canonical path; its absolute form when it cannot be resolved.
fs::path canonical_folder(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (!ec) return canonical;
  fs::path absolute = fs::absolute(dir, ec);
  return (ec ? dir : absolute).lexically_normal();
}

std::string name_for(const fs::path& canonical) {
  const std::string path = canonical.string();
  gchar* hash = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(path.data()),
                                            path.size());
  std::string name = fmt::format("vantorel-{}-{}", ::getuid(), hash);
  g_free(hash);
  return name;
}

// The abstract address of `name`: a NUL byte, then the name, counted exactly
// (an abstract name is not ended by a NUL).
socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  static_assert(sizeof addr.sun_path > 1 + 9 + 10 + 1 + 64, "the name always fits");
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A connection to whatever holds `name`, or minus the error number.
int connect_to(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_un addr;
  const socklen_t length = abstract_address(name, addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// The user id of the process at the other end of the Unix socket `fd`.
std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

std::string user_text(std::optional<uid_t> uid) {
  return uid ? fmt::format("kullanıcı kimliği {}", *uid) : std::string("kullanıcı kimliği okunamadı");
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// What a start could have of the data folder's lock and name.
struct Claim {
  int lock_fd = -1;                  // the folder, locked
  bool lock_held_elsewhere = false;  // then nothing else was tried
  std::string lock_problem;          // why the folder could not be locked otherwise
  int listen_fd = -1;                // the name, bound and listening
  int name_error = 0;                // why not
};

Claim claim_lock_and_name(const fs::path& folder, const std::string& name) {
  Claim claim;
  // The lock is the data folder itself, held through its descriptor: no file
  // in it is opened, so nothing removed or put in there undoes or diverts it.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    claim.lock_problem = errno_text(errno);
  } else if (::flock(dir, LOCK_EX | LOCK_NB) == 0) {
    claim.lock_fd = dir;
  } else {
    const int err = errno;
    ::close(dir);
    if (err == EWOULDBLOCK) {
      claim.lock_held_elsewhere = true;
      return claim;
    }
    claim.lock_problem = errno_text(err);
  }
  // The name. Bound and listening from here on: a second start that connects
  // before the event loop runs waits in the queue until the primary takes it.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    claim.name_error = errno;
    return claim;
  }
  sockaddr_un addr;
  const socklen_t length = abstract_address(name, addr);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), length) == 0 && ::listen(sock, kBacklog) == 0) {
    claim.listen_fd = sock;
  } else {
    claim.name_error = errno;
    ::close(sock);
  }
  return claim;
}

}  // namespace

std::string SingleInstance::socket_name(const fs::path& data_dir) { return name_for(canonical_folder(data_dir)); }

std::unique_ptr<SingleInstance> SingleInstance::acquire(const fs::path& data_dir, std::chrono::milliseconds read_limit,
                                                       std::chrono::milliseconds answer_limit,
                                                       std::chrono::milliseconds connect_limit,
                                                       std::chrono::milliseconds take_over_limit) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->read_limit_ = read_limit;
  self->answer_limit_ = answer_limit;
  self->connect_limit_ = connect_limit;
  self->take_over_limit_ = take_over_limit;
  self->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  self->data_dir_ = data_dir;
  (void)core::create_private_dir(data_dir);
  const fs::path folder = canonical_folder(data_dir);
  self->name_ = name_for(folder);

  const Claim claim = claim_lock_and_name(folder, self->name_);
  if (claim.lock_held_elsewhere) {
    self->role_ = Role::Secondary;
    return self;
  }
  self->lock_fd_ = claim.lock_fd;
  const bool locked = self->lock_fd_ >= 0;
  const std::string& lock_problem = claim.lock_problem;
  if (claim.listen_fd >= 0) {
    self->listen_fd_ = claim.listen_fd;
    self->role_ = Role::Primary;
    if (!locked) {
      core::log::warn(kLogTarget, "Veri klasörü kilitlenemedi ({}: {}). Tek örnek yalnızca soket adıyla korunuyor.",
                      folder.string(), lock_problem);
    }
    return self;
  }
  const int err = claim.name_error;

  std::string why;
  if (err == EADDRINUSE) {
    // Held by another process. One of this user's is a running instance on
    // this folder's path (the folder it locked was removed and made again).
    const int peer = connect_to(self->name_);
    std::optional<uid_t> uid;
    if (peer >= 0) {
      uid = peer_uid(peer);
      if (uid && *uid == ::getuid()) {
        self->peer_fd_ = peer;
        self->role_ = Role::Secondary;
        if (locked) {
          ::close(std::exchange(self->lock_fd_, -1));
          core::log::warn(kLogTarget,
                          "Veri klasörü ({}) kilitli değildi, ama aynı klasör için çalışan bir Vantorel var "
                          "(klasör o çalışırken silinip yeniden oluşturulmuş olabilir).",
                          folder.string());
        }
        return self;
      }
      ::close(peer);
    }
    why = peer >= 0 ? fmt::format("soketin adını başka bir kullanıcının programı tutuyor ({})", user_text(uid))
                    : fmt::format("soketin adı başka bir programda ve ona bağlanılamadı: {}", errno_text(-peer));
  } else {
    why = fmt::format("soket açılamadı: {}", errno_text(err));
  }
  if (locked) {
    self->role_ = Role::Primary;
    core::log::error(kLogTarget, "Tek örnek soketi kurulamadı ({}): {}. Vantorel'in ikinci bir başlatılışı bu "
                                 "pencereyi öne getiremeyecek.",
                     self->name_, why);
    return self;
  }
  core::log::error(kLogTarget, "Tek örnek koruması kurulamadı (veri klasörü {}: {}; {}). Koruma olmadan çalışılıyor.",
                   folder.string(), lock_problem, why);
  return self;  // Unavailable
}

SingleInstance::~SingleInstance() {
  // The name first: once the lock is free, a new start must find the name free too.
  listener_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (peer_fd_ >= 0) ::close(peer_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void SingleInstance::stop_waiting() {
  const std::uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
}

bool SingleInstance::pause(std::chrono::milliseconds pause) const {
  pollfd stop{stop_fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&stop, 1, static_cast<int>(pause.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready <= 0;
  }
}

void SingleInstance::listen(std::function<void()> on_second_start) {
  if (role_ != Role::Primary || listen_fd_ < 0) return;
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(listen_fd_, &error);
  if (socket == nullptr) {
    // Kept bound: a second start still learns that it was not answered.
    core::log::error(kLogTarget, "Tek örnek soketi dinlenemedi: {}", error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return;
  }
  listen_fd_ = -1;  // the socket owns it now
  listener_ = std::make_unique<Listener>();
  listener_->on_second_start = std::move(on_second_start);
  listener_->read_limit = read_limit_;
  listener_->service = g_socket_service_new();
  const bool ok = g_socket_listener_add_socket(G_SOCKET_LISTENER(listener_->service), socket, nullptr, &error);
  g_object_unref(socket);
  if (!ok) {
    core::log::error(kLogTarget, "Tek örnek soketi dinlenemedi: {}", error != nullptr ? error->message : "?");
    g_clear_error(&error);
    listener_.reset();
    return;
  }
  g_signal_connect(listener_->service, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*, gpointer data) -> gboolean {
                     auto* listener = static_cast<Listener*>(data);
                     // An abstract name has no file permissions: only this user's
                     // programs are heard; what they send is not interpreted beyond its arrival.
                     const auto uid = peer_uid(g_socket_get_fd(g_socket_connection_get_socket(connection)));
                     if (!uid || *uid != ::getuid()) {
                       if (!listener->foreign_logged) {
                         listener->foreign_logged = true;
                         core::log::warn(kLogTarget,
                                         "Tek örnek soketine başka bir kullanıcının programı bağlandı ({}); "
                                         "yok sayıldı.",
                                         user_text(uid));
                       }
                       g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
                       return TRUE;
                     }
                     PendingRead::start(listener, connection);
                     return TRUE;
                   }),
                   listener_.get());
  g_socket_service_start(listener_->service);
}

bool SingleInstance::take_place_of_primary() {
  // Both as a first start would have them; the name still held means that
  // the primary has not gone yet.
  (void)core::create_private_dir(data_dir_);
  const Claim claim = claim_lock_and_name(canonical_folder(data_dir_), name_);
  if (claim.listen_fd < 0 || claim.lock_held_elsewhere) {
    if (claim.lock_fd >= 0) ::close(claim.lock_fd);
    return false;
  }
  if (claim.lock_fd < 0) {
    core::log::warn(kLogTarget, "Veri klasörü kilitlenemedi ({}: {}). Tek örnek yalnızca soket adıyla korunuyor.",
                    data_dir_.string(), claim.lock_problem);
  }
  lock_fd_ = claim.lock_fd;
  listen_fd_ = claim.listen_fd;
  role_ = Role::Primary;
  return true;
}

namespace {
core::AppError stopped() { return core::AppError::general("bekleme durduruldu"); }
}  // namespace

core::Result<SingleInstance::Delivery> SingleInstance::tell(int fd) {
  const FdCloser closer(fd);
  if (const auto uid = peer_uid(fd); !uid || *uid != ::getuid()) {
    return core::fail(core::AppError::general(
        fmt::format("soketin adını başka bir kullanıcının programı tutuyor ({}); ona bir şey gönderilmedi",
                    user_text(uid))));
  }
  if (::send(fd, kShowMessage, sizeof kShowMessage - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kShowMessage - 1)) {
    if (errno == EPIPE || errno == ECONNRESET) return Delivery::LeftUnread;
    return core::fail(core::AppError::general(fmt::format("çalışan örneğe ileti gönderilemedi: {}", errno_text(errno))));
  }
  // Until the primary answers (that it took the message, or that it is on its
  // way out), or lets the connection go. Whether a primary that does not
  // answer (one of an earlier version) read the message first the end of the
  // connection tells: closed with the message read, it is an orderly end (the
  // read sees no more bytes); closed with the message unread, or never taken
  // from the listening queue, the system resets the connection.
  const auto deadline = std::chrono::steady_clock::now() + answer_limit_;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = left.count() > 0 ? ::poll(wait, 2, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return core::fail(core::AppError::general(fmt::format(
          "çalışan örnek {:g} saniye içinde yanıt vermedi", static_cast<double>(answer_limit_.count()) / 1000.0)));
    }
    if (ready < 0) {
      return core::fail(
          core::AppError::general(fmt::format("çalışan örneğin yanıtı beklenemedi: {}", errno_text(errno))));
    }
    if (wait[1].revents != 0) return core::fail(stopped());
    char buf[16];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::string_view taken(kTakenAnswer, sizeof kTakenAnswer - 2);  // "ok" without its line end
      return std::string_view(buf, static_cast<std::size_t>(n)).starts_with(taken) ? Delivery::Answered
                                                                                  : Delivery::LeftUnread;
    }
    if (n == 0) return Delivery::ReadWithoutAnswer;
    if (errno == ECONNRESET) return Delivery::LeftUnread;
    if (errno != EINTR && errno != EAGAIN) {
      return core::fail(
          core::AppError::general(fmt::format("çalışan örneğin yanıtı okunamadı: {}", errno_text(errno))));
    }
  }
}

core::Result<void> SingleInstance::notify_primary() {
  using Clock = std::chrono::steady_clock;
  if (role_ != Role::Secondary) return core::fail(core::AppError::general("çalışan başka bir örnek yok"));
  int fd = std::exchange(peer_fd_, -1);
  // First the primary may be between taking the lock and holding the name:
  // tried for a short while. Once a primary has let the message go unread,
  // its place is waited for, as long as a primary's answer (it has to end
  // first); a primary met at its name meanwhile (a start that took the place
  // first) is told as the first one was. One that has just ended leaves both
  // free: its place is taken.
  auto deadline = Clock::now() + connect_limit_;
  int gone = 0;  // primaries that let the message go unread
  for (;;) {
    if (fd < 0) fd = connect_to(name_);
    if (fd < 0) {
      if (take_place_of_primary()) return {};
      if (Clock::now() >= deadline) {
        if (gone == 0) {
          return core::fail(
              core::AppError::general(fmt::format("çalışan örneğin soketine bağlanılamadı: {}", errno_text(-fd))));
        }
        return core::fail(core::AppError::general(
            fmt::format("çalışan örnek iletiyi almadan bağlantıyı kapattı ve {:g} saniye içinde kapanmadı",
                        static_cast<double>(answer_limit_.count()) / 1000.0)));
      }
      if (!pause(kRetryPause)) return core::fail(stopped());
      continue;
    }
    auto delivery = tell(std::exchange(fd, -1));
    if (!delivery) return core::fail(std::move(delivery.error()));
    if (*delivery == Delivery::Answered) return {};
    if (*delivery == Delivery::ReadWithoutAnswer) {
      // Taken by a primary of an earlier version, which raised its window
      // and holds its place; or read by one that died before it answered,
      // whose lock and name the system lets go a moment after the connection
      // (not always before this start sees the connection end). Its place is
      // tried for a short while; held all that while, the message was taken.
      const auto until = Clock::now() + take_over_limit_;
      while (!take_place_of_primary()) {
        if (Clock::now() >= until) return {};
        if (!pause(kRetryPause)) return core::fail(stopped());
      }
      return {};
    }
    // The primary is on its way out (its event loop has ended) or has died:
    // its lock goes with it. The message goes again only to a primary found
    // at the name later.
    if (++gone >= kMostPrimariesGone) {
      return core::fail(core::AppError::general(
          fmt::format("{} kez çalışan örnek iletiyi almadan bağlantıyı kapattı", kMostPrimariesGone)));
    }
    deadline = Clock::now() + answer_limit_;
  }
}

}  // namespace vantorel::platform::gtk
