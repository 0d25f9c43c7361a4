#include "selfSigned.h"

#include <basalt/exception.h>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>

namespace HubSim {

namespace {

struct KeyFree {
   void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
   void operator()(X509* certificate) const { X509_free(certificate); }
};

[[noreturn]] void Fail(const char* what)
{
   throw Basalt::InternalErrorException(std::string("Cannot make the simulator's certificate: ") + what);
}

template <typename Encode, typename T>
Basalt::Crypto::Bytes Der(Encode encode, T* object)
{
   unsigned char* data = nullptr;
   const int length = encode(object, &data);
   if (length <= 0) {
      Fail("DER encoding failed");
   }
   Basalt::Crypto::Bytes bytes(data, data + length);
   OPENSSL_free(data);
   return bytes;
}

void AddExtension(X509* certificate, int nid, const std::string& value)
{
   X509V3_CTX context;
   X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
   X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
   if (extension == nullptr) {
      Fail("bad extension");
   }
   X509_add_ext(certificate, extension, -1);
   X509_EXTENSION_free(extension);
}

// The subject alternative names: commonName, and address when it is an IP address.
std::string AlternativeNames(const std::string& commonName, const std::string& address)
{
   unsigned char binary[sizeof(in6_addr)];
   const bool ip = inet_pton(AF_INET, address.c_str(), binary) == 1 || inet_pton(AF_INET6, address.c_str(), binary) == 1;
   return "DNS:" + commonName + (ip ? ",IP:" + address : std::string());
}

} // namespace

void MakeSelfSignedIdentity(const std::string& commonName, const std::string& address,
                            Basalt::Ref<Basalt::Crypto::KeyStore>& out)
{
   std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
   std::unique_ptr<X509, CertificateFree> certificate(X509_new());
   if (!key || !certificate) {
      Fail("out of memory");
   }
   X509_set_version(certificate.get(), 2);
   ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), static_cast<long>(time(nullptr)));
   X509_NAME* name = X509_get_subject_name(certificate.get());
   X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                              -1, -1, 0);
   X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Hub simulator"), -1,
                              -1, 0);
   X509_set_issuer_name(certificate.get(), name);
   X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 3600);
   X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 10L * 365 * 24 * 3600);
   X509_set_pubkey(certificate.get(), key.get());
   AddExtension(certificate.get(), NID_subject_alt_name, AlternativeNames(commonName, address));
   AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth,clientAuth");
   if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
      Fail("signing failed");
   }
   Basalt::Crypto::CreateKeyStore(Der(i2d_PrivateKey, key.get()), Der(i2d_X509, certificate.get()), {}, out);
}

} // namespace HubSim
