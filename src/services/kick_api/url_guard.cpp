/*
 * Decides whether a stream address may be requested and gives its normal form. An address is
 * parsed, checked for scheme and host, and read a second time by Boost.URL; both readings must
 * agree. Origins admitted by the policy then pass at once, while others are tested against local
 * names and private address ranges. The redirect filter wraps the same check, so first addresses
 * and redirect targets follow one set of rules.
 */
#include "services/kick_api/url_guard.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/host_type.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "core/url.hpp"

namespace vantorel::services::kick_api {

namespace {

constexpr std::string_view kNotUrl = "Akış adresi geçersiz bir URL";
constexpr std::string_view kNotHttp = "Akış adresi yalnızca HTTP/HTTPS olabilir";
constexpr std::string_view kNoHost = "Akış adresinde sunucu adı yok";
constexpr std::string_view kLocalName = "Yerel adreslere akış isteği yapılamaz";
constexpr std::string_view kLocalAddress = "Yerel veya özel ağ adreslerine akış isteği yapılamaz";

core::AppError refused(std::string_view text) { return core::AppError::invalid_input(std::string(text)); }

// "localhost" and names under it, with or without the root's trailing dot.
bool is_local_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // The leading dot matters: "app.localhost" is local, "mylocalhost" is not.
  return lower == "localhost" || lower.ends_with(".localhost");
}

bool in_ipv4_range(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

bool is_refused_ipv4(std::uint32_t a) {
  return a == 0 ||                                  // unspecified
         in_ipv4_range(a, 0x0A000000, 8) ||         // 10.0.0.0/8
         in_ipv4_range(a, 0x7F000000, 8) ||         // 127.0.0.0/8
         in_ipv4_range(a, 0xA9FE0000, 16) ||        // 169.254.0.0/16
         in_ipv4_range(a, 0xAC100000, 12) ||        // 172.16.0.0/12
         in_ipv4_range(a, 0xC0A80000, 16);          // 192.168.0.0/16
}

bool is_refused_ipv6(const std::array<std::uint16_t, 8>& p) {
  const bool upper_zero = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
  if (upper_zero && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return true;  // :: and ::1
  // The masks keep the top 7 and top 10 bits: 0xFD12 reduces to 0xFC00, and 0xFEBF to 0xFE80.
  if ((p[0] & 0xFE00) == 0xFC00) return true;                                         // fc00::/7
  if ((p[0] & 0xFFC0) == 0xFE80) return true;                                         // fe80::/10
  if (upper_zero && p[5] == 0xFFFF) {                                                 // ::ffff:a.b.c.d
    return is_refused_ipv4((std::uint32_t{p[6]} << 16) | p[7]);
  }
  return false;
}

// The normal form is what gets requested, by curl among others, which read
// URLs by RFC 3986: its authority must name the very host and port judged here.
bool rfc3986_reader_agrees(const core::url::Url& url) {
  // Rebuilds user, password, host and port in URL order, such as "u:p@host:8080". A password
  // without a user name still gets its colon, giving ":p@host".
  std::string authority;
  if (!url.username.empty() || !url.password.empty()) {
    authority = url.username;
    if (!url.password.empty()) authority += ":" + url.password;
    authority += '@';
  }
  authority += url.host->text;
  if (url.port) authority += fmt::format(":{}", *url.port);
  auto view = boost::urls::parse_authority(authority);
  if (!view) return false;
  // A port seen by Boost must equal the effective one. If it sees none, the URL must not carry one
  // either, which leaves the scheme's default.
  if (view->has_port() && view->port_number() != url.effective_port()) return false;
  if (!view->has_port() && url.port) return false;
  switch (url.host->kind) {
    case core::url::HostKind::Ipv4:
      return view->host_type() == boost::urls::host_type::ipv4 && view->host_ipv4_address().to_uint() == url.host->ipv4;
    case core::url::HostKind::Ipv6: {
      if (view->host_type() != boost::urls::host_type::ipv6) return false;
      const auto bytes = view->host_ipv6_address().to_bytes();
      for (std::size_t i = 0; i < 8; ++i) {
        // The address bytes come in network order, so each pair forms one group: 0xFE and 0x80
        // give 0xFE80.
        if (((std::uint16_t{bytes[2 * i]} << 8) | bytes[2 * i + 1]) != url.host->ipv6[i]) return false;
      }
      return true;
    }
    case core::url::HostKind::Domain:
      // A host taken for a domain must also be a name to Boost; if Boost reads an IP address
      // there, the two disagree and the URL is refused.
      return view->host_type() == boost::urls::host_type::name && view->encoded_host() == url.host->text;
    default:
      return false;
  }
}

}  // namespace

core::Result<ValidatedUrl> validate_stream_url(std::string_view url, const UrlPolicy& policy) {
  auto parsed = core::url::parse(url);
  if (!parsed) return core::fail(refused(kNotUrl));
  if (parsed->scheme != "http" && parsed->scheme != "https") return core::fail(refused(kNotHttp));
  // This has to come before the second reading, which dereferences the host.
  if (!parsed->host || parsed->host->kind == core::url::HostKind::Empty || parsed->host->text.empty()) {
    return core::fail(refused(kNoHost));
  }
  if (!rfc3986_reader_agrees(*parsed)) return core::fail(refused(kNotUrl));

  ValidatedUrl result;
  result.normalized = parsed->href();
  result.scheme = parsed->scheme;
  result.host = parsed->host->text;
  result.port = parsed->effective_port();

  // The effective port is always part of the text, so an http address without a port is compared
  // as "host:80". Admitted origins need that same form. The scheme plays no part in the
  // comparison.
  const std::string origin = fmt::format("{}:{}", result.host, result.port);
  // Standing before the local checks, this lets the policy admit a local origin. The scheme, host
  // and agreement checks above still apply to it.
  if (std::find(policy.admitted_origins.begin(), policy.admitted_origins.end(), origin) !=
      policy.admitted_origins.end()) {
    return result;
  }

  if (is_local_name(result.host)) return core::fail(refused(kLocalName));
  const auto& host = *parsed->host;
  if (host.kind == core::url::HostKind::Ipv4 && is_refused_ipv4(host.ipv4)) return core::fail(refused(kLocalAddress));
  if (host.kind == core::url::HostKind::Ipv6 && is_refused_ipv6(host.ipv6)) return core::fail(refused(kLocalAddress));
  return result;
}

// The returned function owns its copy of the policy, so it can outlive the caller. It returns the
// normal form, so the address handed on is the one that was judged.
std::function<core::Result<std::string>(std::string_view)> guarded_redirect(UrlPolicy policy) {
  return [policy = std::move(policy)](std::string_view target) -> core::Result<std::string> {
    auto accepted = validate_stream_url(target, policy);
    if (!accepted) return core::fail(std::move(accepted.error()));
    return std::move(accepted->normalized);
  };
}

}  // namespace vantorel::services::kick_api
