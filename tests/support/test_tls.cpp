/*
 * Generates two P-256 keys, a self-signed CA certificate and a server certificate signed by that
 * CA, and writes them as PEM files into a new temporary folder. MakeTestTls runs the steps in
 * order and stops at the first failure with a text in error, which the caller has to check. The
 * TestTls object owns the folder and removes it when destroyed.
 */
#include "test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace vorn::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// X509_add_ext stores a copy, so the extension made here is freed whether or not adding it worked.
// Position -1 appends it.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate its own signer, and issuerKey must then be the same key as
// key. Returns null when an extension or the signature fails.
CertPtr makeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey,
                 bool isCa) {
  CertPtr cert(X509_new(), X509_free);
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day from now, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (isCa) {
    ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients that connect by address look for it among the IP entries here, not in the common
    // name.
    ok = ok && addExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  ok = ok && addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  ok = ok && X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0;
  if (!ok) cert.reset();
  return cert;
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Buffered data may reach the disk only at fclose, so its result counts too; it also runs when
  // the PEM write failed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

TestTls::~TestTls() {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void MakeTestTls(TestTls& out) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-tls-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    out.error = "mkdtemp failed";
    return;
  }
  // Set as soon as the folder exists, so the destructor removes it after a later failure as well.
  out.dir = tmpl;
  KeyPtr caKey = newKey();
  KeyPtr serverKey = newKey();
  if (!caKey || !serverKey) {
    out.error = "key generation failed";
    return;
  }
  CertPtr ca = makeCert(caKey.get(), "Vorn Test CA", 1, nullptr, caKey.get(), true);
  if (!ca) {
    out.error = "CA certificate failed";
    return;
  }
  CertPtr server = makeCert(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false);
  if (!server) {
    out.error = "server certificate failed";
    return;
  }
  out.caFile = out.dir + "/ca.pem";
  out.certFile = out.dir + "/server.pem";
  out.keyFile = out.dir + "/server.key";
  if (!writePem(out.caFile, ca.get(), nullptr) || !writePem(out.certFile, server.get(), nullptr) ||
      !writePem(out.keyFile, nullptr, serverKey.get())) {
    out.error = "writing PEM files failed";
  }
}

}  // namespace vorn::testing
