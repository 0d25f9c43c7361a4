#pragma once
// TLS contexts for the runtime's connections. Peers are always verified: by the SHA-1 thumbprint
// of their certificate when the connection specification names one, otherwise against the CA
// bundle named by the setting "ssl.caBundle" (a PEM file; the system's bundle when unset).

#include <basalt/crypto.h>
#include <basalt/net.h>

#include <cstddef>
#include <string>

namespace Basalt::Ssl {

// TLS 1.2 and newer: the only supported-versions value.
constexpr int SupportTls12AndNewer = 1;

class SSLContext : public virtual Object {
public:
   // What the context presents to servers that ask for a client certificate; may be null.
   virtual Crypto::KeyStore* GetKeyStore() const = 0;
};

// keyStore may be null (no client certificate). Basalt::InvalidArgumentException for another
// supportedVersions value; Crypto::CryptoException for key material TLS cannot use.
void CreateSSLContext(Crypto::KeyStore* keyStore, int supportedVersions, Ref<SSLContext>& out);

// The TLS handshake or the TLS layer of an open connection failed.
class SSLException : public Net::SocketException {
public:
   using Net::SocketException::SocketException;
};

// The peer's certificate was refused: not the expected thumbprint, or not trusted by the CA
// bundle (or not naming the host).
class PeerVerificationException : public SSLException {
public:
   PeerVerificationException(std::string message, std::string expectedThumbprint, std::string peerThumbprint,
                             const char* file = nullptr, int line = 0)
      : SSLException(std::move(message), 0, file, line),
        _expected(std::move(expectedThumbprint)),
        _peer(std::move(peerThumbprint))
   {}
   // Empty when the peer was checked against the CA bundle.
   const std::string& GetExpectedThumbprint() const { return _expected; }
   // "AB:CD:…" of the certificate the peer presented; empty when it presented none.
   const std::string& GetPeerThumbprint() const { return _peer; }

private:
   std::string _expected;
   std::string _peer;
};

constexpr size_t Sha1Bytes = 20;
constexpr size_t Sha256Bytes = 32;
// "AB:CD:…" (upper case, ':' between bytes) from a thumbprint in any case, with or without
// separators (':', '-', ' ' or none); empty when text is not 20 (SHA-1) or 32 (SHA-256) bytes of
// hexadecimal.
std::string NormalizeThumbprint(const std::string& text);
// The SHA-1 thumbprint of a DER certificate in that form.
std::string ComputeThumbprint(const Crypto::Bytes& certificate);

} // namespace Basalt::Ssl
