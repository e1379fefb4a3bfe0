// Feeds arbitrary bytes to the Kick channel-answer reader: it must refuse or
// read without crashing, whatever the service sends.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/kick_api/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)vantorel::services::kick_api::parse_channel_response(body);
  return 0;
}
