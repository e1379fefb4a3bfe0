#include "services/player/external_players.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <vector>

#include "core/unicode.hpp"

namespace vantorel::services::player {

namespace {

// The group gets SIGKILL (the equivalent of ending the whole process tree by
// force); the child itself is then reaped so that no zombie remains.
void end_process_tree(const ExternalPlayerProcess& process) {
  if (process.pid <= 0) return;
  ::kill(-process.pid, SIGKILL);
  ::kill(process.pid, SIGKILL);
  while (::waitpid(process.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void ExternalPlayerRegistry::add(std::string channel, ExternalPlayerProcess process) {
  std::lock_guard lock(mutex_);
  processes_[std::move(channel)] = process;
}

std::size_t ExternalPlayerRegistry::size() const {
  std::lock_guard lock(mutex_);
  return processes_.size();
}

void kill_external_players(ExternalPlayerRegistry& registry) {
  std::vector<ExternalPlayerProcess> ended;
  {
    std::lock_guard lock(registry.mutex_);
    for (auto& [name, process] : registry.processes_) ended.push_back(process);
    registry.processes_.clear();
  }
  for (const auto& process : ended) end_process_tree(process);
}

void stop_external_player(ExternalPlayerRegistry& registry, std::string_view channel_name) {
  std::optional<ExternalPlayerProcess> found;
  {
    std::lock_guard lock(registry.mutex_);
    auto it = registry.processes_.find(core::unicode::to_lower(channel_name));
    if (it == registry.processes_.end()) return;
    found = it->second;
    registry.processes_.erase(it);
  }
  end_process_tree(*found);
}

}  // namespace vantorel::services::player
