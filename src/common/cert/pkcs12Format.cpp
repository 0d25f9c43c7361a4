// PKCS#12 structures turned into the library's certificate and key objects.

#include "openSsl.h"

#include <basalt/lock.h>
#include <basalt/runTimeFailure.h>

#include <openssl/err.h>
#include <openssl/provider.h>

namespace Dr::Crypto {

namespace {

// Created on first use so that no static initialisation order matters.
struct LazyMutex {
   Basalt::System::Mutex* GetInstance()
   {
      static Basalt::System::Mutex mutex;
      return &mutex;
   }
};

// Serialises the conversions of PKCS#12 structures.
LazyMutex sWinFormatMutex;

void ConvertLocked(const Pkcs12Contents& contents,
                   Basalt::Ref<Certificate>& certificate,
                   Basalt::Ref<PrivateKey>& key,
                   std::vector<Basalt::Ref<Certificate>>* chain)
{
   BASALT_ASSERT(Dr::Crypto::sWinFormatMutex.GetInstance()->IsLocked());
   if (!contents.certificate) {
      ThrowCrypto("Cannot extract certificate");
   }
   if (!contents.key) {
      ThrowCrypto("Cannot extract private key");
   }
   WrapCertificate(contents.certificate.get(), certificate);
   WrapPrivateKey(contents.key.get(), key);
   if (chain == nullptr) {
      return;
   }
   chain->clear();
   for (int i = 0; contents.chain && i < sk_X509_num(contents.chain.get()); ++i) {
      Basalt::Ref<Certificate> authority;
      WrapCertificate(sk_X509_value(contents.chain.get(), i), authority);
      chain->push_back(authority);
   }
}

// PKCS#12 files made by older tools are encrypted with algorithms that only OpenSSL's legacy
// provider has. It is loaded on the first such file, not before, so that a process that never
// meets one keeps the default algorithms only; loading it needs the default one loaded beside it.
struct LegacyAlgorithms {
   LegacyAlgorithms() = default;
   LegacyAlgorithms(const LegacyAlgorithms&) = delete;
   LegacyAlgorithms& operator=(const LegacyAlgorithms&) = delete;
   ~LegacyAlgorithms()
   {
      for (OSSL_PROVIDER* provider : {legacy, defaults}) {
         if (provider != nullptr) {
            OSSL_PROVIDER_unload(provider);
         }
      }
   }

   OSSL_PROVIDER* const defaults = OSSL_PROVIDER_load(nullptr, "default");
   OSSL_PROVIDER* const legacy = defaults != nullptr ? OSSL_PROVIDER_load(nullptr, "legacy") : nullptr;
};

bool LoadLegacyAlgorithms()
{
   static const LegacyAlgorithms loaded;
   return loaded.legacy != nullptr;
}

// A failure for want of an algorithm, as opposed to a wrong password or damaged data.
bool MissingAlgorithm()
{
   return ERR_GET_REASON(ERR_peek_error()) == ERR_R_UNSUPPORTED ||
          ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_UNSUPPORTED;
}

bool Parse(PKCS12* p12, const std::string& password, Pkcs12Contents& contents)
{
   X509* certificate = nullptr;
   EVP_PKEY* key = nullptr;
   STACK_OF(X509)* chain = nullptr;
   if (PKCS12_parse(p12, password.c_str(), &key, &certificate, &chain) != 1) {
      return false;
   }
   contents = Pkcs12Contents{X509Ptr(certificate), KeyPtr(key), X509StackPtr(chain)};
   return true;
}

} // namespace

Pkcs12Ptr DecodePkcs12(const unsigned char* data, size_t length)
{
   const unsigned char* cursor = data;
   Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(length)));
   ERR_clear_error();
   return p12;
}

bool VerifyPkcs12Password(PKCS12* p12, const std::string& password)
{
   if (!PKCS12_mac_present(p12)) {
      return true;
   }
   const bool verified =
      PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size())) == 1 ||
      (password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1);
   ERR_clear_error();
   return verified;
}

Pkcs12Contents ParsePkcs12(PKCS12* p12, const std::string& password)
{
   Pkcs12Contents contents;
   if (!Parse(p12, password, contents)) {
      const bool missingAlgorithm = MissingAlgorithm();
      const std::string error = LastOpenSslError();
      if (!missingAlgorithm) {
         ThrowCrypto("Unable to parse PKCS12 data: " + error);
      }
      if (!LoadLegacyAlgorithms()) {
         ThrowCrypto("Unable to parse PKCS12 data: " + error +
                     " (a file in the legacy format can be converted with: openssl pkcs12 -legacy -in OLD.p12 "
                     "-nodes | openssl pkcs12 -export -out NEW.p12)");
      }
      if (!Parse(p12, password, contents)) {
         ThrowCrypto("Unable to parse PKCS12 data: " + LastOpenSslError());
      }
   }
   // Without a key OpenSSL cannot tell the owner's certificate from the others: the first one
   // stands for it.
   if (!contents.certificate && contents.chain && sk_X509_num(contents.chain.get()) > 0) {
      contents.certificate.reset(sk_X509_shift(contents.chain.get()));
   }
   return contents;
}

void Pkcs12ToCertificateKeyPair(PKCS12* p12,
                                const std::string& password,
                                Basalt::Ref<Certificate>& certificate,
                                Basalt::Ref<PrivateKey>& key,
                                std::vector<Basalt::Ref<Certificate>>* chain)
{
   Basalt::System::MutexLocker locker(*sWinFormatMutex.GetInstance());
   ConvertLocked(ParsePkcs12(p12, password), certificate, key, chain);
}

void CheckKeyMatches(const Certificate* certificate, const PrivateKey* key)
{
   X509Ptr parsedCertificate = ParseCertificate(certificate);
   const std::vector<unsigned char>& der = key->GetEncoded();
   const unsigned char* cursor = der.data();
   KeyPtr parsedKey(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
   if (!parsedKey || X509_check_private_key(parsedCertificate.get(), parsedKey.get()) != 1) {
      ERR_clear_error();
      ThrowCrypto("Private key does not match the certificate");
   }
}

} // namespace Dr::Crypto
