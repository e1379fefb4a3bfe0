#pragma once

// The page's commands: the table of the 49 command names, and the dispatcher
// that decodes a call's arguments, runs the command and answers the call.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/shell.hpp"
#include "platform/web_views.hpp"
#include "services/mpv_player/player_manager.hpp"

namespace vantorel::app {

// The records that commands may receive besides their arguments.
struct CommandContext {
  std::shared_ptr<AppState> state;                              // "state"
  std::shared_ptr<services::mpv_player::MpvPlayerManager> mpv;  // "mpv"
  platform::Shell* shell = nullptr;                             // the application handle
  platform::WebViews* web_views = nullptr;                      // its web-view windows (may be absent)
};

// Which records a command receives; the dispatcher refuses to run a command
// whose records are not set up, so a body may rely on them.
namespace receives {
inline constexpr unsigned kNothing = 0;
inline constexpr unsigned kState = 1u << 0;
inline constexpr unsigned kMpv = 1u << 1;
inline constexpr unsigned kShell = 1u << 2;
}  // namespace receives

// What a running command body is given.
struct CommandEnv {
  std::string_view command;  // the command's name
  core::AsyncRuntime& runtime;
  CommandContext context;
};

// Answers one call exactly once; may be called from any thread. ok=false
// carries the error as a JSON string.
using Reply = platform::Reply;

// What a call is answered with: ok and the value, or not ok and the error text.
struct CommandOutcome {
  bool ok = false;
  nlohmann::ordered_json value;
};

class Dispatcher {
 public:
  // `context` is asked for the records once per call, on the thread that runs
  // the command (a runtime worker), so it must be safe to call from any thread.
  Dispatcher(core::AsyncRuntime& runtime, std::function<CommandContext()> context);

  // True when `name` is one of the 49 commands (compared byte for byte); the
  // call is then answered through `reply`: at once for kick_format_message,
  // otherwise from a task on the runtime, after invoke has returned. False for
  // any other name, and `reply` is not called (the shell answers those).
  bool invoke(std::string_view name, std::string_view args_json, Reply reply);

 private:
  core::AsyncRuntime& runtime_;
  std::function<CommandContext()> context_;
};

// The 49 command names in the order of the command table.
const std::vector<std::string_view>& command_names();

// The argument keys a command reads, in its argument record's order; empty for
// a command without arguments and for an unknown name.
std::vector<std::string_view> command_arg_keys(std::string_view name);

}  // namespace vantorel::app
