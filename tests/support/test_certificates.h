// A throw-away certificate authority and a server certificate it signed, for
// TLS servers that tests start on loopback. Clients under test trust the CA
// file; nothing turns certificate verification off.
#pragma once

#include <filesystem>

#include "kovobus/util/error.h"

namespace testing_support {

struct TestCertificates {
  std::filesystem::path ca_file;    // the CA's certificate (PEM): what clients trust
  std::filesystem::path cert_file;  // server certificate (PEM) for 127.0.0.1 and localhost
  std::filesystem::path key_file;   // its private key (PEM, 0600)
};

// Creates a fresh CA and server certificate (P-256 keys, valid for two days)
// in `dir` with the openssl command.
kovobus::Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir);

}  // namespace testing_support
