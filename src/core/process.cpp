#include "core/process.hpp"

#include "core/child_start.hpp"
#include "core/spawn_settings.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace vantorel::core {

namespace {

// The program name followed by the arguments, as posix_spawn takes them.
class ArgumentVector {
 public:
  ArgumentVector(const std::string& program, const std::vector<std::string>& args) {
    owned_.reserve(args.size() + 1);
    owned_.push_back(program);
    owned_.insert(owned_.end(), args.begin(), args.end());
    pointers_.reserve(owned_.size() + 1);
    for (auto& arg : owned_) pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
  }
  char* const* data() { return pointers_.data(); }

 private:
  std::vector<std::string> owned_;
  std::vector<char*> pointers_;
};

// A new process group with stdin from /dev/null; `close_others` also keeps
// every descriptor above stderr out of the child.
Result<pid_t> spawn_with_null_stdin(const std::string& program, const std::vector<std::string>& args,
                                    ProgramLookup lookup, bool close_others) {
  if (program.empty()) return fail(AppError::from_errno(ENOENT));
  ArgumentVector argv(program, args);

  SpawnSettings settings;
  if (int rc = settings.prepare(); rc != 0) return fail(AppError::from_errno(rc));
  if (int rc = settings.null_to(STDIN_FILENO, O_RDONLY); rc != 0) return fail(AppError::from_errno(rc));
  if (close_others) {
    if (int rc = settings.close_from(STDERR_FILENO + 1); rc != 0) return fail(AppError::from_errno(rc));
  }

  std::vector<std::string> env_storage;
  const auto envp = child_environment({}, env_storage);
  pid_t pid = 0;
  // posix_spawn returns the error number itself; glibc also reports a failed
  // exec (a missing program gives ENOENT) this way.
  const int rc = start_program(pid, program.c_str(), lookup, settings, argv.data(), envp.data());
  if (rc != 0) return fail(AppError::from_errno(rc));
  return pid;
}

}  // namespace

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
  auto pid = spawn_with_null_stdin(program, args, ProgramLookup::SearchPath, false);
  if (pid) reap_in_background(*pid);
  return pid;
}

Result<pid_t> spawn_group_leader(const std::string& program, const std::vector<std::string>& args) {
  // Whatever a library opened without O_CLOEXEC stays out of the child too.
  return spawn_with_null_stdin(program, args, ProgramLookup::AsWritten, true);
}

}  // namespace vantorel::core
