#pragma once

// What the clients of a display bench send to the X server, counted on the
// way: a relay that listens as an X display of its own (":N", holding the
// lock file an X server takes for that number, so that no server started
// meanwhile takes it) and passes every connection on to the real server,
// with the file descriptors that travel beside the bytes (SCM_RIGHTS) in
// both directions. Each connection's request stream is counted on the way
// (x_request_counter.hpp: its bytes, the image bytes of its MIT-SHM PutImage
// requests, and the bytes the server copies out of its shared-memory
// pixmaps), the major opcodes of MIT-SHM and RENDER asked of the server
// (XQueryExtension).
// Xlib and xcb on Linux try a display's abstract socket
// ("@/tmp/.X11-unix/X<n>") before its file: the relay holds both, so that a
// number whose abstract name another server holds (an Xvfb started with
// -displayfd takes no lock file for the relay to see) is never taken, and
// the clients reach the relay whichever they try.
// The client's connection set-up goes on with the real display's cookie
// (read from XAUTHORITY through libXau, kept in memory), so a client needs no
// entry for the relay's display. Each connection is put down to the process
// that made it (SO_PEERCRED) and that process's ancestors, so the counts of
// one process tree ("own", see set_own_pid) are read apart from the rest.
// Totals are sampled every 10 ms on the steady clock, so that a window timed
// by another process (its steady clock is the same CLOCK_MONOTONIC) can be
// read back afterwards with `at`.

#include "x_request_counter.hpp"

#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::bench {

class XCountingRelay {
 public:
  XCountingRelay() = default;
  ~XCountingRelay() { stop(); }
  XCountingRelay(const XCountingRelay&) = delete;
  XCountingRelay& operator=(const XCountingRelay&) = delete;

  // Starts relaying to `real_display` (":M"); false, with `why`, when it cannot.
  bool start(const std::string& real_display, std::string& why) {
    const auto colon = real_display.find(':');
    if (colon == std::string::npos || colon != 0) {
      why = "only a local display (\":N\") can be relayed, not \"" + real_display + "\"";
      return false;
    }
    std::string number = real_display.substr(1);
    if (const auto dot = number.find('.'); dot != std::string::npos) number.resize(dot);
    real_socket_ = "/tmp/.X11-unix/X" + number;
    if (Display* probe = XOpenDisplay(real_display.c_str())) {
      int event = 0;
      int error = 0;
      if (!XQueryExtension(probe, "MIT-SHM", &shm_major_, &event, &error)) shm_major_ = 0;
      if (!XQueryExtension(probe, "RENDER", &render_major_, &event, &error)) render_major_ = 0;
      XCloseDisplay(probe);
    } else {
      why = "cannot open " + real_display;
      return false;
    }
    read_cookie(number);
    // A number below 10 first: mpv's X11 output takes a display numbered 10 or
    // above for a remote one and then does without MIT-SHM.
    for (int n = 1; n < 520 && listener_ < 0; n = n == 9 ? 420 : n + 1) take_display(n);
    if (listener_ < 0) {
      why = "no free display number for the relay";
      return false;
    }
    running_ = true;
    acceptor_ = std::thread([this] { accept_loop(); });
    sampler_ = std::thread([this] { sample_loop(); });
    return true;
  }

  const std::string& display() const { return display_; }
  bool shm_known() const { return shm_major_ > 0; }

  // The process whose tree counts as "own" from now on.
  void set_own_pid(pid_t pid) { own_pid_ = pid; }

  XTrafficSplit now() const {
    std::lock_guard lock(mutex_);
    return split_locked();
  }

  // The totals as sampled at the first sample at or after `steady_seconds`
  // (seconds since the steady clock's epoch); the present ones after the last.
  XTrafficSplit at(double steady_seconds) const {
    std::lock_guard lock(mutex_);
    const auto it = std::lower_bound(samples_.begin(), samples_.end(), steady_seconds,
                                     [](const Sample& s, double t) { return s.seconds < t; });
    return it == samples_.end() ? split_locked() : it->split;
  }

  void stop() {
    if (!running_.exchange(false)) return;
    if (acceptor_.joinable()) acceptor_.join();
    if (sampler_.joinable()) sampler_.join();
    std::list<std::unique_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      open.swap(connections_);
    }
    for (auto& c : open) {
      shutdown(c->client, SHUT_RDWR);
      shutdown(c->server, SHUT_RDWR);
      if (c->up.joinable()) c->up.join();
      if (c->down.joinable()) c->down.join();
      close(c->client);
      close(c->server);
    }
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    if (abstract_listener_ >= 0) close(abstract_listener_);
    abstract_listener_ = -1;
    unlink(socket_path_.c_str());
    unlink(lock_path_.c_str());
  }

  static double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

 private:
  struct Connection {
    int client = -1;
    int server = -1;
    pid_t pid = 0;
    std::vector<pid_t> ancestors;
    std::atomic<std::uint64_t> socket_bytes{0};
    std::atomic<std::uint64_t> shm_image_bytes{0};
    std::atomic<std::uint64_t> shm_puts{0};
    std::atomic<std::uint64_t> shm_pixmaps{0};
    std::atomic<std::uint64_t> shm_pixmap_bytes{0};
    std::atomic<std::uint64_t> shm_copies{0};
    std::atomic<int> ended{0};  // directions finished
    std::thread up;
    std::thread down;
    XTraffic traffic() const {
      return {socket_bytes.load(),      shm_image_bytes.load(), shm_puts.load(),
              shm_pixmaps.load(),       shm_pixmap_bytes.load(), shm_copies.load()};
    }
  };
  struct Retired {
    pid_t pid;
    std::vector<pid_t> ancestors;
    XTraffic traffic;
  };
  struct Sample {
    double seconds;
    XTrafficSplit split;
  };

  void read_cookie(const std::string& number) {
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) != 0) return;
    const char* kinds[] = {"MIT-MAGIC-COOKIE-1"};
    int lengths[] = {18};
    Xauth* auth = XauGetBestAuthByAddr(FamilyLocal, static_cast<unsigned short>(std::strlen(host)), host,
                                       static_cast<unsigned short>(number.size()), number.c_str(), 1,
                                       const_cast<char**>(kinds), lengths);
    if (auth == nullptr) return;
    auth_name_.assign(auth->name, auth->name_length);
    auth_data_.assign(auth->data, auth->data_length);
    XauDisposeAuth(auth);
  }

  // Takes display `n` when its lock file is free and both its sockets, the
  // file and the abstract name, can be made.
  void take_display(int n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) return;
    char pid_text[16];
    const int length = std::snprintf(pid_text, sizeof(pid_text), "%10d\n", static_cast<int>(getpid()));
    const bool written = write(fd, pid_text, static_cast<std::size_t>(length)) == length;
    close(fd);
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    const int abstract = written ? listen_abstract(path) : -1;
    const int s = abstract >= 0 ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(s, 16) != 0) {
      if (s >= 0) close(s);
      if (abstract >= 0) close(abstract);
      unlink(lock.c_str());
      return;
    }
    listener_ = s;
    abstract_listener_ = abstract;
    lock_path_ = lock;
    socket_path_ = path;
    display_ = ":" + std::to_string(n);
  }

  // A listening socket on the abstract name `name` (no file); -1 when another
  // process holds that name.
  static int listen_abstract(const std::string& name) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);  // sun_path[0] == 0: the abstract namespace
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(s, 16) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  int connect_real() const {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, real_socket_.c_str(), sizeof(address.sun_path) - 1);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return s;
    if (s >= 0) close(s);
    return -1;
  }

  static pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return static_cast<pid_t>(parent);
  }

  void accept_loop() {
    while (running_) {
      pollfd ready[2]{{listener_, POLLIN, 0}, {abstract_listener_, POLLIN, 0}};
      if (poll(ready, 2, 100) <= 0) {
        reap();
        continue;
      }
      const int from = (ready[0].revents & POLLIN) != 0 ? listener_ : abstract_listener_;
      const int client = accept4(from, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = connect_real();
      if (server < 0) {
        close(client);
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->client = client;
      c->server = server;
      ucred peer{};
      socklen_t size = sizeof(peer);
      if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) c->pid = peer.pid;
      for (pid_t up = c->pid; up > 1 && c->ancestors.size() < 64;) {
        up = parent_of(up);
        if (up > 0) c->ancestors.push_back(up);
      }
      Connection* raw = c.get();
      raw->up = std::thread([this, raw] { pass_requests(*raw); });
      raw->down = std::thread([raw] { pass_replies(*raw); });
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(c));
    }
  }

  // Joins the connections both of whose directions ended, keeping their counts.
  void reap() {
    std::list<std::unique_ptr<Connection>> done;
    {
      std::lock_guard lock(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->ended.load() == 2) {
          retired_.push_back({(*it)->pid, (*it)->ancestors, (*it)->traffic()});
          done.splice(done.end(), connections_, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : done) {
      c->up.join();
      c->down.join();
      close(c->client);
      close(c->server);
    }
  }

  void sample_loop() {
    while (running_) {
      const double t = steady_seconds();
      {
        std::lock_guard lock(mutex_);
        samples_.push_back({t, split_locked()});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  XTrafficSplit split_locked() const {
    XTrafficSplit split;
    const pid_t own = own_pid_.load();
    auto add = [&](pid_t pid, const std::vector<pid_t>& ancestors, const XTraffic& traffic) {
      const bool root = own > 0 && pid == own;
      const bool below = own > 0 && std::find(ancestors.begin(), ancestors.end(), own) != ancestors.end();
      if (root) split.own_root += traffic;
      (root || below ? split.own : split.others) += traffic;
    };
    for (const auto& r : retired_) add(r.pid, r.ancestors, r.traffic);
    for (const auto& c : connections_) add(c->pid, c->ancestors, c->traffic());
    return split;
  }

  // Receives what `from` sends (with any descriptors) into `data`; the byte count, 0 at the end.
  static ssize_t receive(int from, std::vector<unsigned char>& data, std::vector<int>& fds) {
    fds.clear();
    iovec io{data.data(), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = 0;
    do {
      n = recvmsg(from, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds.push_back(fd);
      }
    }
    return n;
  }

  // Sends all of `data` to `to`, the descriptors with its first part; then closes them here.
  static bool send_all(int to, const unsigned char* data, std::size_t size, std::vector<int>& fds) {
    std::size_t sent = 0;
    bool ok = true;
    while (sent < size || !fds.empty()) {
      iovec io{const_cast<unsigned char*>(data + sent), size - sent};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 32)];
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      if (!fds.empty()) {
        const std::size_t count = std::min<std::size_t>(fds.size(), 32);
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
      }
      const ssize_t n = sendmsg(to, &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      for (int fd : fds) close(fd);
      fds.clear();
      sent += static_cast<std::size_t>(n);
    }
    for (int fd : fds) close(fd);
    fds.clear();
    return ok;
  }

  static void end_direction(Connection& c) {
    shutdown(c.client, SHUT_RDWR);
    shutdown(c.server, SHUT_RDWR);
    ++c.ended;
  }

  // Client to server: the set-up (with the real cookie), then the counted requests.
  void pass_requests(Connection& c) {
    std::vector<unsigned char> data(256 * 1024);
    std::vector<int> fds;
    std::vector<unsigned char> setup;
    std::vector<int> setup_fds;
    std::size_t setup_size = 12;
    XRequestCounter counter(shm_major_, render_major_);
    XTraffic counted;
    auto publish = [&c](const XTraffic& t) {
      c.socket_bytes = t.socket_bytes;
      c.shm_image_bytes = t.shm_image_bytes;
      c.shm_puts = t.shm_puts;
      c.shm_pixmaps = t.shm_pixmaps;
      c.shm_pixmap_bytes = t.shm_pixmap_bytes;
      c.shm_copies = t.shm_copies;
    };
    bool set_up = false;
    while (true) {
      const ssize_t n = receive(c.client, data, fds);
      if (n <= 0) break;
      std::size_t used = 0;
      if (!set_up) {
        while (used < static_cast<std::size_t>(n) && setup.size() < setup_size) {
          setup.push_back(data[used++]);
          if (setup.size() == 12) {
            const bool msb = setup[0] == 'B';
            auto at16 = [&](std::size_t i) { return msb ? (setup[i] << 8) | setup[i + 1] : setup[i] | (setup[i + 1] << 8); };
            setup_size = 12 + pad4(at16(6)) + pad4(at16(8));
          }
        }
        setup_fds.insert(setup_fds.end(), fds.begin(), fds.end());
        fds.clear();
        counted.socket_bytes += used;
        if (setup.size() < setup_size) {
          publish(counted);
          continue;
        }
        set_up = true;
        counter.set_byte_order(setup[0] == 'B');
        const auto sent = with_cookie(setup);
        if (!send_all(c.server, sent.data(), sent.size(), setup_fds)) break;
      }
      counter.feed(data.data() + used, static_cast<std::size_t>(n) - used, counted);
      publish(counted);
      if (!send_all(c.server, data.data() + used, static_cast<std::size_t>(n) - used, fds)) break;
    }
    for (int fd : fds) close(fd);
    for (int fd : setup_fds) close(fd);
    end_direction(c);
  }

  static void pass_replies(Connection& c) {
    std::vector<unsigned char> data(256 * 1024);
    std::vector<int> fds;
    while (true) {
      const ssize_t n = receive(c.server, data, fds);
      if (n <= 0 || !send_all(c.client, data.data(), static_cast<std::size_t>(n), fds)) break;
    }
    for (int fd : fds) close(fd);
    end_direction(c);
  }

  static std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

  // The client's set-up request with the real display's authorisation in place of its own.
  std::vector<unsigned char> with_cookie(const std::vector<unsigned char>& setup) const {
    if (auth_name_.empty()) return setup;
    const bool msb = setup[0] == 'B';
    std::vector<unsigned char> out(setup.begin(), setup.begin() + 12);
    auto put16 = [&](std::size_t i, std::size_t v) {
      out[i] = static_cast<unsigned char>(msb ? v >> 8 : v & 0xff);
      out[i + 1] = static_cast<unsigned char>(msb ? v & 0xff : v >> 8);
    };
    put16(6, auth_name_.size());
    put16(8, auth_data_.size());
    out.insert(out.end(), auth_name_.begin(), auth_name_.end());
    out.resize(12 + pad4(auth_name_.size()), 0);
    out.insert(out.end(), auth_data_.begin(), auth_data_.end());
    out.resize(12 + pad4(auth_name_.size()) + pad4(auth_data_.size()), 0);
    return out;
  }

  std::string display_;
  std::string real_socket_;
  std::string socket_path_;
  std::string lock_path_;
  std::string auth_name_;
  std::string auth_data_;
  int shm_major_ = 0;
  int render_major_ = 0;
  int listener_ = -1;
  int abstract_listener_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<pid_t> own_pid_{0};
  std::thread acceptor_;
  std::thread sampler_;
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<Retired> retired_;
  std::vector<Sample> samples_;
};

}  // namespace vantorel::bench
