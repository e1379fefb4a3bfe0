#pragma once

#include <atomic>

namespace vantorel::services::polling {

// The shared channel-list state. The setup hook sets `running` once, so the
// polling task is never started twice.
struct PollingService {
  std::atomic<bool> running{false};
};

}  // namespace vantorel::services::polling
