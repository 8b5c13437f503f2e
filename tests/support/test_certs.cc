// Run-time test certificates; see test_certs.h.
#include "tests/support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace orvex_test {

namespace {

// Makes a set of short-lived certificates and writes them as PEM files for TLS tests. The
// TestCerts constructor creates five keys, self-signs two authorities, lets the first sign the
// server, client and elsewhere certificates, and then writes everything out, with the first
// authority also placed in a hashed directory. The smart pointers free the OpenSSL objects on
// every return, and a failing stage leaves its message in error_.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A fresh P-256 key: quick to make, accepted by every TLS version in use.
Key make_key() { return Key(EVP_EC_gen("P-256")); }

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates from which values such as "hash" and "keyid:always" are
  // computed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by `issuer_key` (`issuer` null: self-signed),
// valid from an hour ago for a day, with the given extensions.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool is_ca,
               const char* alt_names) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  // Must precede the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvex tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The order matters for a self-signed certificate: its authority key identifier is taken from
  // the subject key identifier added just before it.
  bool ok = add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE") &&
            add_extension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
            add_extension(cert.get(), signer, NID_key_usage,
                          is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyAgreement");
  if (ok && alt_names != nullptr) ok = add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature size, or 0 on failure.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate when one is given, otherwise the private key, unencrypted.
bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                                  : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first so the file is closed even after a failed write, and an error while
  // flushing counts as failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TestCerts::TestCerts(const std::string& dir) {
  ca = dir + "/ca.pem";
  server_cert = dir + "/server.pem";
  server_key = dir + "/server-key.pem";
  client_cert = dir + "/client.pem";
  client_key = dir + "/client-key.pem";
  elsewhere_cert = dir + "/elsewhere.pem";
  elsewhere_key = dir + "/elsewhere-key.pem";
  other_ca = dir + "/other-ca.pem";
  ca_dir = dir + "/ca.d";

  Key ca_key = make_key(), server = make_key(), client = make_key(), other_key = make_key(),
      elsewhere = make_key();
  if (!ca_key || !server || !client || !other_key || !elsewhere) {
    error_ = "cannot make keys";
    return;
  }
  // Both authorities can use serial 1 because serials need to be unique only per issuer; this one
  // goes on to issue 2, 3 and 4.
  Cert ca_cert = make_cert(ca_key.get(), "orvex test CA", nullptr, ca_key.get(), 1, true, nullptr);
  Cert other_cert = make_cert(other_key.get(), "another CA", nullptr, other_key.get(), 1, true, nullptr);
  if (!ca_cert || !other_cert) {
    error_ = "cannot make the CA certificates";
    return;
  }
  Cert server_c = make_cert(server.get(), "localhost", ca_cert.get(), ca_key.get(), 2, false,
                            "DNS:localhost,IP:127.0.0.1");
  Cert client_c = make_cert(client.get(), "orvex test client", ca_cert.get(), ca_key.get(), 3, false, nullptr);
  // Signed by the same authority as the server's, so the chain verifies, but a host name check
  // against localhost fails.
  Cert elsewhere_c = make_cert(elsewhere.get(), "db.example.org", ca_cert.get(), ca_key.get(), 4, false,
                               "DNS:db.example.org");
  if (!server_c || !client_c || !elsewhere_c) {
    error_ = "cannot make the certificates";
    return;
  }
  const bool written = write_pem(ca, ca_cert.get(), nullptr) && write_pem(other_ca, other_cert.get(), nullptr) &&
                       write_pem(server_cert, server_c.get(), nullptr) && write_pem(server_key, nullptr, server.get()) &&
                       write_pem(client_cert, client_c.get(), nullptr) && write_pem(client_key, nullptr, client.get()) &&
                       write_pem(elsewhere_cert, elsewhere_c.get(), nullptr) &&
                       write_pem(elsewhere_key, nullptr, elsewhere.get());
  char hashed[32];
  // OpenSSL finds authorities in a directory by subject name hash: a hash of 0x1a2b gives
  // "/00001a2b.0".
  std::snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(ca_cert.get()));
  // mkdir fails when ca.d already exists, so each run needs an existing directory without one.
  const bool dir_written = ::mkdir(ca_dir.c_str(), 0700) == 0 && write_pem(ca_dir + hashed, ca_cert.get(), nullptr);
  if (!written || !dir_written) error_ = "cannot write the certificates into " + dir;
}

}  // namespace orvex_test
