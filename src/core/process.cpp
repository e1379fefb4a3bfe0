#include "core/process.hpp"

#include "core/spawn_settings.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace vantorel::core {

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is left unreaped rather than failing a
    // start or a clean-up that already happened.
  }
}

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return fail(AppError::from_errno(ENOENT));

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnSettings settings;
  if (int rc = settings.prepare(); rc != 0) return fail(AppError::from_errno(rc));
  if (int rc = settings.null_to(STDIN_FILENO, O_RDONLY); rc != 0) return fail(AppError::from_errno(rc));

  pid_t pid = 0;
  // posix_spawnp returns the error number itself; glibc also reports a failed
  // exec (a missing program gives ENOENT) this way.
  const int rc = ::posix_spawnp(&pid, program.c_str(), settings.actions(), settings.attr(), argv.data(), environ);
  if (rc != 0) return fail(AppError::from_errno(rc));
  reap_in_background(pid);
  return pid;
}

}  // namespace vantorel::core
