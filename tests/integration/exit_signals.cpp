// The real program under a virtual X server (xvfb-run), each run with a
// private data folder: the system's requests to end it (SIGTERM, SIGINT,
// SIGHUP) run the exit steps once and end it with exit code 0, with the
// window geometry saved, also when the request comes at the very start, before
// the window exists, while the main thread is blocked (then within the exit
// steps' time limit, the configuration on disk left whole), and while an
// update's package is being downloaded (and then without its download folder
// left in the temporary folder); a signal the program was started with
// ignored stays ignored; a second start that waits for the running instance
// ends at once at such a request, and counts a message read without an answer
// (as earlier versions did) as taken; a start without a display fails with
// its reason on standard error; and the web
// views keep their website data inside the program's private folder, never in
// WebKit's shared default place, each of its files and folders the user's alone.
//
// Usage: exit_signals <path of the vantorel program>
// (exit_signals --held-start runs the program's start in this process, held
// at its beginning until told to go on; the early-signal case starts it so.
// exit_signals --held-loop holds its main thread inside the event loop
// instead, for the cases of a blocked main loop.)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/run.hpp"
#include "checks.hpp"
#include "program_run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/single_instance.hpp"
#include "support/held_primary.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace vantorel::test::integration;

// This test program's modes that run the program's start in its own process:
// held at the beginning of the start, or with its main thread held inside the
// event loop once the page has reported ready.
constexpr const char* kHeldStart = "--held-start";
constexpr const char* kHeldLoop = "--held-loop";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct SignalCase {
  std::vector<int> signals;  // sent one right after the other
  const char* logged_name;   // the signal the exit steps name
  int ignored_at_start = 0;  // a signal the program is started with ignored, which it keeps so
};

void signal_case(const SignalCase& c) {
  std::string label;
  for (int number : c.signals) label += std::string(label.empty() ? "" : " + ") + sigabbrev_np(number);
  if (c.ignored_at_start != 0) label += std::string(" (started with ") + sigabbrev_np(c.ignored_at_start) + " ignored)";
  std::printf("-- %s\n", label.c_str());
  Run run;
  if (c.ignored_at_start != 0) run.ignore_at_start(c.ignored_at_start);
  if (!run.start() || !run.wait_started()) {
    check(false, label + ": the program started" + run.why_not_started());
    return;
  }
  if (c.ignored_at_start != 0) {
    check(run.ignores(c.ignored_at_start), label + ": the signal is still ignored once the program runs");
  }
  for (int number : c.signals) run.signal(number);
  if (!run.check_clean_end(run.wait_exit(30s), label, 30s)) return;

  const std::string log = run.log();
  if (c.logged_name != nullptr) {
    const std::string quit_line = std::string("Uygulama ") + c.logged_name + " sinyaliyle kapatıldı.";
    check(log.find(quit_line) != std::string::npos, label + ": \"" + quit_line + "\" logged");
  }
  const std::size_t quits = count_of(log, " sinyaliyle kapatıldı.");
  check(quits == 1, label + ": the exit steps ran once (" + std::to_string(quits) + " quit lines)");

  check_geometry_saved(run, label);
}

// Every file below `root` is at most 0600 and every folder 0700: the
// entries that are not, each with its mode. `files` lists the regular files.
std::vector<std::string> wider_than_private(const fs::path& root, std::vector<std::string>& files) {
  std::vector<std::string> wider;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const unsigned mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) files.push_back(it->path().lexically_relative(root).string());
    const bool ok = S_ISREG(st.st_mode) ? (mode & 077) == 0 : S_ISDIR(st.st_mode) ? mode == 0700 : true;
    if (!ok) {
      char text[8];
      std::snprintf(text, sizeof text, "%04o", mode);
      wider.push_back(it->path().lexically_relative(root).string() + " " + text);
    }
  }
  return wider;
}

// WebKit's data lands in the private folder: nothing in the shared default
// places, the three folders 0700, WebKit has written into them, and what it
// wrote (the cookie jar, storage, caches) is the user's alone.
void website_data_case() {
  std::printf("-- website data\n");
  Run run;
  if (!run.start() || !run.wait_started()) {
    check(false, "website data: the program started" + run.why_not_started());
    return;
  }
  const fs::path webkit = run.app_dir() / "webkit";
  const auto written = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(webkit, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && it->path().parent_path() != webkit) return true;  // WebKit's own sub-folder
    }
    return false;
  };
  check(wait_until(written, 30s), "website data: WebKit wrote below " + webkit.string());
  for (const fs::path& dir : {webkit, webkit / "data", webkit / "cache"}) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", mode_of(dir));
    check(mode_of(dir) == 0700, "website data: " + dir.filename().string() + " is 0700 (" + mode + ")");
  }
  check(!fs::exists(run.data_home() / "vantorel"), "website data: no $XDG_DATA_HOME/vantorel");
  check(!fs::exists(run.cache_home() / "vantorel"), "website data: no $XDG_CACHE_HOME/vantorel");
  run.signal(SIGTERM);
  check(run.wait_exit(30s), "website data: the program ended");

  std::vector<std::string> files;
  const auto wider = wider_than_private(webkit, files);
  const auto first_of = [](const std::vector<std::string>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < 8; ++i) text += (i == 0 ? "" : ", ") + list[i];
    return text;
  };
  const std::string listed = first_of(wider);
  check(!files.empty(), "website data: WebKit left files below " + webkit.string() + " (" + first_of(files) + ")");
  check(wider.empty(), "website data: every file below webkit/ is 0600 at most and every folder 0700 (" +
                           std::to_string(wider.size()) + " wider" + (listed.empty() ? "" : ": " + listed) + ")");
}

// Reports on kHeldFd, then waits until kGoFd gives a byte or closes.
void hold_here() {
  (void)!::write(kHeldFd, "h", 1);
  char go = 0;
  while (::read(kGoFd, &go, 1) < 0 && errno == EINTR) {
  }
}

// The program's start in this process, held at its very beginning: it
// reports on kHeldFd and goes on once kGoFd gives a byte (or closes).
int held_start() {
  vantorel::platform::gtk::GtkDesktop desktop;
  vantorel::app::RunOptions options;
  options.on_start = [] { hold_here(); };
  return vantorel::app::run(desktop, options);
}

// The program's start in this process, its main thread held still inside the
// event loop (in the page's ready report) until told to go on, as a handler
// that waits for a thread that does not return holds it.
int held_loop() {
  vantorel::platform::gtk::GtkDesktop desktop;
  vantorel::app::RunOptions options;
  options.on_page_ready = [](vantorel::platform::Shell&) { hold_here(); };
  return vantorel::app::run(desktop, options);
}

// A SIGTERM while the main thread is held inside the event loop: released
// soon after, the loop runs the exit steps it was handed (exit line, geometry
// saved); never released, the exit steps' time limit, started by the signal
// itself, ends the program with its line and exit code 0, and the
// configuration on disk is whole and as it was.
void blocked_loop_case(bool released) {
  const std::string label =
      std::string("SIGTERM with the main loop blocked") + (released ? ", then released" : " for good");
  std::printf("-- %s\n", label.c_str());
  int held[2];
  int go[2];
  if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
    check(false, label + ": pipes");
    return;
  }
  Run run;
  const bool started = run.start(g_program, {}, std::pair{held[1], go[0]}, kHeldLoop);
  ::close(held[1]);
  ::close(go[0]);
  pollfd reported{held[0], POLLIN, 0};
  char byte = 0;
  const bool holding = started && ::poll(&reported, 1, static_cast<int>(start_wait().count())) == 1 && ::read(held[0], &byte, 1) == 1;
  ::close(held[0]);
  check(holding, label + ": the main loop is held");
  if (!holding) {
    ::close(go[1]);
    return;
  }
  const fs::path config_path = run.app_dir() / "config.json";
  const std::string config_before = read_text(config_path);
  check(nlohmann::json::parse(config_before, nullptr, false).is_object(),
        label + ": the configuration was written at the start");
  run.signal(SIGTERM);
  if (released) {
    (void)!::write(go[1], "g", 1);
  }
  const bool ended = run.wait_exit(30s);
  ::close(go[1]);
  if (!run.check_clean_end(ended, label, 30s)) return;
  const std::string log = run.log();
  const std::string config_after = read_text(config_path);
  check(nlohmann::json::parse(config_after, nullptr, false).is_object(),
        label + ": config.json is whole (" + std::to_string(config_after.size()) + " bytes)");
  if (released) {
    check(count_of(log, "Uygulama SIGTERM sinyaliyle kapatıldı.") == 1, label + ": the exit steps ran once");
    check(log.find(kExitLimitLine) == std::string::npos, label + ": the exit steps ended within their limit");
    check_geometry_saved(run, label);
  } else {
    check(log.find(kExitLimitLine) != std::string::npos, label + ": \"" + kExitLimitLine + "\" logged");
    check(config_after == config_before, label + ": config.json is as it was");
  }
}

// A SIGTERM that comes before the window exists (the start held at its
// beginning, the earliest point the program can be sure to reach) still quits
// the program through its exit steps, with exit code 0.
void early_signal_case() {
  const std::string label = "SIGTERM before the window";
  std::printf("-- %s\n", label.c_str());
  int held[2];
  int go[2];
  if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
    check(false, label + ": pipes");
    return;
  }
  Run run;
  const bool started = run.start(g_program, {}, std::pair{held[1], go[0]}, kHeldStart);
  ::close(held[1]);
  ::close(go[0]);
  pollfd reported{held[0], POLLIN, 0};
  char byte = 0;
  const bool holding = started && ::poll(&reported, 1, static_cast<int>(start_wait().count())) == 1 && ::read(held[0], &byte, 1) == 1;
  check(holding, label + ": the start is held before the window");
  if (holding) run.signal(SIGTERM);
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  ::close(held[0]);
  if (!run.check_clean_end(run.wait_exit(45s), label, 45s)) return;
  const std::string log = run.log();
  check(count_of(log, "Uygulama SIGTERM sinyaliyle kapatıldı.") == 1, label + ": the exit steps ran once for it");
  check_geometry_saved(run, label);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An update server on 127.0.0.1, one connection at a time on a thread of its
// own: its manifest names a newer release whose package answers its head and
// a first piece, then holds the rest back until the client goes away.
class HoldingUpdateServer {
 public:
  // `newer`: the manifest names a newer release; else one older than any.
  explicit HoldingUpdateServer(bool newer = true) : newer_(newer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingUpdateServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  HoldingUpdateServer(const HoldingUpdateServer&) = delete;
  HoldingUpdateServer& operator=(const HoldingUpdateServer&) = delete;

  bool listening() const { return port_ != 0; }
  std::string manifest_url() const { return origin() + "/latest.json"; }
  // The package's first piece has gone out.
  bool package_begun() const { return begun_.load(); }
  // Manifests asked for so far.
  int manifests_asked() const { return manifests_.load(); }

 private:
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      handle(fd);
      ::close(fd);
    }
  }

  // Waits for the peer's next bytes, checking now and then whether the server stops.
  bool readable(int fd) const {
    for (;;) {
      if (stopping_) return false;
      pollfd waiting{fd, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, 200);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  void handle(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readable(fd)) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.starts_with("GET /latest.json ")) {
      ++manifests_;
      const std::string signature = "untrusted comment: signature\n" + base64("ED" + std::string(72, '\x02')) +
                                    "\ntrusted comment: t\n" + base64(std::string(64, '\x03')) + "\n";
      nlohmann::json manifest;
      manifest["version"] = newer_ ? "99.0.0" : "0.0.1";
      manifest["platforms"]["linux-x86_64"] = {{"url", origin() + "/package.tar.gz"}, {"signature", signature}};
      manifest["platforms"]["linux-aarch64"] = manifest["platforms"]["linux-x86_64"];
      const std::string body = manifest.dump();
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    if (head.starts_with("GET /package.tar.gz ")) {
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(64 * 1024, 'p'))) return;
      begun_ = true;
      // The rest never comes; what the client sends is dropped until it leaves.
      while (readable(fd) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      return;
    }
    send_all(fd, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  }

  bool newer_ = true;
  std::atomic<int> manifests_{0};
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> begun_{false};
  std::thread thread_;
};

std::vector<std::string> update_folders_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("vantorel-update-")) names.push_back(name);
  }
  return names;
}

// SIGTERM while the update's package is being downloaded (the server holds
// it): the program ends cleanly and its download folder goes with it. The
// program runs from a folder of its own, as an update needs.
void update_download_case() {
  std::printf("-- SIGTERM during an update's download\n");
  HoldingUpdateServer server;
  Run run;
  const fs::path program_dir = run.root() / "app" / "vantorel-probe";
  const fs::path tmp = run.root() / "tmp";
  std::error_code ec;
  fs::create_directories(program_dir, ec);
  fs::create_directories(tmp, ec);
  const fs::path program = program_dir / "vantorel";
  if (::link(g_program.c_str(), program.c_str()) != 0) {
    fs::copy_file(g_program, program, ec);
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  if (!server.listening() || !fs::exists(program) ||
      !run.start(program.string(), {{"VANTOREL_DEV_UPDATE_URL", server.manifest_url()}, {"TMPDIR", tmp.string()}}) ||
      !run.wait_started()) {
    check(false, "update download: the program started" + run.why_not_started());
    return;
  }
  // The page asks for updates shortly after start and installs a newer one at once.
  if (!wait_until([&] { return server.package_begun() || run.exited(); }, start_wait()) || run.exited()) {
    check(false, "update download: the package download began");
    return;
  }
  check(update_folders_in(tmp).size() == 1, "update download: its folder is in the temporary folder meanwhile");
  run.signal(SIGTERM);
  if (!run.check_clean_end(run.wait_exit(30s), "update download", 30s)) return;
  const auto left = update_folders_in(tmp);
  check(left.empty(), "update download: no download folder left (" + std::to_string(left.size()) + ")");
  check(run.log().find("Uygulama SIGTERM sinyaliyle kapatıldı.") != std::string::npos,
        "update download: the exit steps ran");
}

// The processes below `root` (its children, theirs, and so on), each with
// its command name, read from /proc.
std::vector<std::pair<pid_t, std::string>> descendants_of(pid_t root) {
  std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> (parent, name)
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(it->path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == 'Z') continue;
    all[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
  }
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& [pid, entry] : all) {
    for (pid_t up = entry.first; up > 1;) {
      if (up == root) {
        found.emplace_back(pid, entry.second);
        break;
      }
      const auto parent = all.find(up);
      if (parent == all.end()) break;
      up = parent->second.first;
    }
  }
  return found;
}

// Started as "nohup" starts it from a shell with job control (SIGHUP ignored,
// a process group of its own), the program outlives the SIGHUP the shell
// sends its job's group as its terminal goes: the web engine's page and
// network processes run on, the page is not reported ended, and the program
// still ends cleanly when asked.
void hangup_to_job_case() {
  const std::string label = "SIGHUP to the job's process group (started with SIGHUP ignored)";
  std::printf("-- %s\n", label.c_str());
  HoldingUpdateServer server(false);
  Run run;
  run.ignore_at_start(SIGHUP);
  run.own_group();
  if (!server.listening() || !run.start(g_program, {{"VANTOREL_DEV_UPDATE_URL", server.manifest_url()}}) ||
      !run.wait_started()) {
    check(false, label + ": the program started" + run.why_not_started());
    return;
  }
  // The page asks for updates once it runs; by then both of the engine's processes run too.
  std::vector<std::pair<pid_t, std::string>> engine;
  const auto engine_running = [&] {
    engine.clear();
    bool page = false;
    bool network = false;
    for (const auto& [pid, name] : descendants_of(run.pid())) {
      if (!name.starts_with("WebKit")) continue;
      engine.emplace_back(pid, name);
      page = page || name.starts_with("WebKitWebProces");
      network = network || name.starts_with("WebKitNetwork");
    }
    return page && network;
  };
  if (!wait_until([&] { return run.exited() || (server.manifests_asked() > 0 && engine_running()); },
                  start_wait()) ||
      run.exited()) {
    check(false, label + ": the page ran and asked for updates" + run.why_not_started());
    return;
  }
  check(run.ignores(SIGHUP), label + ": the program ignores SIGHUP");
  run.signal_group(SIGHUP);
  // A process the signal ends is gone at once, and the page's end reported;
  // a few seconds are many times what that takes on a loaded machine.
  const auto ended = [&] {
    std::vector<std::string> names;
    for (const auto& [pid, name] : engine) {
      const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') names.push_back(name);
    }
    return names;
  };
  wait_until(
      [&] {
        return run.exited() || run.log().find("Sayfa işlemi") != std::string::npos ||
               ended().size() == engine.size();
      },
      8s);
  std::string gone;
  for (const auto& name : ended()) gone += (gone.empty() ? "" : ", ") + name;
  check(gone.empty() && !run.exited(), label + ": the engine's processes run on (" +
                                           (gone.empty() ? "all" : "ended: " + gone) +
                                           (run.exited() ? "; the program ended: " + describe(run.status()) : "") + ")");
  run.signal(SIGTERM);
  if (!run.check_clean_end(run.wait_exit(30s), label, 30s)) return;
  const std::string log = run.log();
  const auto page_line = log.find("Sayfa işlemi");
  check(page_line == std::string::npos,
        label + ": the page was not reported ended (" +
            (page_line == std::string::npos ? "" : log.substr(page_line, log.find('\n', page_line) - page_line)) + ")");
  check(count_of(log, "Uygulama SIGTERM sinyaliyle kapatıldı.") == 1, label + ": the exit steps ran once for SIGTERM");
}

// A start that cannot open its display fails where the one who started it
// looks: a failing exit code and the reason on standard error (and in the log).
void no_display_case() {
  struct Case {
    const char* label;
    std::optional<std::string> display;  // none: DISPLAY unset
  };
  for (const Case& c : {Case{"DISPLAY unset", std::nullopt}, Case{"DISPLAY=:987, no such display", ":987"}}) {
    const std::string label = std::string("no display: ") + c.label;
    std::printf("-- %s\n", label.c_str());
    Run run;
    run.keep_stderr();
    if (!c.display) run.unset_variable("DISPLAY");
    std::map<std::string, std::string> extra;
    if (c.display) extra["DISPLAY"] = *c.display;
    if (!run.start(g_program, extra) || !run.wait_exit(30s)) {
      check(false, label + ": the program ended within 30 s");
      continue;
    }
    check(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) != 0,
          label + ": a failing exit code (" + describe(run.status()) + ")");
    const std::string said = run.stderr_text();
    check(said.find("Vantorel başlatılamadı: X11 ekranı açılamadı") != std::string::npos,
          label + ": the reason on standard error (\"" + said + "\")");
    check(run.log().find("Vantorel başlatılamadı: X11 ekranı açılamadı") != std::string::npos,
          label + ": the reason in app.log");
  }
}

// A second start of the real program while a (stand-in) primary runs. One
// that waits for a primary that never answers ends at once, with exit code 0,
// at a request to end it; one whose message a primary of an earlier version
// reads without answering (then closing the connection) counts it as taken
// and ends at once with 0. Neither waits out its limit or shows its error.
void second_start_case() {
  constexpr auto kPromptly = 10s;  // half the wait for the primary's answer
  for (const bool old_primary : {false, true}) {
    const std::string label = old_primary ? "second start: a primary that reads without answering"
                                           : "second start: SIGTERM while it waits for the primary";
    std::printf("-- %s\n", label.c_str());
    Run run;
    std::error_code made;
    fs::create_directories(run.app_dir(), made);
    fs::permissions(run.app_dir(), fs::perms::owner_all, fs::perm_options::replace, made);
    vantorel::test::HeldPrimary primary(run.app_dir());
    if (!primary.holding() || !run.start()) {
      check(false, label + ": the stand-in primary holds the place and the program started");
      continue;
    }
    const int connection = primary.take_message(start_wait());
    if (connection < 0) {
      check(false, label + ": the second start sent its message" + run.why_not_started());
      continue;
    }
    // Held here: the second start waits for the primary's answer.
    if (old_primary) {
      char buf[16];
      check(::read(connection, buf, sizeof buf) > 0, label + ": the message read");
      ::close(connection);
    } else {
      run.signal(SIGTERM);
    }
    const bool ended = run.wait_exit(kPromptly);
    if (!old_primary) ::close(connection);
    if (!run.check_clean_end(ended, label, kPromptly)) continue;
    const std::string log = run.log();
    check(log.find("ulaşılamadı") == std::string::npos, label + ": no error about the running Vantorel");
    check(!log.empty() && log.back() == '\n', label + ": app.log ends with a whole line");
    if (!old_primary) {
      check(log.find("ikinci başlatılışı SIGTERM sinyaliyle durduruldu") != std::string::npos,
            label + ": the stop logged");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kHeldStart) return held_start();
  if (argc >= 2 && std::string(argv[1]) == kHeldLoop) return held_loop();
  if (!take_program_argument(argc, argv, "exit_signals", 400)) return 2;

  website_data_case();
  early_signal_case();
  blocked_loop_case(false);
  blocked_loop_case(true);
  // A signal ignored at the start stays ignored: sent first, it is not the one that ends the program.
  for (const SignalCase& c : {SignalCase{{SIGTERM}, "SIGTERM"}, SignalCase{{SIGINT}, "SIGINT"},
                              SignalCase{{SIGHUP}, "SIGHUP"}, SignalCase{{SIGTERM, SIGINT}, nullptr},
                              SignalCase{{SIGHUP, SIGTERM}, "SIGTERM", SIGHUP},
                              SignalCase{{SIGINT, SIGTERM}, "SIGTERM", SIGINT}}) {
    signal_case(c);
  }
  hangup_to_job_case();
  no_display_case();
  second_start_case();
  update_download_case();
  return vantorel::test::integration::summary();
}
