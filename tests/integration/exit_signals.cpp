// The real program under a virtual X server (xvfb-run), each run with a
// private data folder: the system's requests to end it (SIGTERM, SIGINT,
// SIGHUP) run the exit steps once and end it with exit code 0, with the
// window geometry saved; and the web views keep their website data inside the
// program's private folder, never in WebKit's shared default place.
//
// Usage: exit_signals <path of the vantorel program>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checks.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vantorel::test::integration::check;

std::string g_program;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Polls `done` every 50 ms for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One start of the program with every per-user folder inside a fresh private folder.
class Run {
 public:
  Run() {
    std::string root = (fs::temp_directory_path() / "vantorel-signals-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) return;
    root_ = root;
    for (const char* sub : {"data", "cache", "config", "runtime", "home"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Run() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  bool start() {
    if (root_.empty()) return false;
    const std::map<std::string, fs::path> own = {{"XDG_DATA_HOME", root_ / "data"},
                                                 {"XDG_CACHE_HOME", root_ / "cache"},
                                                 {"XDG_CONFIG_HOME", root_ / "config"},
                                                 {"XDG_RUNTIME_DIR", root_ / "runtime"},
                                                 {"HOME", root_ / "home"}};
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!own.contains(text.substr(0, text.find('=')))) env.push_back(text);
    }
    for (const auto& [name, value] : own) env.push_back(name + "=" + value.string());
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {g_program.data(), nullptr};
    return ::posix_spawn(&pid_, g_program.c_str(), nullptr, nullptr, argv, envp.data()) == 0;
  }

  fs::path data_home() const { return root_ / "data"; }
  fs::path cache_home() const { return root_ / "cache"; }
  fs::path app_dir() const { return root_ / "data" / "Vantorel"; }
  std::string log() const { return read_text(app_dir() / "app.log"); }

  // Set-up is done and the event loop is about to run.
  bool wait_started() {
    return wait_until([this] { return exited() || log().find("başarıyla başlatıldı") != std::string::npos; }, 45s) &&
           !ended_;
  }
  void signal(int number) const { ::kill(pid_, number); }

  // Whether the program has ended; reaps it once.
  bool exited() {
    if (ended_) return true;
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  bool wait_exit(std::chrono::milliseconds limit) { return wait_until([this] { return exited(); }, limit); }
  int status() const { return status_; }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

struct SignalCase {
  std::vector<int> signals;  // sent one right after the other
  const char* logged_name;   // the signal the exit steps name
};

void signal_case(const SignalCase& c) {
  std::string label;
  for (int number : c.signals) label += std::string(label.empty() ? "" : " + ") + sigabbrev_np(number);
  std::printf("-- %s\n", label.c_str());
  Run run;
  if (!run.start() || !run.wait_started()) {
    check(false, label + ": the program started");
    return;
  }
  for (int number : c.signals) run.signal(number);
  if (!run.wait_exit(30s)) {
    check(false, label + ": the program ended within 30 s");
    return;
  }
  check(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0, label + ": exit code 0 (" + describe(run.status()) + ")");

  const std::string log = run.log();
  if (c.logged_name != nullptr) {
    const std::string quit_line = std::string("Uygulama ") + c.logged_name + " sinyaliyle kapatıldı.";
    check(log.find(quit_line) != std::string::npos, label + ": \"" + quit_line + "\" logged");
  }
  const std::size_t quits = count_of(log, " sinyaliyle kapatıldı.");
  check(quits == 1, label + ": the exit steps ran once (" + std::to_string(quits) + " quit lines)");

  // The defaults written at start have no position; the exit steps store the window's.
  const auto config = nlohmann::json::parse(read_text(run.app_dir() / "config.json"), nullptr, false);
  const bool saved = config.is_object() && config.contains("window_x") && config["window_x"].is_number_integer() &&
                     config.contains("window_y") && config["window_y"].is_number_integer();
  check(saved, label + ": the window geometry was saved on exit (" +
                   (config.is_object() ? config.value("window_x", nlohmann::json()).dump() : std::string("no config")) +
                   ")");
}

// WebKit's data lands in the private folder: nothing in the shared default
// places, the three folders 0700, and WebKit has written into them.
void website_data_case() {
  std::printf("-- website data\n");
  Run run;
  if (!run.start() || !run.wait_started()) {
    check(false, "website data: the program started");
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
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: exit_signals <vantorel program>\n");
    return 2;
  }
  g_program = fs::absolute(argv[1]).string();
  // Give up instead of hanging: every case has its own limits, this is the last resort.
  ::alarm(200);

  website_data_case();
  for (const SignalCase& c : {SignalCase{{SIGTERM}, "SIGTERM"}, SignalCase{{SIGINT}, "SIGINT"},
                              SignalCase{{SIGHUP}, "SIGHUP"}, SignalCase{{SIGTERM, SIGINT}, nullptr}}) {
    signal_case(c);
  }
  return vantorel::test::integration::summary();
}
