/*
 * Turns raw cookie and token text into usable strings with functions that keep no state:
 * clean_session_token hands its stripped text to percent_decode, while cookie_header works alone.
 */
#include "services/kick_auth/session.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace vantorel::services::kick_auth {

namespace {

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string clean_session_token(std::string_view raw) {
  std::string_view text = core::unicode::trim(raw);
  text = core::unicode::trim(strip_quotes(text));
  if (text.size() >= 7 && (text.starts_with("Bearer ") || text.starts_with("bearer "))) text.remove_prefix(7);
  const std::string decoded = percent_decode(text);
  // Decoding can uncover new white space at the ends: "abc%20" becomes "abc " and is cut to "abc".
  return std::string(core::unicode::trim(decoded));
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters, so "%4" at the end is copied as it stands, while "%7C"
    // gives (7 << 4) | 12 = 0x7C, a "|".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = core::ascii::hex_value(text[i + 1]);
      const int low = core::ascii::hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>((high << 4) | low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return core::unicode::to_valid_utf8(bytes);
}

std::string cookie_header(const std::vector<CookiePair>& cookies) {
  std::string header;
  for (const auto& [name, value] : cookies) {
    if (name.empty() || value.empty()) continue;
    // Testing the header, not the position, keeps skipped pairs from leaving a stray separator.
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += value;
  }
  return header;
}

}  // namespace vantorel::services::kick_auth
