#pragma once

// Stand-in external player programs in a private folder: shell scripts named
// vlc, mpv and streamlink that record their arguments (one per line), start
// a child of their own, record both process ids and then wait. A search that
// looks only in this folder (then /usr/bin and /bin for the shell's tools)
// finds them first. Every start is also kept in a list, so that a test can
// wait for all of them to have ended.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "services/player/external_players.hpp"
#include "support/child_processes.hpp"
#include "support/settle.hpp"
#include "support/test_support.hpp"

namespace vantorel::test {

inline void make_executable(const std::filesystem::path& path, const std::string& text = "#!/bin/sh\nexit 0\n") {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// Searches only the given folders: no install folders of the machine, and
// the given search path instead of the process's.
inline services::player::PlayerSearch search_in(std::vector<std::filesystem::path> install_dirs,
                                                std::string path_value) {
  services::player::PlayerSearch search;
  search.install_dirs = std::move(install_dirs);
  search.path_value = std::move(path_value);
  return search;
}

class FakePlayers {
 public:
  static constexpr const char* kScript = R"(#!/bin/sh
d=$(dirname "$0")
n=$(basename "$0")
printf '%s\n' "$@" > "$d/$n.args"
sleep 300 &
echo "$$ $!" >> "$d/starts"
echo $! > "$d/$n.child.tmp" && mv "$d/$n.child.tmp" "$d/$n.child"
echo $$ > "$d/$n.pid.tmp" && mv "$d/$n.pid.tmp" "$d/$n.pid"
wait
)";

  FakePlayers() {
    std::filesystem::create_directories(bin_);
    for (const char* name : {"vlc", "mpv", "streamlink"}) make_executable(bin_ / name, kScript);
  }

  const std::filesystem::path& bin() const { return bin_; }
  services::player::PlayerSearch search() const { return search_in({}, bin_.string() + ":/usr/bin:/bin"); }

  // The pid of the program and of its child, once it has recorded them (the
  // records are then removed, so a later start records afresh).
  std::pair<pid_t, pid_t> started(const std::string& program) const {
    const auto pid_file = bin_ / (program + ".pid");
    const auto child_file = bin_ / (program + ".child");
    if (!settle([&] { return std::filesystem::exists(pid_file); })) return {-1, -1};
    const pid_t pid = std::stoi(read_file(pid_file));
    const pid_t child = std::stoi(read_file(child_file));
    std::filesystem::remove(pid_file);
    std::filesystem::remove(child_file);
    return {pid, child};
  }
  // Waits (up to its own short deadline) until every program started so far
  // has ended, with its child and anything else left in its process group.
  ::testing::AssertionResult all_ended() const {
    std::vector<pid_t> pids;
    std::vector<pid_t> groups;  // each program leads its own group
    std::ifstream in(bin_ / "starts");
    for (pid_t pid = 0, child = 0; in >> pid >> child;) {
      pids.insert(pids.end(), {pid, child});
      groups.push_back(pid);
    }
    return processes_end(pids, groups);
  }
  std::vector<std::string> args_of(const std::string& program) const {
    std::vector<std::string> out;
    std::ifstream in(bin_ / (program + ".args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
};

// Running: it exists and is not a zombie (an orphaned child may wait a
// moment for whoever adopted it to reap it).
inline bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  return stat && state != "Z";
}

}  // namespace vantorel::test
