#pragma once

// Running a helper program to its end and collecting what it wrote: the child
// gets its own process group, optional bytes on stdin, stderr thrown away
// unless asked for, and its stdout is read and its exit awaited without
// blocking a worker thread.
// Every child is reaped, also when the caller's task is torn down early.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vantorel::core {

struct ProcessSpec {
  // Looked up on PATH when it has no slash.
  std::filesystem::path program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Written to the child's stdin, which is then closed; none means /dev/null.
  std::optional<std::string> stdin_data;
  // The most stdout bytes to keep; past that the child's process group is
  // killed. 0 means no limit.
  std::size_t max_stdout_bytes = 0;
  // Sends stdout to /dev/null instead of reading it.
  bool discard_stdout = false;
  // Variables added to (or replacing those of the same name in) the
  // environment the child gets (see child_environment), as name and value.
  std::vector<std::pair<std::string, std::string>> extra_env = {};
  // Reads stderr into `stderr_data` (up to `max_stdout_bytes` as well) instead
  // of sending it to /dev/null.
  bool capture_stderr = false;
};

struct ProcessOutput {
  // The exit status, or minus the number of the signal that ended the child.
  // Never 0 when `truncated` is set.
  int exit_code = 0;
  std::string stdout_data;
  // Only with `capture_stderr`.
  std::string stderr_data;
  // stdout (or captured stderr) went past `max_stdout_bytes`: reading stopped there and the child
  // was killed.
  bool truncated = false;
};

// Starts the program and waits for it on the caller's executor. Fails with Io
// (the system's error number) when the program cannot be started (ENOENT when
// it does not exist), or when the wait for its exit is cancelled (the child is
// then killed and reaped in the background).
boost::asio::awaitable<Result<ProcessOutput>> run_process(ProcessSpec spec);

}  // namespace vantorel::core
