/*
 * Ends background work in a fixed order: the updater, the runtime, then leftover batch folders.
 */
#include "app/stop_workers.hpp"

#include "services/kick_api/curl.hpp"

namespace vantorel::app {

void stop_workers(core::AsyncRuntime& runtime, services::updater::Updater* updater) {
  if (updater != nullptr) updater->stop();
  runtime.stop();
  services::kick_api::remove_batch_folders_in_use();
}

}  // namespace vantorel::app
