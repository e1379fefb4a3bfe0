/*
 * Normalizes channel names to slugs and builds channel API URLs from them, percent-encoding the
 * slug so that it stays a single path segment. `channel_url` does not normalize or reject slugs
 * itself.
 */
#include "services/kick_api/endpoints.hpp"

#include "core/unicode.hpp"

namespace vantorel::services::kick_api {

namespace {

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string kick_slug(std::string_view name) {
  std::string_view text = core::unicode::trim(name);
  while (text.starts_with('@')) text.remove_prefix(1);
  return core::unicode::to_lower(text);
}

std::string channel_path_segment(std::string_view slug) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Dots are unreserved and would pass unchanged; with this flag ".." becomes "%2E%2E".
  const bool only_dots = slug == "." || slug == "..";
  std::string out;
  out.reserve(slug.size() * 3);
  for (char ch : slug) {
    // Bytes above 0x7F could be negative as `char` and index outside `kHex`; "ü" in UTF-8 gives
    // "%C3%BC".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(ch) && !only_dots) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool is_requestable_slug(std::string_view slug) { return !slug.empty() && slug != "." && slug != ".."; }

std::string channel_url(const KickEnvironment& env, std::string_view version, std::string_view slug) {
  std::string url = env.web_root;
  url += "/api/";
  url += version;
  url += "/channels/";
  url += channel_path_segment(slug);
  return url;
}

}  // namespace vantorel::services::kick_api
