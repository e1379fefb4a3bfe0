#pragma once

// CPU time of the processes a display bench cares about: this one, the X
// server it draws to, and WebKit's processes below it.

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel::bench {

inline double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The command line of a process, one entry per argument.
inline std::vector<std::string> process_args(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::stringstream split(cmdline);
  for (std::string arg; std::getline(split, arg, '\0');) args.push_back(arg);
  return args;
}

// The fields of /proc/<pid>/stat after the command name, numbered as in
// proc(5): the first one returned is field 3 (the state).
inline std::vector<std::string> process_stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return {};
  std::vector<std::string> fields;
  std::stringstream split(stat.substr(close + 2));
  for (std::string field; split >> field;) fields.push_back(field);
  return fields;
}

// utime + stime of a process in seconds (0 once it is gone).
inline double process_cpu_seconds(pid_t pid) {
  const auto fields = process_stat_fields(pid);
  if (fields.size() < 13) return 0;
  const unsigned long long ticks = std::stoull(fields[11]) + std::stoull(fields[12]);  // fields 14 and 15
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// The X server of $DISPLAY, found by its command line (xvfb-run starts "Xvfb :N ...").
inline std::optional<pid_t> x_server_pid() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return std::nullopt;
  std::string wanted = display;
  if (auto dot = wanted.find('.', wanted.find(':')); dot != std::string::npos) wanted.resize(dot);
  for (pid_t pid : all_pids()) {
    const auto args = process_args(pid);
    if (args.size() < 2 || std::filesystem::path(args[0]).filename() != "Xvfb") continue;
    for (const auto& arg : args) {
      if (arg == wanted) return pid;
    }
  }
  return std::nullopt;
}

// How many threads of a process carry `name` (as cut to 15 characters by the kernel).
inline int threads_named(pid_t pid, const std::string& name) {
  int count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name.substr(0, 15)) ++count;
  }
  return count;
}

// The processes below `ancestor` (at any depth) whose program is named `program`.
inline std::vector<pid_t> descendants_running(pid_t ancestor, const std::string& program) {
  std::vector<pid_t> found;
  for (pid_t pid : all_pids()) {
    bool below = false;
    for (pid_t up = pid; up > 1 && !below;) {
      const auto fields = process_stat_fields(up);
      if (fields.size() < 2) break;
      up = static_cast<pid_t>(std::stol(fields[1]));  // field 4, the parent
      below = up == ancestor;
    }
    if (!below) continue;
    const auto args = process_args(pid);
    if (!args.empty() && std::filesystem::path(args[0]).filename() == program) found.push_back(pid);
  }
  return found;
}

}  // namespace vantorel::bench
