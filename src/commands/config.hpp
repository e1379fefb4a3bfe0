#pragma once

// Page commands of the settings area: the configuration record, the test
// sound and the log commands.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "app/state.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "services/config/app_config.hpp"

namespace vantorel::commands::config {

// The stored configuration, copied under the read lock, in its compact form.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> get_config(core::AsyncRuntime& runtime,
                                                                       app::AppState& state);
// Saves `new_config` to config.json and then replaces the stored record with
// it; the configuration write lock is held from the save through the swap, so
// overlapping replacements leave file and memory holding the same record. A
// failed save leaves memory as it was. Answers the record as stored.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> update_config(core::AsyncRuntime& runtime,
                                                                          app::AppState& state,
                                                                          services::config::AppConfig new_config);
// update_config with AppConfig::defaults().
core::asio::awaitable<core::Result<nlohmann::ordered_json>> reset_config(core::AsyncRuntime& runtime,
                                                                         app::AppState& state);
// Queues the alert sound (the given file, or the chime for `is_alert`) and
// answers null at once.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> play_test_sound(
    app::AppState& state, std::optional<std::string> custom_sound_path, bool is_alert);

// Empties the recent log lines and app.log; answers null.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> clear_logs(core::AsyncRuntime& runtime);
// The recent log lines, oldest first, as an array of strings.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> get_recent_logs();
// Shows the log folder in the file manager and answers with the folder's path.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> open_logs_dir(core::AsyncRuntime& runtime);

}  // namespace vantorel::commands::config
