#pragma once
// A throw-away certificate authority and server identities for TLS tests, made with the openssl command into a
// folder the caller owns. Every identity names 127.0.0.1 and localhost unless said otherwise.
#include <filesystem>

#include "support/http_server.h"

namespace qvlf::testing {

struct TestCertificates {
  std::filesystem::path ca_certificate;  // PEM: the only trust anchor a client should be given
  TlsIdentity trusted;                   // issued by that CA for 127.0.0.1 / localhost
  TlsIdentity self_signed;               // for 127.0.0.1 / localhost, but issued by nobody the client trusts
  TlsIdentity wrong_host;                // issued by the CA, but for another host name only
};

// Throws std::runtime_error when openssl fails (its messages are left in <folder>/openssl.log).
TestCertificates make_test_certificates(const std::filesystem::path& folder);

}  // namespace qvlf::testing
