#pragma once

// Waiting for child processes, and whatever they started in their process
// groups, to end. The wait has a deadline of its own, a few seconds, far below
// the test runner's limit: a process left running (a kill that missed part of
// a group, say) would otherwise keep the test's output open and stall it
// silently until the runner gives up. On expiry the wait fails naming every
// process still running with its command line, and kills them, so the test
// ends at once with that message.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

// How long a test waits for killed or finishing children: only a hang passes it.
inline constexpr std::chrono::milliseconds kChildEndDeadline{5000};

// Exited: gone, or a zombie (an orphan waits a moment for whoever adopted it).
// Reaped: gone from the process table.
enum class ProcessEnd { Exited, Reaped };

struct ProcessStat {
  char state = '?';
  pid_t group = 0;
};

// The state and process group of `pid`, from /proc; nothing once it is gone.
inline std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcessStat stat;
  pid_t parent = 0;
  if (!(rest >> stat.state >> parent >> stat.group)) return std::nullopt;
  return stat;
}

// The command line of `pid`, its arguments joined by blanks.
inline std::string process_command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text.empty() ? "?" : text;
}

// Which of `pids`, and which members of the process groups `groups`, have not ended yet.
inline std::vector<pid_t> processes_left(const std::vector<pid_t>& pids, const std::vector<pid_t>& groups,
                                         ProcessEnd end) {
  const auto not_ended = [end](const ProcessStat& stat) { return end == ProcessEnd::Reaped || stat.state != 'Z'; };
  std::vector<pid_t> left;
  for (pid_t pid : pids) {
    if (auto stat = process_stat(pid); stat && not_ended(*stat)) left.push_back(pid);
  }
  if (!groups.empty()) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c) != 0; })) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      auto stat = process_stat(pid);
      if (!stat || !not_ended(*stat) || std::find(groups.begin(), groups.end(), stat->group) == groups.end()) continue;
      if (std::find(left.begin(), left.end(), pid) == left.end()) left.push_back(pid);
    }
  }
  return left;
}

// Succeeds once every process of `pids` and every member of the process
// groups `groups` has ended. Past `deadline` it fails listing what still runs
// (pid, group, state, command line) and kills those processes.
inline ::testing::AssertionResult processes_end(const std::vector<pid_t>& pids, const std::vector<pid_t>& groups = {},
                                                ProcessEnd end = ProcessEnd::Exited,
                                                std::chrono::milliseconds deadline = kChildEndDeadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  std::vector<pid_t> left = processes_left(pids, groups, end);
  while (!left.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    left = processes_left(pids, groups, end);
  }
  if (left.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << left.size() << " process(es) still running after a wait of "
          << std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count() << " ms (killed now):";
  for (pid_t pid : left) {
    const auto stat = process_stat(pid);
    failure << "\n  pid " << pid << ", group " << (stat ? stat->group : 0) << ", state " << (stat ? stat->state : '?')
            << ": " << process_command_line(pid);
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return failure;
}

}  // namespace vantorel::test
