#pragma once

// A WHATWG-style URL reader for the URLs the program fetches itself. The
// special schemes that carry a network host (http, https, ws, wss, ftp) are
// read and normalised completely, as a browser would: tabs and line breaks
// dropped, slashes and backslashes after the scheme folded, the host
// percent-decoded, mapped through IDNA (UTS #46) and written in its canonical
// form (lower-case ASCII domain, IPv4 in dotted decimal whatever shorthand the
// input used, IPv6 compressed in brackets), a default port dropped, dot
// segments resolved and the rest percent-encoded. Other schemes are only
// recognised, so that a caller can tell "not a URL" from "not a web URL".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::core::url {

enum class HostKind {
  Domain,  // lower-case ASCII (punycode for IDN labels)
  Ipv4,
  Ipv6,
  Opaque,  // the host of a scheme that is not special, kept as written (percent-encoded)
  Empty,
};

struct Host {
  HostKind kind = HostKind::Empty;
  std::string text;                  // serialised: domain, dotted quad, "[v6]" or opaque text
  std::uint32_t ipv4 = 0;            // HostKind::Ipv4
  std::array<std::uint16_t, 8> ipv6{};  // HostKind::Ipv6, eight 16-bit pieces
};

struct Url {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  // Special schemes: the serialised path, always beginning with "/". Other
  // schemes: everything after the authority (or after the colon), encoded.
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // The port written, or the scheme's default; 0 when neither exists.
  std::uint16_t effective_port() const;
  // The normal form of the whole URL.
  std::string href() const;
};

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Reads `input` as an absolute URL (there is no base URL). Nothing when the
// text is not a URL.
std::optional<Url> parse(std::string_view input);

// The host parser: `special` selects the domain rules (percent-decoding, IDNA,
// IPv4 forms) over the opaque-host rules.
std::optional<Host> parse_host(std::string_view input, bool special);

// IPv4 in any of the WHATWG forms: one to four parts, each decimal, octal
// (leading 0) or hexadecimal (0x); the last part fills the remaining bytes.
// An empty last part (a trailing dot) is ignored.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
// Whether a domain's last label is a number, which makes the host an IPv4 address.
bool ends_in_number(std::string_view domain);
// IPv6 without brackets, with "::" compression and a trailing dotted IPv4.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
// Lower-case hexadecimal, the first longest run of two or more zero pieces
// compressed to "::", without brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);


// Percent escapes decoded to bytes (the bytes are not checked as UTF-8); with
// PlusSign::Space, "+" reads as a space as in form-urlencoded text.
enum class PlusSign { Keep, Space };
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::Keep);

// A base URL with the prefixes that relative references are joined to worked
// out once, for resolving many references against it.
class ReferenceBase {
 public:
  explicit ReferenceBase(std::optional<Url> url) : url_(std::move(url)) {
    if (!url_ || !url_->is_special() || !url_->host) {
      url_.reset();
      return;
    }
    Url copy = *url_;
    copy.fragment.reset();
    without_fragment_ = copy.href();
    copy.query.reset();
    without_query_ = copy.href();
    const std::string path = std::move(copy.path);
    copy.path.clear();
    origin_ = copy.href();
    const std::size_t last_slash = path.rfind('/');
    directory_ = origin_ + (last_slash == std::string::npos ? std::string("/") : path.substr(0, last_slash + 1));
  }

  // Whether relative references can be resolved at all.
  bool usable() const { return url_.has_value(); }
  const std::string& scheme() const { return url_->scheme; }
  const std::string& origin() const { return origin_; }
  const std::string& directory() const { return directory_; }
  const std::string& without_query() const { return without_query_; }
  const std::string& without_fragment() const { return without_fragment_; }

 private:
  std::optional<Url> url_;
  std::string origin_;            // scheme://userinfo@host:port
  std::string directory_;         // origin + path up to its last "/"
  std::string without_query_;     // everything but query and fragment
  std::string without_fragment_;  // everything but the fragment
};

// Resolves `reference` as a browser does: text that parses as an absolute URL
// stands alone; anything else is joined to the base (a web URL with a host)
// as a relative reference. Surrounding white space, and tabs and line breaks
// anywhere, are ignored. None when it cannot be resolved.
std::optional<std::string> resolve(const ReferenceBase& base, std::string_view reference);
std::optional<std::string> resolve(std::string_view base, std::string_view reference);

}  // namespace vantorel::core::url
