#pragma once

// Text helpers for a Kick session: the clean-up of a session token taken from
// a cookie or pasted by the user, percent decoding of cookie values and the
// cookie header built from a web view's cookies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::services::kick_auth {

// A cookie's name and value, as the web view delivered them.
using CookiePair = std::pair<std::string, std::string>;

// Trims white space, strips runs of double quotes at both ends, trims again,
// drops one leading "Bearer " or "bearer ", percent-decodes and trims again.
std::string clean_session_token(std::string_view raw);

// Decodes "%XY" escapes (either case of hex digit) in one pass; anything else,
// "+" included, is copied. Invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// "name=value" for every pair with a non-empty name and value, joined by "; ".
std::string cookie_header(const std::vector<CookiePair>& cookies);

}  // namespace vantorel::services::kick_auth
