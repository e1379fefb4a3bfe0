#pragma once

// TLS for our own Asio clients (the HLS pipe's HTTP client, the chat
// websocket): a client context that verifies the peer certificate, and the
// per-stream set-up of the server name (SNI) and host-name verification.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace vantorel::core::tls {

// A TLS 1.2+ client context that verifies peers against the system's
// certificate store, or, when `ca_pem` is given, against those certificates
// only (tests pass the certificate they made for their loopback fixture).
Result<std::shared_ptr<boost::asio::ssl::context>> client_context(const std::optional<std::string>& ca_pem = {});

// True when `host` is an IP literal (SNI must not carry one).
bool is_ip_literal(const std::string& host);

// Names the server for SNI and checks the certificate against `host`; call
// before the handshake. `host` is the bare host (no brackets, no port).
template <class NextLayer>
Result<void> prepare_client_stream(boost::asio::ssl::stream<NextLayer>& stream, const std::string& host) {
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
    return fail(AppError::general("TLS sunucu adı ayarlanamadı"));
  }
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return {};
}

}  // namespace vantorel::core::tls
