#pragma once
// The server's certificates and private keys, and the fields read from a certificate.
// The encodings are plain bytes so that no X.509 library leaks into the callers.

#include <basalt/object.h>

#include <string>
#include <vector>

namespace Dr::Crypto {

class Certificate : public virtual Basalt::Object {
public:
   // The certificate in DER.
   virtual const std::vector<unsigned char>& GetEncoded() const = 0;
};

class PrivateKey : public virtual Basalt::Object {
public:
   // The unencrypted key in PKCS#8 DER. Implementations wipe it when they are destroyed.
   virtual const std::vector<unsigned char>& GetEncoded() const = 0;
};

// What the certificate's extended key usage allows TLS to use it for. A certificate without
// the extension, or one with anyExtendedKeyUsage, is unrestricted: ServerAndClient.
enum class CertificatePurpose { None, Server, Client, ServerAndClient };
// "none", "server", "client", "server and client".
const char* ToString(CertificatePurpose purpose);

// Checks that the bytes are one DER certificate (Basalt::Crypto::CryptoException if not).
void CreateCertificate(const std::vector<unsigned char>& der, Basalt::Ref<Certificate>& out);
// The first certificate of a PEM or DER file (Basalt::Crypto::CryptoException if there is none).
void LoadCertificateFile(const std::string& fileName, Basalt::Ref<Certificate>& out);

// Every function below raises Basalt::InvalidArgumentException for a null certificate.

// SHA-1 of the DER, upper-case hexadecimal, bytes separated by ':' (59 characters).
std::string ExtractThumbprint(const Certificate* certificate);
// "CN = host, O = Tandrel": the one-line form, bytes above 0x7F left unescaped.
// Basalt::InternalErrorException for an empty subject.
std::string ExtractOneLineSubjectName(const Certificate* certificate);
// The subject name in DER.
std::string ExtractEncodedSubjectName(const Certificate* certificate);
// "Mar  1 12:00:00 2024 GMT".
std::string ExtractValidFrom(const Certificate* certificate);
std::string ExtractValidTo(const Certificate* certificate);
// The first DNS entry of subjectAltName; Basalt::InternalErrorException when there is none.
std::string ExtractDNSName(const Certificate* certificate);
CertificatePurpose ExtractCertificatePurpose(const Certificate* certificate);
std::string GetPemEncoding(const Certificate* certificate);

} // namespace Dr::Crypto
