/*
 * Launches VLC, mpv or Streamlink as a separate process for a channel and remembers its process
 * id, so that a later launch or stop can kill it. A launch checks the name and address, stops the
 * channel's previous player, filters the extra arguments, finds the program, builds an argument
 * list and starts it as a process group leader. Records are kept under the lower-cased channel
 * name; `add` and `find` take the key as given, so their callers must lower it. One mutex guards
 * the records, and the stop functions hold it until the killed process is reaped.
 */
#include "services/player/external_players.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "services/kick_api/environment.hpp"
#include "services/logging/targets.hpp"

namespace vantorel::services::player {

using logging::kTargetPlayer;

namespace {

// The product name the players show in their window titles.
constexpr std::string_view kTitleSuffix = " - Vantorel";

// Texts the filter refuses anywhere in a lower-cased token.
constexpr std::string_view kRefusedTexts[] = {
    "--exec",        "--system",      "--command",    "--hook",       "--player-passthrough",
    "--script",      "--input-ipc-server", "--input-unix-socket", "--log-file", "--dump-stats",
    "--stream-record", "--record-file", "--output", "--sout",       "cmd.exe",
    "powershell",    "powershell.exe", "bash",      "sh"};

// Matches by substring on the lower-cased token, so a spelling such as "--Script-Opts=x" is caught
// by "--script". The short texts reach far: "--sharpen=1" is refused because it contains "sh".
bool refused_token(std::string_view token) {
  const std::string lower = core::unicode::to_lower(token);
  for (std::string_view text : kRefusedTexts) {
    if (lower.find(text) != std::string::npos) return true;
  }
  // The short output option is compared whole or up to its "=", not as a substring, so
  // "--osd-level=1" still passes.
  if (lower == "-o" || lower == "--o" || lower.starts_with("-o=") || lower.starts_with("--o=")) return true;
  return token.find_first_of(";&|") != std::string_view::npos;
}

// Its metadata can be read (a folder counts; a dangling link does not).
bool path_exists(const std::filesystem::path& path) {
  // With the error code overload a failed lookup, such as a folder that may not be entered, counts
  // as not existing instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

core::Result<void> check_channel_name(std::string_view name) {
  const std::string_view trimmed = core::unicode::trim(name);
  // The limit of 64 is in bytes. The loop below admits ASCII alone, so for an accepted name bytes
  // and characters are the same.
  if (trimmed.empty() || trimmed.size() > 64) {
    return core::fail(core::AppError::invalid_input("Kanal adı geçersiz uzunlukta"));
  }
  for (const char c : trimmed) {
    if (!core::ascii::is_alpha(c) && !core::ascii::is_digit(c) && c != '-' && c != '_') {
      return core::fail(core::AppError::invalid_input(
          "Kanal adı yalnızca harf, rakam, tire (-) ve alt çizgi (_) içerebilir"));
    }
  }
  return {};
}

core::Result<void> check_stream_url(std::string_view url) {
  const std::string_view trimmed = core::unicode::trim(url);
  if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://")) {
    return core::fail(core::AppError::invalid_input("Yayın bağlantısı geçerli bir HTTP/HTTPS URL'si olmalıdır"));
  }
  if (trimmed.find_first_of("\n\r\"'") != std::string_view::npos) {
    return core::fail(core::AppError::invalid_input("Yayın bağlantısı geçersiz karakterler içeriyor"));
  }
  return {};
}

// Streamlink reads the quality as a positional argument: one that begins
// with "-" would be taken as an option, and control characters have no place
// in a quality name.
core::Result<void> check_streamlink_quality(std::string_view quality) {
  bool control = false;
  for (const char c : quality) {
    // `char` may be signed. Without the cast the bytes of a non-ASCII letter, 0x80 and up, could
    // be negative and count as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) control = true;
  }
  if (quality.starts_with('-') || control) {
    return core::fail(core::AppError::invalid_input("Geçersiz yayın kalitesi"));
  }
  return {};
}

// Blocks until the child has ended. A wait interrupted by a signal is repeated; any other error,
// such as no such child, ends the loop.
void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- registry ---------------------------------------------------------------

void ExternalPlayerRegistry::add(std::string channel, ExternalPlayerProcess process) {
  std::lock_guard lock(mutex_);
  // `try_emplace` leaves an existing record untouched, so the older process id can still be read
  // and given to a reaper before it is overwritten.
  auto [it, inserted] = processes_.try_emplace(std::move(channel), process);
  if (!inserted) {
    // Two launches for one channel overlapped: the older player keeps running
    // on its own and no longer needs this record, only a reaper.
    if (it->second.pid > 0 && it->second.pid != process.pid) core::reap_in_background(it->second.pid);
    it->second = process;
  }
}

std::size_t ExternalPlayerRegistry::size() const {
  std::lock_guard lock(mutex_);
  return processes_.size();
}

// Returns a copy made under the lock. Another thread may stop that player right afterwards, so the
// id in it can be out of date.
std::optional<ExternalPlayerProcess> ExternalPlayerRegistry::find(const std::string& channel) const {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(channel);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}

void kill_process_tree(ExternalPlayerProcess process) {
  // Ids of 0 and below have special meanings to `kill`: 0 would signal this program's own group,
  // and -1 every process it may signal.
  if (process.pid <= 0) return;
  // The child is not reaped yet, so its id (and its group's) still names it.
  ::kill(-process.pid, SIGKILL);
  ::kill(process.pid, SIGKILL);
  // Waiting removes the dead child's entry from the process table. SIGKILL cannot be caught, so
  // the player cannot refuse to end.
  reap(process.pid);
}

void kill_external_players(ExternalPlayerRegistry& registry) {
  std::lock_guard lock(registry.mutex_);
  // The lock is held throughout, so a launch on another thread cannot add a record between the
  // kills and the clear.
  for (auto& [name, process] : registry.processes_) kill_process_tree(process);
  registry.processes_.clear();
}

void stop_external_player(ExternalPlayerRegistry& registry, std::string_view channel_name) {
  std::lock_guard lock(registry.mutex_);
  auto it = registry.processes_.find(core::unicode::to_lower(channel_name));
  if (it == registry.processes_.end()) return;
  // Copied out because erasing the entry invalidates the iterator.
  const ExternalPlayerProcess process = it->second;
  registry.processes_.erase(it);
  kill_process_tree(process);
}

// ---- finders ----------------------------------------------------------------

const PlayerSearch& PlayerSearch::standard() {
  // Built on first use and shared from then on; the language makes this initialisation happen once
  // even with several threads.
  static const PlayerSearch search;
  return search;
}

// Tries the folders from left to right and returns the first hit. Empty entries are skipped rather
// than read as the current folder: "/usr/bin::/opt/bin" looks in /usr/bin and then /opt/bin.
std::optional<std::string> find_in_path(std::string_view program, const std::optional<std::string>& path_value) {
  if (!path_value) return std::nullopt;
  std::string_view rest = *path_value;
  while (true) {
    const std::size_t colon = rest.find(':');
    // For the last entry `colon` is `npos`, and `substr` then takes all that remains.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (path_exists(candidate)) return candidate.string();
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_in_path(std::string_view program) {
  const char* value = std::getenv("PATH");
  // An unset PATH, or one that is not valid UTF-8, counts as nothing found.
  if (value == nullptr || !core::unicode::is_valid_utf8(value)) return std::nullopt;
  return find_in_path(program, std::string(value));
}

// Looks at the configured path, then the install folders, then PATH. A configured path that is
// blank or does not exist is no error; the search just goes on.
std::optional<std::string> find_program(std::string_view program, std::string_view configured,
                                        const PlayerSearch& search) {
  if (!core::unicode::trim(configured).empty() && path_exists(std::filesystem::path(configured))) {
    return std::string(configured);
  }
  for (const auto& dir : search.install_dirs) {
    const std::filesystem::path candidate = dir / program;
    if (path_exists(candidate)) return candidate.string();
  }
  // A PATH value carried by `search` replaces the environment's and is not added to it.
  return search.path_value ? find_in_path(program, search.path_value) : find_in_path(program);
}

std::optional<std::string> find_vlc(std::string_view configured, const PlayerSearch& search) {
  return find_program("vlc", configured, search);
}

std::optional<std::string> find_mpv(std::string_view configured, const PlayerSearch& search) {
  return find_program("mpv", configured, search);
}

std::optional<std::string> find_streamlink(std::string_view configured, const PlayerSearch& search) {
  return find_program("streamlink", configured, search);
}

// ---- command lines ----------------------------------------------------------

std::vector<std::string> filter_player_args(std::string_view extra_args) {
  std::vector<std::string> accepted;
  for (std::string_view token : core::unicode::split_white_space(extra_args)) {
    if (refused_token(token)) {
      core::log::warn(kTargetPlayer, "Güvenlik filtresi tarafından engellenen oynatıcı argümanı: {}", token);
      continue;
    }
    accepted.emplace_back(token);
  }
  return accepted;
}

PlayerKind player_kind(std::string_view player_type) {
  if (core::ascii::iequals(player_type, "mpv")) return PlayerKind::Mpv;
  if (core::ascii::iequals(player_type, "streamlink")) return PlayerKind::Streamlink;
  // Any other name, an empty one included, means VLC.
  return PlayerKind::Vlc;
}

// Each argument is its own list element, so the spaces in the title need no quoting. A program
// that cannot be found ends in a player-not-found error, before anything is started.
core::Result<PlayerCommand> build_player_command(const LaunchRequest& request,
                                                 const std::vector<std::string>& accepted_args,
                                                 const PlayerSearch& search) {
  const std::string title = fmt::format("{}{}", request.channel_name, kTitleSuffix);
  PlayerCommand command;
  switch (player_kind(request.player_type)) {
    case PlayerKind::Mpv: {
      auto program = find_mpv(request.player_path, search);
      if (!program) return core::fail(core::AppError::player_not_found("MPV Player bulunamadı"));
      command.program = std::move(*program);
      command.args.push_back("--title=" + title);
      command.args.insert(command.args.end(), accepted_args.begin(), accepted_args.end());
      // "--" ends the options, so the address is read as something to play. The accepted arguments
      // must stand before it to work as options.
      command.args.push_back("--");
      command.args.push_back(request.url);
      return command;
    }
    case PlayerKind::Streamlink: {
      auto program = find_streamlink(request.streamlink_path, search);
      if (!program) return core::fail(core::AppError::player_not_found("Streamlink bulunamadı"));
      if (auto quality = check_streamlink_quality(request.quality); !quality) {
        return core::fail(std::move(quality.error()));
      }
      // The same configured path goes to both searches. If it exists, the VLC search returns it
      // whatever program it names: an existing "/usr/bin/mpv" is chosen here, and the mpv search
      // is not run. If neither search finds anything, the bare name "vlc" is passed on below.
      std::optional<std::string> player = find_vlc(request.player_path, search);
      if (!player) player = find_mpv(request.player_path, search);
      command.program = std::move(*program);
      // Streamlink gets the channel's page and the quality and works out the stream itself;
      // `request.url` is not used in this case.
      command.args = {fmt::format("{}/{}", kick_api::KICK_WEB_ROOT, request.channel_name),
                      request.quality,
                      "--player",
                      player.value_or("vlc"),
                      "--title",
                      title};
      command.args.insert(command.args.end(), accepted_args.begin(), accepted_args.end());
      return command;
    }
    case PlayerKind::Vlc: {
      auto program = find_vlc(request.player_path, search);
      if (!program) return core::fail(core::AppError::player_not_found("VLC Media Player bulunamadı"));
      command.program = std::move(*program);
      command.args = {"--no-video-title-show", "--network-caching=800", "--meta-title=" + title};
      command.args.insert(command.args.end(), accepted_args.begin(), accepted_args.end());
      command.args.push_back("--");
      command.args.push_back(request.url);
      return command;
    }
  }
  // `player_kind` yields just the three kinds handled above, each of which returns, so this covers
  // an enum value outside them.
  return core::fail(core::AppError::general("Bilinmeyen oynatıcı türü"));
}

core::Result<void> launch_external_player(ExternalPlayerRegistry& registry, const LaunchRequest& request,
                                          const PlayerSearch& search) {
  // Both checks come before the stop, so a refused name or address leaves the channel's running
  // player alone.
  if (auto name = check_channel_name(request.channel_name); !name) return core::fail(std::move(name.error()));
  if (auto url = check_stream_url(request.url); !url) return core::fail(std::move(url.error()));

  // The channel's previous player goes first, even when the start below fails.
  stop_external_player(registry, request.channel_name);

  const std::vector<std::string> accepted = filter_player_args(request.extra_args);
  auto command = build_player_command(request, accepted, search);
  if (!command) return core::fail(std::move(command.error()));

  // As a group leader the child's id is also its group's id, which `kill_process_tree` relies on
  // to reach the processes it starts. The registry is not locked between the stop above and the
  // `add` below, so two launches for one channel can overlap; `add` settles that.
  auto pid = core::spawn_group_leader(command->program, command->args);
  if (!pid) return core::fail(std::move(pid.error()));

  // Lower-cased as in `stop_external_player`, so "Foo" and "foo" share one record.
  registry.add(core::unicode::to_lower(request.channel_name), ExternalPlayerProcess{*pid});
  core::log::info(kTargetPlayer, "Harici oynatıcı başlatıldı: kanal={}, oynatıcı={}", request.channel_name,
                  request.player_type);
  return {};
}

}  // namespace vantorel::services::player
