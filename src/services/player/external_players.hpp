#pragma once

// The external player programs (VLC, mpv, streamlink): finding them, the
// filter for the user's extra arguments, their command lines, starting one for
// a channel and the registry of the running ones, keyed by lower-case channel
// name. Each player leads its own process group, so that stopping it ends
// everything it started; the registry keeps the child unreaped until it is
// stopped, which also keeps its process id from being reused meanwhile.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantorel::services::player {

struct ExternalPlayerProcess {
  pid_t pid = 0;  // also the process group id
};

class ExternalPlayerRegistry {
 public:
  // Records the child under `channel` (already lower-cased). A record already
  // there is replaced; its process keeps running and is reaped in the
  // background once it ends.
  void add(std::string channel, ExternalPlayerProcess process);
  std::size_t size() const;
  std::optional<ExternalPlayerProcess> find(const std::string& channel) const;

 private:
  friend void kill_external_players(ExternalPlayerRegistry& registry);
  friend void stop_external_player(ExternalPlayerRegistry& registry, std::string_view channel_name);
  mutable std::mutex mutex_;
  std::map<std::string, ExternalPlayerProcess> processes_;
};

// Removes every entry and ends each process group, reaping the children.
void kill_external_players(ExternalPlayerRegistry& registry);

// Ends the player of one channel (looked up by the lower-case name), if any.
void stop_external_player(ExternalPlayerRegistry& registry, std::string_view channel_name);

// Ends the child's process group by force, then the child itself, and reaps
// the child. Never fails.
void kill_process_tree(ExternalPlayerProcess process);

// ---- finding the programs ---------------------------------------------------

// Where the finders look after the configured path: fixed install folders,
// then the folders of a search path.
struct PlayerSearch {
  std::vector<std::filesystem::path> install_dirs = {"/usr/bin", "/usr/local/bin"};
  // The PATH value to search; none = the process's own PATH.
  std::optional<std::string> path_value;

  static const PlayerSearch& standard();
};

// The first folder of `path_value` (":"-separated, empty entries skipped)
// that holds `program`, joined with it; none when no folder has it.
std::optional<std::string> find_in_path(std::string_view program, const std::optional<std::string>& path_value);
std::optional<std::string> find_in_path(std::string_view program);

// The configured path when it is not blank and exists (a folder counts), as
// written; else the first install folder that has the program; else the
// search path.
std::optional<std::string> find_program(std::string_view program, std::string_view configured,
                                        const PlayerSearch& search = PlayerSearch::standard());
std::optional<std::string> find_vlc(std::string_view configured, const PlayerSearch& search = PlayerSearch::standard());
std::optional<std::string> find_mpv(std::string_view configured, const PlayerSearch& search = PlayerSearch::standard());
std::optional<std::string> find_streamlink(std::string_view configured,
                                           const PlayerSearch& search = PlayerSearch::standard());

// ---- command lines ----------------------------------------------------------

// The user's extra player arguments that pass the security filter, in order:
// the text split at white space (no quoting), each token kept as written
// unless it names a way to run commands, load scripts, open control sockets
// or write files, or holds ";", "&" or "|". Each refused token is logged.
std::vector<std::string> filter_player_args(std::string_view extra_args);

enum class PlayerKind { Vlc, Mpv, Streamlink };

// "mpv" and "streamlink" (any ASCII letter case) choose those; anything else VLC.
PlayerKind player_kind(std::string_view player_type);

struct PlayerCommand {
  std::string program;
  std::vector<std::string> args;
};

struct LaunchRequest {
  std::string channel_name;  // as normalised by the caller
  std::string player_type;   // as configured
  std::string url;
  std::string player_path;  // the configured mpv path for mpv, else the VLC path
  std::string streamlink_path;
  std::string quality;
  std::string extra_args;  // the user's extra player arguments
};

// The program and its arguments for the request, the accepted extra
// arguments given. PlayerNotFound when the program cannot be found; for
// streamlink, InvalidInput when the quality could be read as an option.
core::Result<PlayerCommand> build_player_command(const LaunchRequest& request,
                                                 const std::vector<std::string>& accepted_args,
                                                 const PlayerSearch& search = PlayerSearch::standard());

// Checks the name and the URL, ends the channel's previous player, builds
// the command line, starts the program and records it.
core::Result<void> launch_external_player(ExternalPlayerRegistry& registry, const LaunchRequest& request,
                                          const PlayerSearch& search = PlayerSearch::standard());

}  // namespace vantorel::services::player
