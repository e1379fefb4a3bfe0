// Feeds arbitrary bytes to the configuration reader. Whatever reads must write
// back in both forms and read again as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/unicode.hpp"
#include "services/config/app_config.hpp"

using vantorel::services::config::AppConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = AppConfig::from_json_text(text);
  if (!config) return 0;
  for (const std::string& written : {config->to_json(), config->to_pretty_json()}) {
    if (!vantorel::core::unicode::is_valid_utf8(written)) std::abort();
    auto back = AppConfig::from_json_text(written);
    if (!back || !(*back == *config)) std::abort();
  }
  return 0;
}
