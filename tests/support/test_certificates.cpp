/*
 * Builds a two-day test CA and a server certificate it signs by writing an openssl extension file
 * and then running three openssl commands in order: a self-signed CA, a server key with its
 * request, then the signing. Each step reads files the one before wrote, so the order matters, and
 * the first failing command ends the run.
 */
#include "support/test_certificates.h"

#include <fstream>

#include "support/child_process.h"

namespace testing_support {

kovobus::Result<TestCertificates> MakeTestCertificates(const std::filesystem::path& dir) {
  TestCertificates certs{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  std::string ca_key = dir / "ca.key";
  std::string request = dir / "server.csr";
  std::string extensions = dir / "server.ext";
  {
    std::ofstream out(extensions);
    out << "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
           "basicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature\n"
           "extendedKeyUsage = serverAuth\n";
    // Checking flush shows a write error here rather than as an openssl failure later; the block's
    // end closes the file before the commands run.
    if (!out.flush()) return kovobus::Failf("write {}", extensions);
  }
  // One command per entry reads better than one word per line.
  // clang-format off
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", ca_key, "-out", certs.ca_file, "-days", "2", "-subj",
       "/CN=enmira test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", certs.key_file, "-out", request, "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", request, "-CA", certs.ca_file, "-CAkey", ca_key,
       "-set_serial", "1", "-days", "2", "-extfile", extensions, "-out", certs.cert_file},
  };
  // clang-format on
  for (const auto& step : steps) {
    if (auto done = RunCommand(step); !done) {
      // The error is wrapped with context, and the remaining steps are skipped.
      return kovobus::Fail(kovobus::Wrap(done.error(), "make test certificates: {}"));
    }
  }
  return certs;
}

}  // namespace testing_support
