// Throwaway TLS material for HTTPS tests: a fresh CA and a server certificate for 127.0.0.1
// (and "localhost") signed by it, written into a temporary folder at test time. A test points
// SSL_CERT_FILE at caFile so the client trusts the server, and hands certFile/keyFile to an
// httplib::SSLServer. Call from a test's main thread; the files live until the object dies.
#pragma once

#include <string>

namespace vorn::testing {

struct TestTls {
  std::string dir;
  std::string caFile;    // PEM certificate of the CA
  std::string certFile;  // PEM server certificate, signed by the CA
  std::string keyFile;   // PEM private key of the server certificate
  std::string error;     // why making the files failed; empty on success

  TestTls(const TestTls&) = delete;
  TestTls& operator=(const TestTls&) = delete;
  TestTls() = default;
  ~TestTls();
};

// Makes the CA and the server certificate with the OpenSSL API.
void MakeTestTls(TestTls& out);

}  // namespace vorn::testing
