#pragma once

// One start of the real program (or of a test program's own mode that runs
// the program's start in its process) with every per-user folder inside a
// fresh private folder, and what its runs are judged by.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checks.hpp"

extern char** environ;

namespace vantorel::test::integration {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program under test and this test program.
inline std::string g_program;
inline std::string g_self;
// When the whole test's last-resort limit ends it.
inline std::chrono::steady_clock::time_point g_test_limit = std::chrono::steady_clock::time_point::max();

// Takes the program under test from the command line (`name <vantorel
// program>`) and sets the last-resort limit of the whole test; false (with the
// usage printed) when it is not given.
inline bool take_program_argument(int argc, char** argv, const char* name, unsigned limit_seconds = 200) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vantorel program>\n", name);
    return false;
  }
  g_program = fs::absolute(argv[1]).string();
  g_self = fs::canonical("/proc/self/exe").string();
  // Give up instead of hanging: every case has its own limits, this is the last resort.
  ::alarm(limit_seconds);
  g_test_limit = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  return true;
}

// How long a wait for the program to get somewhere of its own accord (its
// start, its page) may take: as long as the whole test's limit leaves, less
// what the case needs to end the program and say what it saw. A loaded
// machine takes its time over a start; only a start that never gets there
// fails, and it fails with its own line.
inline std::chrono::milliseconds start_wait() {
  constexpr auto kToEnd = 40s;
  if (g_test_limit == std::chrono::steady_clock::time_point::max()) return 120s;
  const auto left = g_test_limit - std::chrono::steady_clock::now() - kToEnd;
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(10'000));
}

// The descriptors a held start reports on and waits on.
inline constexpr int kHeldFd = 100;
inline constexpr int kGoFd = 101;
// What the program logs when its exit steps overrun their time limit and it
// ends the process itself.
inline constexpr const char* kExitLimitLine = "Kapanış adımları 5000 ms içinde bitmedi; süreç sonlandırılıyor";

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

inline std::string describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Polls `done` every 50 ms for at most `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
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
      ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Before start(): the program starts without the variable `name`.
  void unset_variable(std::string name) { unset_.push_back(std::move(name)); }
  // Before start(): the program starts with the signal `number` ignored.
  void ignore_at_start(int number) { ignored_.push_back(number); }
  // Before start(): the program starts as the leader of a process group of
  // its own, as a job-control shell starts each job.
  void own_group() { own_group_ = true; }
  // Before start(): what the program writes to its standard error goes to a file (stderr_text()).
  void keep_stderr() { keep_stderr_ = true; }
  std::string stderr_text() const { return read_text(root_ / "stderr.txt"); }

  // Starts `program` (default: the one under test) with `extra` variables
  // besides the private folders; with `held`, this test program instead, in
  // its mode `held_mode` (its descriptors kHeldFd and kGoFd are the given ones).
  bool start(const std::string& program = g_program, const std::map<std::string, std::string>& extra = {},
             std::optional<std::pair<int, int>> held = std::nullopt, const char* held_mode = nullptr) {
    if (root_.empty()) return false;
    std::map<std::string, std::string> own = {{"XDG_DATA_HOME", root_ / "data"},
                                              {"XDG_CACHE_HOME", root_ / "cache"},
                                              {"XDG_CONFIG_HOME", root_ / "config"},
                                              {"XDG_RUNTIME_DIR", root_ / "runtime"},
                                              {"HOME", root_ / "home"}};
    for (const auto& [name, value] : extra) own[name] = value;
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (!own.contains(name) && std::find(unset_.begin(), unset_.end(), name) == unset_.end()) env.push_back(text);
    }
    for (const auto& [name, value] : own) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program_path = held ? g_self : program;
    std::string held_arg = held_mode != nullptr ? held_mode : "";
    std::vector<char*> argv = {program_path.data()};
    if (held) argv.push_back(held_arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (held) {
      ::posix_spawn_file_actions_adddup2(&actions, held->first, kHeldFd);
      ::posix_spawn_file_actions_adddup2(&actions, held->second, kGoFd);
    }
    const std::string stderr_path = root_ / "stderr.txt";
    if (keep_stderr_) {
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    // An ignored signal stays ignored in the program started (as "nohup" starts one).
    std::vector<std::pair<int, struct sigaction>> restore;
    for (int number : ignored_) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      struct sigaction previous {};
      if (::sigaction(number, &ignore, &previous) == 0) restore.emplace_back(number, previous);
    }
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    if (own_group_) {
      ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      ::posix_spawnattr_setpgroup(&attributes, 0);
    }
    const bool started =
        ::posix_spawn(&pid_, program_path.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0;
    for (const auto& [number, previous] : restore) ::sigaction(number, &previous, nullptr);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return started;
  }

  const fs::path& root() const { return root_; }
  fs::path data_home() const { return root_ / "data"; }
  fs::path cache_home() const { return root_ / "cache"; }
  fs::path app_dir() const { return root_ / "data" / "Vantorel"; }
  std::string log() const { return read_text(app_dir() / "app.log"); }

  // Set-up is done and the event loop is about to run.
  bool wait_started() {
    return wait_until([this] { return exited() || log().find("başarıyla başlatıldı") != std::string::npos; },
                      start_wait()) &&
           !ended_;
  }
  void signal(int number) const { ::kill(pid_, number); }
  // Sends `number` to the process group the program was started in (with own_group()).
  void signal_group(int number) const { ::kill(-pid_, number); }
  pid_t pid() const { return pid_; }
  // Whether the running program ignores the signal `number` (its status in /proc).
  bool ignores(int number) const {
    std::istringstream status(read_text("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigIgn:")) return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1u;
    }
    return false;
  }

  // What a start that did not get going did: its exit status (or that it
  // still runs) and the last lines of its app.log, for the failure's line.
  std::string why_not_started() {
    std::string text = exited() ? (pid_ > 0 ? describe(status_) : "not spawned") : "still running";
    const std::string all = log();
    std::size_t from = all.size();
    for (int lines = 0; lines <= 12 && from > 0; ++lines) {
      const auto newline = all.rfind('\n', from - 1);
      from = newline == std::string::npos ? 0 : newline;
    }
    text += all.empty() ? "; app.log is empty or missing" : "; the end of app.log:\n" + all.substr(from);
    return " (" + text + ")";
  }

  // Whether the program has ended; reaps it once.
  bool exited() {
    if (ended_) return true;
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  bool wait_exit(std::chrono::milliseconds limit) { return wait_until([this] { return exited(); }, limit); }
  int status() const { return status_; }

  // Checks that a run asked to end did so within `limit` (whether it had is
  // `ended`) and with exit code 0; false when it had not ended.
  bool check_clean_end(bool ended, const std::string& label, std::chrono::seconds limit) {
    if (!ended) {
      check(false, label + ": the program ended within " + std::to_string(limit.count()) + " s");
      return false;
    }
    check(WIFEXITED(status_) && WEXITSTATUS(status_) == 0, label + ": exit code 0 (" + describe(status_) + ")");
    return true;
  }

 private:
  fs::path root_;
  std::vector<std::string> unset_;
  std::vector<int> ignored_;
  bool keep_stderr_ = false;
  bool own_group_ = false;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// The defaults written at start have no position; the exit steps store the window's.
inline void check_geometry_saved(const Run& run, const std::string& label) {
  const auto config = nlohmann::json::parse(read_text(run.app_dir() / "config.json"), nullptr, false);
  const bool saved = config.is_object() && config.contains("window_x") && config["window_x"].is_number_integer() &&
                     config.contains("window_y") && config["window_y"].is_number_integer();
  check(saved, label + ": the window geometry was saved on exit (" +
                   (config.is_object() ? config.value("window_x", nlohmann::json()).dump() : std::string("no config")) +
                   ")");
}

}  // namespace vantorel::test::integration
