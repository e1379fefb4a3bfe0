// Feeds arbitrary text to the stream URL guard. An accepted URL's normal form
// must itself be accepted, unchanged, with the same host and port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/kick_api/url_guard.hpp"

using vantorel::services::kick_api::validate_stream_url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = validate_stream_url(text);
  if (!first) return 0;
  auto again = validate_stream_url(first->normalized);
  if (!again || again->normalized != first->normalized || again->host != first->host || again->port != first->port) {
    std::abort();
  }
  return 0;
}
