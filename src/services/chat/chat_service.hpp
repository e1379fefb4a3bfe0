#pragma once

#include <atomic>
#include <cstdint>

namespace vantorel::services::chat {

// The chat record: the connection generation that makes stale chat tasks end.
struct ChatService {
  std::atomic<std::uint64_t> generation{0};
};

}  // namespace vantorel::services::chat
