// Feeds arbitrary bytes to the channel-cache reader. A list that reads must
// write back and read again as the same list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/config/channel_card.hpp"

using namespace vantorel::services::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cards = cards_from_json(text);
  if (!cards) return 0;
  auto back = cards_from_json(cards_to_json(*cards));
  if (!back || *back != *cards) std::abort();
  return 0;
}
