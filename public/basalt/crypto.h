#pragma once
// Key material handed to TLS: a private key, its certificate and further chain certificates, as
// DER bytes so that no crypto library leaks into callers.

#include <basalt/object.h>

#include <vector>

namespace Basalt::Crypto {

using Bytes = std::vector<unsigned char>;

class KeyStore : public virtual Object {
public:
   // PKCS#8 (or traditional) DER; empty when the store holds no key.
   virtual const Bytes& GetPrivateKey() const = 0;
   // DER; empty when the store holds no certificate.
   virtual const Bytes& GetCertificate() const = 0;
   virtual const std::vector<Bytes>& GetChain() const = 0;
};

// A key without its certificate (or the reverse) is refused with Basalt::InvalidArgumentException;
// both empty make a store that presents nothing.
void CreateKeyStore(Bytes privateKey, Bytes certificate, std::vector<Bytes> chain, Ref<KeyStore>& out);

} // namespace Basalt::Crypto
