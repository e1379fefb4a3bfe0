#pragma once

// What the programs this program starts get from it: the environment the user
// started the program with (settings the program makes for the helper
// processes of its libraries stay out), and the file-creation mask the process
// was started with, which no thread of this process ever creates a file with.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/spawn_settings.hpp"

namespace vantorel::core {

// Sets `name` to `value` in this process's environment when it has no value
// for it, for the helper processes that libraries start from this process on
// their own (WebKit's read their rendering settings so). The programs this
// program starts itself never get a variable set here; a value the user's
// environment gave (also an empty one) stays, and reaches them as before.
// Call at start, before threads that read the environment exist.
void set_for_library_helpers(std::string_view name, std::string_view value);

// The environment a started program gets: this process's, less the variables
// set_for_library_helpers added, with `extra` added (an entry of the same name
// is replaced). The strings live in `storage`; the list ends with a null.
std::vector<char*> child_environment(const std::vector<std::pair<std::string, std::string>>& extra,
                                     std::vector<std::string>& storage);

enum class ProgramLookup { SearchPath, AsWritten };

// posix_spawnp (SearchPath) or posix_spawn with `settings`. Once the program's
// own new files are private (make_new_files_private), the start runs on one
// thread kept for starting programs: that thread has a file-system context of
// its own holding the mask the process was started with, and it never starts a
// thread, so the started program is the only one to get that mask; every
// thread of this process, whenever and by whom it was made, keeps the private
// one. The caller waits for the start. Returns posix_spawn's error number (0:
// started, `pid` set).
int start_program(pid_t& pid, const char* program, ProgramLookup lookup, SpawnSettings& settings,
                  char* const argv[], char* const envp[]);

// The thread kept for starting programs (see start_program). It leaves the
// process's shared file-system context first thing and then holds the start
// mask in its own; it runs nothing but the starts it is handed, one at a
// time, so no other thread ever shares that context. The thread is made by
// the first start; when it cannot be made (EAGAIN near the thread limit) that
// start fails with EAGAIN and the next one tries again.
class ProgramStarter {
 public:
  // Makes the thread that runs `body`; throws std::system_error when it
  // cannot (as the std::thread constructor does, the default).
  using ThreadMaker = std::function<std::thread(std::function<void()> body)>;

  explicit ProgramStarter(ThreadMaker make_thread = {});
  // Ends and joins the thread (the program's own starter is never destroyed).
  ~ProgramStarter();
  ProgramStarter(const ProgramStarter&) = delete;
  ProgramStarter& operator=(const ProgramStarter&) = delete;

  // Runs `start` on the thread and returns its answer; EAGAIN, without
  // running it, when the thread does not exist and cannot be made now.
  int run(const std::function<int()>& start);

 private:
  void serve();

  ThreadMaker make_thread_;
  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool stopping_ = false;
  const std::function<int()>* job_ = nullptr;
  bool done_ = false;
  int result_ = 0;
};

}  // namespace vantorel::core
