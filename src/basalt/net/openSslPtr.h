#pragma once
// Owning pointers for OpenSSL objects, shared by the runtime's TLS code and the library's
// certificate code (private: OpenSSL stays out of public headers).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace Basalt::Ssl {

template <auto Free>
struct OpenSslDeleter {
   template <typename T>
   void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;

} // namespace Basalt::Ssl
