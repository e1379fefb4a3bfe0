#pragma once

// A TLS certificate made at test time for loopback fixtures: self-signed,
// valid for IP 127.0.0.1 and DNS localhost, with its private key. Clients in
// tests trust exactly this certificate (pass cert_pem as their CA).

#include <string>

namespace vantorel::test {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh key pair and certificate on every call (each with its own key and
// serial number, so one never verifies a peer that presents another).
TestCert make_test_cert();

}  // namespace vantorel::test
