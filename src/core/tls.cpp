/*
 * Builds an Asio client context step by step and turns the first error code into a failed Result,
 * so a caller gets a context only once its options, trust store and verify mode are set.
 */
#include "core/tls.hpp"

#include <boost/asio/ip/address.hpp>

namespace vantorel::core::tls {

namespace asio = boost::asio;

Result<std::shared_ptr<asio::ssl::context>> client_context(const std::optional<std::string>& ca_pem) {
  boost::system::error_code ec;
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  if (ec) return fail(AppError::general("TLS ayarları yapılamadı: " + ec.message()));
  if (ca_pem) {
    // The default paths are not loaded in this branch, so a certificate from a system authority
    // fails unless the PEM holds that authority.
    context->add_certificate_authority(asio::buffer(*ca_pem), ec);
  } else {
    context->set_default_verify_paths(ec);
  }
  if (ec) return fail(AppError::general("TLS sertifika deposu yüklenemedi: " + ec.message()));
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail(AppError::general("TLS ayarları yapılamadı: " + ec.message()));
  return context;
}

bool is_ip_literal(const std::string& host) {
  // IPv6 counts without its brackets: "::1" gives true, "[::1]" and "localhost" give false.
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace vantorel::core::tls
