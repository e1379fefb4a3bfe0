#pragma once

// The external player processes (VLC, mpv, streamlink) that are running,
// keyed by channel name. Each runs in its own process group so that stopping
// it ends everything it started.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vantorel::services::player {

struct ExternalPlayerProcess {
  pid_t pid = 0;  // also the process group id
};

class ExternalPlayerRegistry {
 public:
  void add(std::string channel, ExternalPlayerProcess process);
  std::size_t size() const;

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

}  // namespace vantorel::services::player
