// Feeds arbitrary text to the master-playlist reader: whatever a stream host
// sends, every variant it keeps has a label and passes the URL guard.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/kick_api/hls_master.hpp"
#include "services/kick_api/url_guard.hpp"

namespace kick = vantorel::services::kick_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto variants = kick::parse_master_playlist(text, "https://cdn.example/live/master.m3u8", kick::UrlPolicy::standard());
  for (const auto& v : variants) {
    if (v.label.empty() || !kick::validate_stream_url(v.url)) std::abort();
  }
  return 0;
}
