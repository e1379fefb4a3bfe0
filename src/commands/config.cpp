/*
 * Answers the settings page's commands with JSON values: it reads, replaces or resets the
 * configuration, plays a test sound and serves the logs. Update and reset go through one
 * replacement routine, which saves the new record before it becomes the one in memory. Reading
 * takes the same lock only long enough to copy the record. Saving, emptying the logs and opening
 * their folder run as blocking jobs on the runtime, so the coroutine suspends instead of holding
 * up the thread it runs on.
 */
#include "commands/config.hpp"

#include <memory>
#include <utility>

#include "services/config/config_file.hpp"
#include "services/logging/logging.hpp"
#include "services/sound/sound.hpp"

namespace vantorel::commands::config {

namespace logging = services::logging;
using services::config::AppConfig;

namespace {

// Parses the record's own to_json text, so the answer has the keys to_json writes, in the order it
// writes them; plain json would sort them by name. parse throws on malformed text, so to_json must
// yield valid JSON.
nlohmann::ordered_json reply_for(const AppConfig& config) { return nlohmann::ordered_json::parse(config.to_json()); }

// Saves first and swaps after, both under the write lock: two overlapping
// replacements are serialised, so config.json and memory always end up with
// the same record. A failed save keeps the record in memory as it was.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> replace_config(core::AsyncRuntime& runtime,
                                                                           app::AppState& state,
                                                                           AppConfig new_config) {
  const app::SharedConfig config_lock = state.config;
  // The blocking job captures this copy of the shared pointer, so the paths stay valid while it
  // runs.
  const std::shared_ptr<const services::config::ConfigPaths> paths = state.paths;
  // Shared and const, because the job and this coroutine both read the record: it is saved, copied
  // into memory and turned into the answer.
  auto next = std::make_shared<const AppConfig>(std::move(new_config));

  auto locking = config_lock->write();
  auto guard = co_await std::move(locking);

  auto write_file = [paths, next] { return services::config::save_config(paths->config_path, *next); };
  auto saving = runtime.run_blocking(std::move(write_file));
  core::Result<void> saved = co_await std::move(saving);
  if (!saved) co_return core::fail(std::move(saved.error()));

  *guard = *next;
  // Releases the write lock before the answer is built. Nothing can change next any more, so
  // reply_for needs no lock.
  guard.reset();
  co_return reply_for(*next);
}

}  // namespace

core::asio::awaitable<core::Result<nlohmann::ordered_json>> get_config(core::AsyncRuntime&, app::AppState& state) {
  const app::SharedConfig config_lock = state.config;
  // Filled inside the inner scope and converted after it, so a writer waits for the copy but not
  // for the JSON work.
  AppConfig copy;
  {
    auto locking = config_lock->read();
    auto guard = co_await std::move(locking);
    copy = *guard;
  }
  co_return reply_for(copy);
}

core::asio::awaitable<core::Result<nlohmann::ordered_json>> update_config(core::AsyncRuntime& runtime,
                                                                          app::AppState& state,
                                                                          AppConfig new_config) {
  auto replacing = replace_config(runtime, state, std::move(new_config));
  co_return co_await std::move(replacing);
}

core::asio::awaitable<core::Result<nlohmann::ordered_json>> reset_config(core::AsyncRuntime& runtime,
                                                                         app::AppState& state) {
  AppConfig defaults = AppConfig::defaults();
  auto replacing = replace_config(runtime, state, std::move(defaults));
  co_return co_await std::move(replacing);
}

core::asio::awaitable<core::Result<nlohmann::ordered_json>> play_test_sound(
    app::AppState&, std::optional<std::string> custom_sound_path, bool is_alert) {
  // The player queues the sound and returns; failures end up in the log only.
  (void)services::sound::play_alert_sound(std::move(custom_sound_path), is_alert);
  co_return nlohmann::ordered_json(nullptr);
}

core::asio::awaitable<core::Result<nlohmann::ordered_json>> clear_logs(core::AsyncRuntime& runtime) {
  // Truncating app.log is file work: keep it off the task workers.
  co_await runtime.run_blocking([] {
    logging::clear_logs();
    return 0;
  });
  co_return nlohmann::ordered_json(nullptr);
}

core::asio::awaitable<core::Result<nlohmann::ordered_json>> get_recent_logs() {
  co_return nlohmann::ordered_json(logging::get_recent_logs());
}

core::asio::awaitable<core::Result<nlohmann::ordered_json>> open_logs_dir(core::AsyncRuntime& runtime) {
  // The job returns a Result itself, so a folder that cannot be opened arrives here as an error
  // value to pass on.
  core::Result<std::string> folder = co_await runtime.run_blocking([] { return logging::open_logs_dir(); });
  if (!folder) co_return core::fail(std::move(folder.error()));
  co_return nlohmann::ordered_json(std::move(*folder));
}

}  // namespace vantorel::commands::config
