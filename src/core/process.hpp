#pragma once

// Starting helper programs. This is the small fire-and-forget form: the child
// is not waited for by the caller, but a background thread reaps it so that no
// zombie stays behind.

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.hpp"

namespace vantorel::core {

// Starts `program` (looked up on PATH when it has no slash) with `args` after
// the program name. The child runs in its own process group with stdin from
// /dev/null and inherits stdout, stderr and the environment (see
// child_environment). Fails with Io when the program cannot be started
// (ENOENT when it is missing).
Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Waits for the child `pid` on a background thread so that it leaves no zombie.
void reap_in_background(pid_t pid);

// Starts `program` as the leader of a new process group, for a caller that
// keeps the child and reaps it itself. The path is used as written (no PATH
// search; a name without a slash is relative to the working directory). The
// child gets stdin from /dev/null, inherits stdout, stderr and the
// environment (see child_environment), and receives no other open descriptor
// of this process. Fails with Io when the program cannot be started.
Result<pid_t> spawn_group_leader(const std::string& program, const std::vector<std::string>& args);

}  // namespace vantorel::core
