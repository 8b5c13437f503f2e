// Certificates for the TLS tests, made at run time with OpenSSL (no key is ever kept in
// the source tree): a CA, a server certificate it signed for "localhost" and 127.0.0.1,
// one it signed for another server's name, a client certificate it signed, and a
// second, unrelated CA; the first CA also as a directory of hashed names.
//
//   orvex_test::TestCerts certs(dir);
//   ASSERT_TRUE(certs.ok()) << certs.error();
//   ... --ssl-cert certs.server_cert --ssl-key certs.server_key ...
#ifndef TESTS_SUPPORT_TEST_CERTS_H
#define TESTS_SUPPORT_TEST_CERTS_H

#include <string>

namespace orvex_test {

class TestCerts {
 public:
  // Writes the PEM files into the existing directory `dir`.
  explicit TestCerts(const std::string& dir);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string ca;           // the CA's certificate
  std::string server_cert;  // signed by ca: DNS localhost, IP 127.0.0.1
  std::string server_key;
  std::string client_cert;  // signed by ca, for a client
  std::string client_key;
  std::string elsewhere_cert;  // signed by ca for another server: DNS db.example.org only
  std::string elsewhere_key;
  std::string other_ca;     // a CA that signed none of the above
  std::string ca_dir;       // a directory with ca in OpenSSL's hashed layout (<hash>.0)

 private:
  std::string error_;
};

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_TEST_CERTS_H
