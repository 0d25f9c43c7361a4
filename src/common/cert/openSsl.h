#pragma once
// OpenSSL handles and error texts shared by the certificate sources (private to the library).

#include <common/cert/certificate.h>

#include <basalt/exception.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "basalt/net/openSslPtr.h"

#include <memory>
#include <string>
#include <vector>

namespace Dr::Crypto {

using Basalt::Ssl::KeyPtr;
using Basalt::Ssl::OpenSslDeleter;
using Basalt::Ssl::X509Ptr;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, OpenSslDeleter<PKCS12_free>>;

struct X509StackDeleter {
   void operator()(STACK_OF(X509)* stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// OpenSSL's text for the last queued error, or "ERROR [0x<code>]" when it has none; empties
// the calling thread's queue.
std::string LastOpenSslError();

// "Crypto Exception: " + message.
[[noreturn]] void ThrowCrypto(const std::string& message);
// As ThrowCrypto, with ". Reason: " + the system's text for errorNumber.
[[noreturn]] void ThrowCryptoSystem(const std::string& message, int errorNumber);

X509Ptr ParseCertificate(const Certificate* certificate);
void WrapCertificate(X509* certificate, Basalt::Ref<Certificate>& out);
void WrapPrivateKey(EVP_PKEY* key, Basalt::Ref<PrivateKey>& out);

// Certificate, key and further certificates of a parsed PKCS#12 structure.
struct Pkcs12Contents {
   X509Ptr certificate;
   KeyPtr key;
   X509StackPtr chain;
};
// Whether password opens the structure's integrity check (an empty password also tries the
// absent one, as PKCS#12 tools write both).
bool VerifyPkcs12Password(PKCS12* p12, const std::string& password);
// Null when the bytes are not a PKCS#12 structure.
Pkcs12Ptr DecodePkcs12(const unsigned char* data, size_t length);
// "Unable to parse PKCS12 data: ..." when the password or the contents are wrong.
Pkcs12Contents ParsePkcs12(PKCS12* p12, const std::string& password);
// The structure's certificate, key and chain as the library's objects.
void Pkcs12ToCertificateKeyPair(PKCS12* p12,
                                const std::string& password,
                                Basalt::Ref<Certificate>& certificate,
                                Basalt::Ref<PrivateKey>& key,
                                std::vector<Basalt::Ref<Certificate>>* chain);
// Raises when key does not belong to certificate.
void CheckKeyMatches(const Certificate* certificate, const PrivateKey* key);

} // namespace Dr::Crypto
