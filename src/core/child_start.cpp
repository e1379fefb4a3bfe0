#include "core/child_start.hpp"

#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/file_io.hpp"

extern char** environ;

namespace vantorel::core {

namespace {

std::mutex g_helper_names_mutex;
std::set<std::string, std::less<>> g_helper_names;  // set by set_for_library_helpers, not by the user

// The one thread that starts programs. It leaves the process's shared
// file-system context first thing and then holds the start mask in its own;
// it runs nothing but posix_spawn calls, so no thread ever shares that context.
class Starter {
 public:
  static Starter& get() {
    // Never destroyed: the thread waits on it until the process ends.
    static Starter* const starter = new Starter();
    return *starter;
  }

  int run(const std::function<int()>& start) {
    std::lock_guard one_at_a_time(callers_);
    std::unique_lock lock(mutex_);
    if (!thread_tried_) {
      thread_tried_ = true;
      try {
        std::thread([this] { serve(); }).detach();
        thread_running_ = true;
      } catch (const std::system_error&) {
      }
    }
    if (!thread_running_) return EAGAIN;
    job_ = &start;
    done_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    return result_;
  }

 private:
  void serve() {
    const bool own_context = ::unshare(CLONE_FS) == 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return job_ != nullptr; });
      const std::function<int()>* job = std::exchange(job_, nullptr);
      lock.unlock();
      // Without a context of its own the mask would reach every thread: the
      // programs then get the private one, as the process's own files do.
      if (own_context) {
        if (const auto mask = start_file_mask()) (void)::umask(*mask);
      }
      const int rc = (*job)();
      lock.lock();
      result_ = rc;
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool thread_tried_ = false;
  bool thread_running_ = false;
  const std::function<int()>* job_ = nullptr;
  bool done_ = false;
  int result_ = 0;
};

}  // namespace

void set_for_library_helpers(std::string_view name, std::string_view value) {
  const std::string key(name);
  std::lock_guard lock(g_helper_names_mutex);
  if (std::getenv(key.c_str()) != nullptr) {
    g_helper_names.erase(key);  // the user's own value
    return;
  }
  if (::setenv(key.c_str(), std::string(value).c_str(), 0) == 0) g_helper_names.insert(key);
}

std::vector<char*> child_environment(const std::vector<std::pair<std::string, std::string>>& extra,
                                     std::vector<std::string>& storage) {
  storage.clear();
  {
    std::lock_guard lock(g_helper_names_mutex);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      if (g_helper_names.contains(name)) continue;
      bool replaced = false;
      for (const auto& [extra_name, value] : extra) replaced = replaced || extra_name == name;
      if (!replaced) storage.emplace_back(text);
    }
  }
  for (const auto& [name, value] : extra) storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(storage.size() + 1);
  for (auto& entry : storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

int start_program(pid_t& pid, const char* program, ProgramLookup lookup, SpawnSettings& settings,
                  char* const argv[], char* const envp[]) {
  const std::function<int()> start = [&] {
    return lookup == ProgramLookup::SearchPath
               ? ::posix_spawnp(&pid, program, settings.actions(), settings.attr(), argv, envp)
               : ::posix_spawn(&pid, program, settings.actions(), settings.attr(), argv, envp);
  };
  // Before the program's files are made private the process mask is the start mask anyway.
  if (!start_file_mask()) return start();
  return Starter::get().run(start);
}

}  // namespace vantorel::core
