#pragma once

// This process's threads as /proc lists them: each one's name and folder.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vantorel::test {

struct OwnThread {
  std::string name;
  std::filesystem::path dir;  // /proc/self/task/<tid>
};

inline std::vector<OwnThread> own_threads() {
  std::vector<OwnThread> threads;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    threads.push_back({name, entry.path()});
  }
  return threads;
}

// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (auto& thread : own_threads()) names.push_back(std::move(thread.name));
  return names;
}

}  // namespace vantorel::test
