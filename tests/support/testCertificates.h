/*
 * Builds P-256 keys and self-signed X.509 v3 certificates through OpenSSL, held in unique_ptr
 * types that free them, and turns them into DER bytes or PEM text. MakeCertificate takes subject,
 * validity, serial and extension strings from a CertSpec, embeds the key's public half and signs
 * with the same key. Encoded and PemText hold the buffer handling shared by the DER and PEM
 * helpers.
 */
#pragma once
// Keys and self-signed certificates made with OpenSSL directly, for tests of certificate handling
// and of TLS.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

using Bytes = std::vector<unsigned char>;

struct KeyFree {
   void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
   void operator()(X509* certificate) const { X509_free(certificate); }
};
using TestKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using TestCert = std::unique_ptr<X509, CertFree>;

struct CertSpec {
   std::vector<std::pair<std::string, std::string>> subject{{"CN", "host.example.com"}, {"O", "Tandrel DR"}};
   std::string subjectAltName;  // as in openssl.cnf, e.g. "DNS:a.example.com"
   std::string extendedKeyUsage;  // e.g. "serverAuth,clientAuth"
   // Times use the ASN.1 GeneralizedTime form YYYYMMDDHHMMSSZ.
   std::string notBefore = "20240301120000Z";
   std::string notAfter = "20340301120000Z";
   long serial = 1;
};

inline TestKey MakeKey()
{
   return TestKey(EVP_EC_gen("P-256"));
}

inline void AddExtension(X509* certificate, int nid, const std::string& value)
{
   if (value.empty()) {
      return;
   }
   X509V3_CTX context;
   // The certificate is both issuer and subject here because it is self-signed.
   X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
   X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
   // ASSERT_NE returns from this void function on failure, so a bad value string fails the test
   // and adds no extension.
   ASSERT_NE(extension, nullptr);
   X509_add_ext(certificate, extension, -1);
   // X509_add_ext stores its own copy, so the local extension is freed here.
   X509_EXTENSION_free(extension);
}

inline TestCert MakeCertificate(EVP_PKEY* key, const CertSpec& spec = {})
{
   TestCert certificate(X509_new());
   // Version value 2 means X.509 v3, which extensions need.
   X509_set_version(certificate.get(), 2);
   ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), spec.serial);
   X509_NAME* name = X509_get_subject_name(certificate.get());
   for (const auto& [field, value] : spec.subject) {
      X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
   }
   // Issuer equals subject, which makes the certificate self-signed.
   X509_set_issuer_name(certificate.get(), name);
   ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), spec.notBefore.c_str());
   ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), spec.notAfter.c_str());
   X509_set_pubkey(certificate.get(), key);
   AddExtension(certificate.get(), NID_subject_alt_name, spec.subjectAltName);
   AddExtension(certificate.get(), NID_ext_key_usage, spec.extendedKeyUsage);
   // Signing comes last because the signature covers every field set above.
   X509_sign(certificate.get(), key, EVP_sha256());
   return certificate;
}

// The DER form that an OpenSSL i2d_ function writes.
template <typename T, typename Encode>
Bytes Encoded(T* object, Encode encode)
{
   unsigned char* der = nullptr;
   // Since der starts null, the i2d function allocates the buffer and returns its length.
   const int length = encode(object, &der);
   Bytes bytes(der, der + length);
   OPENSSL_free(der);
   return bytes;
}

inline Bytes Der(X509* certificate)
{
   return Encoded(certificate, i2d_X509);
}

inline Bytes KeyDer(EVP_PKEY* key)
{
   return Encoded(key, i2d_PrivateKey);
}

// The text that write puts into a memory BIO.
template <typename Write>
std::string PemText(Write write)
{
   BIO* bio = BIO_new(BIO_s_mem());
   write(bio);
   char* data = nullptr;
   const long length = BIO_get_mem_data(bio, &data);
   // The memory BIO's data has no terminator, so length bounds the copy, taken before BIO_free
   // releases it.
   std::string text(data, length);
   BIO_free(bio);
   return text;
}

inline std::string Pem(X509* certificate)
{
   return PemText([certificate](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
}

// Unencrypted.
inline std::string KeyPem(EVP_PKEY* key)
{
   return PemText([key](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

} // namespace TestSupport
