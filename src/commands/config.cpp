#include "commands/config.hpp"

#include "services/logging/logging.hpp"

namespace vantorel::commands::config {

namespace logging = services::logging;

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
  core::Result<std::string> folder = co_await runtime.run_blocking([] { return logging::open_logs_dir(); });
  if (!folder) co_return core::fail(std::move(folder.error()));
  co_return nlohmann::ordered_json(std::move(*folder));
}

}  // namespace vantorel::commands::config
