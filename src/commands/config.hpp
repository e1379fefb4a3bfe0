#pragma once

// Page commands of the settings area: the log commands.

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/error.hpp"

namespace vantorel::commands::config {

// Empties the recent log lines and app.log; answers null.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> clear_logs(core::AsyncRuntime& runtime);
// The recent log lines, oldest first, as an array of strings.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> get_recent_logs();
// Shows the log folder in the file manager and answers with the folder's path.
core::asio::awaitable<core::Result<nlohmann::ordered_json>> open_logs_dir(core::AsyncRuntime& runtime);

}  // namespace vantorel::commands::config
