#pragma once
// The server's own certificate and private key, from one process-wide source, and the
// per-service certificate store that one kind of source reads.
//
// The store is a directory (setting security.certStoreDir, default /var/lib/tandrel-dr/certs,
// mode 0700) with one PKCS#12 file per service (mode 0600), encrypted under the setting
// security.storeExportPassword.

#include <common/cert/certificate.h>

#include <basalt/exception.h>
#include <basalt/object.h>

#include <string>
#include <vector>

namespace Dr::Crypto {

// The store holds no certificate for the service.
class NotFoundException : public Basalt::Crypto::CryptoException {
public:
   using CryptoException::CryptoException;
};

class CertificateKeyPairSource : public virtual Basalt::Object {
public:
   // Reads the source afresh, so that a renewed certificate is picked up. chain (may be null)
   // receives the further certificates the source holds (CA chain). The key is checked to
   // belong to the certificate. Raises Basalt::Crypto::CryptoException on failure.
   virtual void GetCertificateKeyPair(Basalt::Ref<Certificate>& certificate,
                                      Basalt::Ref<PrivateKey>& key,
                                      std::vector<Basalt::Ref<Certificate>>* chain) = 0;
};

// Each installs the process-wide source; once only: a second call of any of the three raises
// Basalt::AlreadyInitializedException.
void InitStoreBasedCertificateKeyPairSource(const std::string& serviceName);
// PEM files; keyPassword decrypts the key file (empty: not encrypted); caChainFile (may be
// empty) holds the CA certificates sent after the server's own.
void InitFileBasedCertificateKeyPairSource(const std::string& certFile,
                                           const std::string& keyFile,
                                           const std::string& keyPassword,
                                           const std::string& caChainFile);
void InitP12FileBasedCertificateKeyPairSource(const std::string& file, const std::string& password);

void CreateStoreBasedCertificateKeyPairSource(const std::string& serviceName,
                                              Basalt::Ref<CertificateKeyPairSource>& out);
void CreateFileBasedCertificateKeyPairSource(const std::string& certFile,
                                             const std::string& keyFile,
                                             const std::string& keyPassword,
                                             const std::string& caChainFile,
                                             Basalt::Ref<CertificateKeyPairSource>& out);
void CreateP12FileBasedCertificateKeyPairSource(const std::string& file,
                                                const std::string& password,
                                                Basalt::Ref<CertificateKeyPairSource>& out);

// The installed source; null before an Init call.
void GetCertificateKeyPairSource(Basalt::Ref<CertificateKeyPairSource>& out);

// Imports a PKCS#12 blob holding a certificate and its private key into the service's store;
// refuses when the store already holds one, unless replace is set (the old one stays until the new
// one is written).
void InstallCertificateKeyPair(const std::string& serviceName,
                               const std::string& password,
                               const unsigned char* data,
                               int length,
                               bool replace = false);
// Removes the service's certificate and key; nothing to do when there is none.
void UninstallCertificateKeyPair(const std::string& serviceName);
bool HasInstalledCertificate(const std::string& serviceName);

} // namespace Dr::Crypto
