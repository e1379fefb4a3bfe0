#pragma once

// The check made before the program itself fetches a URL: only http and https
// URLs whose host is neither a name nor an address of the local machine or of
// a private network. The accepted URL comes back in its normal form (lower-case
// scheme and host, default port dropped, IPv4 shorthand written as a dotted
// quad), and that form is what gets requested.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantorel::services::kick_api {

// Which hosts the guard admits beyond the public ones. The program runs with
// the standard policy; integration tests admit exactly their own loopback
// fixture ("127.0.0.1:PORT") and nothing else.
struct UrlPolicy {
  std::vector<std::string> admitted_origins;  // "host:port" in normal form, e.g. "127.0.0.1:40123"

  static UrlPolicy standard() { return {}; }
};

struct ValidatedUrl {
  std::string normalized;  // the URL to request
  std::string scheme;      // "http" or "https"
  std::string host;        // canonical host text (IPv6 in brackets)
  std::uint16_t port = 0;  // the effective port (80/443 when none was written)
};

core::Result<ValidatedUrl> validate_stream_url(std::string_view url, const UrlPolicy& policy = UrlPolicy::standard());

// A redirect filter for the shared HTTP client: a redirect target is requested
// only when the guard accepts it, in its normal form.
std::function<core::Result<std::string>(std::string_view)> guarded_redirect(UrlPolicy policy);

}  // namespace vantorel::services::kick_api
