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

ProgramStarter& program_starter() {
  // Never destroyed: its thread waits on it until the process ends.
  static ProgramStarter* const starter = new ProgramStarter();
  return *starter;
}

}  // namespace

ProgramStarter::ProgramStarter(ThreadMaker make_thread) : make_thread_(std::move(make_thread)) {
  if (!make_thread_) make_thread_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

ProgramStarter::~ProgramStarter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int ProgramStarter::run(const std::function<int()>& start) {
  std::lock_guard one_at_a_time(callers_);
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) {
    // Tried again on every start until it exists: one refusal (the thread
    // limit reached for a moment) must not refuse every later start.
    try {
      thread_ = make_thread_([this] { serve(); });
    } catch (const std::system_error&) {
      return EAGAIN;
    }
    if (!thread_.joinable()) return EAGAIN;
  }
  job_ = &start;
  done_ = false;
  changed_.notify_all();
  changed_.wait(lock, [this] { return done_; });
  return result_;
}

void ProgramStarter::serve() {
  const bool own_context = ::unshare(CLONE_FS) == 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return job_ != nullptr || stopping_; });
    if (job_ == nullptr) return;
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
  return program_starter().run(start);
}

}  // namespace vantorel::core
