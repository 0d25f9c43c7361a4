/*
 * Provides three sources of a certificate, its private key and an optional chain. One reads a
 * PKCS12 blob from the service certificate store under the store's export password, one reads PEM
 * certificate and key files, and one reads a PKCS12 file. Every source reads again on each request
 * and checks that the key matches the certificate. One process-wide source can be installed once
 * and fetched later, while the Create functions build independent sources. The install path
 * validates PKCS12 input, re-encrypts it under the store's password and writes it into the store.
 */
#include <common/cert/certificateKeyPairSource.h>

#include "openSsl.h"
#include "posix/certStore.h"

#include <basalt/exception.h>
#include <basalt/runTimeFailure.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>

namespace Dr::Crypto {

namespace {

// Set once; the reference it holds is never given back.
std::atomic<CertificateKeyPairSource*> sCertificateKeyPairSource{nullptr};

// An empty file yields an empty string. bad() after the read catches I/O errors that occur once
// the file is open.
std::string ReadWholeFile(const std::string& fileName, const std::string& kind)
{
   std::ifstream in(fileName, std::ios::binary);
   if (!in) {
      ThrowCrypto("Unable to open " + kind + " file '" + fileName + "'");
   }
   std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   if (in.bad()) {
      ThrowCrypto("Unable to read " + kind + " file '" + fileName + "'");
   }
   return bytes;
}

void FromPkcs12Bytes(const std::vector<unsigned char>& data,
                     const std::string& password,
                     Basalt::Ref<Certificate>& certificate,
                     Basalt::Ref<PrivateKey>& key,
                     std::vector<Basalt::Ref<Certificate>>* chain)
{
   // Bytes that do not decode as PKCS12 give null, which is reported as a format error before any
   // password is tried.
   Pkcs12Ptr p12 = DecodePkcs12(data.data(), data.size());
   if (!p12) {
      ThrowCrypto("Unable to parse PKCS12 data: Data is not in PKCS12 format");
   }
   Pkcs12ToCertificateKeyPair(p12.get(), password, certificate, key, chain);
   // The pair is rejected if the extracted key does not belong to the extracted certificate.
   CheckKeyMatches(certificate.Get(), key.Get());
}

class StoreBasedCertificateKeyPairSourceImpl : public CertificateKeyPairSource, public Basalt::ObjectImpl {
public:
   explicit StoreBasedCertificateKeyPairSourceImpl(std::string serviceName) : _serviceName(std::move(serviceName))
   {
      // An empty service name is treated as a programming error, not a runtime failure.
      BASALT_ASSERT(!_serviceName.empty());
   }

   void GetCertificateKeyPair(Basalt::Ref<Certificate>& certificate,
                              Basalt::Ref<PrivateKey>& key,
                              std::vector<Basalt::Ref<Certificate>>* chain) override
   {
      std::vector<unsigned char> data;
      // A missing entry throws NotFoundException, while an entry that exists but is empty is
      // reported as invalid store contents.
      if (!CertStore::Read(_serviceName, data)) {
         BASALT_THROW(NotFoundException, "Crypto Exception: No certificates found");
      }
      if (data.empty()) {
         ThrowCrypto("Information in the service certificate store is invalid");
      }
      FromPkcs12Bytes(data, CertStore::ExportPassword(), certificate, key, chain);
   }

private:
   const std::string _serviceName;
};

class FileBasedCertificateKeyPairSourceImpl : public CertificateKeyPairSource, public Basalt::ObjectImpl {
public:
   FileBasedCertificateKeyPairSourceImpl(std::string certFile, std::string keyFile, std::string keyPassword, std::string caChainFile)
      : _certFile(std::move(certFile)),
        _keyFile(std::move(keyFile)),
        _keyPassword(std::move(keyPassword)),
        _caChainFile(std::move(caChainFile))
   {
      BASALT_ASSERT(!_certFile.empty());
      BASALT_ASSERT(!_keyFile.empty());
   }
   // The password is wiped before the string frees its memory.
   ~FileBasedCertificateKeyPairSourceImpl() override { OPENSSL_cleanse(_keyPassword.data(), _keyPassword.size()); }

   void GetCertificateKeyPair(Basalt::Ref<Certificate>& certificate,
                              Basalt::Ref<PrivateKey>& key,
                              std::vector<Basalt::Ref<Certificate>>* chain) override
   {
      // The first certificate in the file is the leaf; ReadCertificates throws on an empty file,
      // so front() and begin() + 1 are always valid here.
      std::vector<Basalt::Ref<Certificate>> certificates = ReadCertificates(_certFile);
      if (chain != nullptr) {
         // Certificates after the leaf come first in the chain, then the CA file's. A certificate
         // file with three certificates and a CA file with one give a chain of three.
         chain->assign(certificates.begin() + 1, certificates.end());
         if (!_caChainFile.empty()) {
            std::vector<Basalt::Ref<Certificate>> authorities = ReadCertificates(_caChainFile);
            chain->insert(chain->end(), authorities.begin(), authorities.end());
         }
      }
      // The chain and key outputs are written before the match check, so on a mismatch they are
      // already replaced; certificate is assigned only after the check succeeds.
      ReadKey(key);
      CheckKeyMatches(certificates.front().Get(), key.Get());
      certificate = certificates.front();
   }

private:
   static std::vector<Basalt::Ref<Certificate>> ReadCertificates(const std::string& fileName)
   {
      const std::string text = ReadWholeFile(fileName, "certificate");
      BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
      std::vector<Basalt::Ref<Certificate>> certificates;
      // Each iteration parses the next PEM certificate from the same BIO, until none remain.
      while (X509Ptr parsed{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
         certificates.emplace_back();
         WrapCertificate(parsed.get(), certificates.back());
      }
      // The loop ends on the end of the data, which OpenSSL queues as an error.
      ERR_clear_error();
      if (certificates.empty()) {
         ThrowCrypto("No certificates found in certificate file '" + fileName + "'");
      }
      return certificates;
   }

   void ReadKey(Basalt::Ref<PrivateKey>& key) const
   {
      std::string text = ReadWholeFile(_keyFile, "key");
      BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
      // An empty password must fail on an encrypted key, not prompt on the terminal.
      KeyPtr parsed(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(_keyPassword.c_str())));
      // The key file text is wiped as soon as it has been parsed.
      OPENSSL_cleanse(text.data(), text.size());
      if (!parsed) {
         ThrowCrypto("Unable to parse key file '" + _keyFile + "': " + LastOpenSslError());
      }
      WrapPrivateKey(parsed.get(), key);
   }

   const std::string _certFile;
   const std::string _keyFile;
   // Left non-const so the destructor can overwrite it.
   std::string _keyPassword;
   const std::string _caChainFile;
};

class P12FileBasedCertificateKeyPairSourceImpl : public CertificateKeyPairSource, public Basalt::ObjectImpl {
public:
   P12FileBasedCertificateKeyPairSourceImpl(std::string file, std::string password)
      : _file(std::move(file)), _password(std::move(password))
   {
      BASALT_ASSERT(!_file.empty());
   }
   ~P12FileBasedCertificateKeyPairSourceImpl() override { OPENSSL_cleanse(_password.data(), _password.size()); }

   void GetCertificateKeyPair(Basalt::Ref<Certificate>& certificate,
                              Basalt::Ref<PrivateKey>& key,
                              std::vector<Basalt::Ref<Certificate>>* chain) override
   {
      const std::string bytes = ReadWholeFile(_file, "PKCS12");
      // The bytes are copied into the unsigned form the PKCS12 decoder takes.
      const std::vector<unsigned char> data(bytes.begin(), bytes.end());
      FromPkcs12Bytes(data, _password, certificate, key, chain);
   }

private:
   const std::string _file;
   std::string _password;
};

void Install(CertificateKeyPairSource* source)
{
   // held owns the new source, so it is released if installation fails and the exception leaves
   // this function.
   Basalt::Ref<CertificateKeyPairSource> held(source);
   CertificateKeyPairSource* expected = nullptr;
   // The exchange succeeds only while the slot is still null, so a second Init call of any kind
   // throws.
   if (!sCertificateKeyPairSource.compare_exchange_strong(expected, source, std::memory_order_acq_rel)) {
      BASALT_THROW(Basalt::AlreadyInitializedException, "Already initialized");
   }
   // The extra reference outlives held and is never released, keeping the installed source alive
   // for the life of the process.
   source->IncRef();
}

} // namespace

void InitStoreBasedCertificateKeyPairSource(const std::string& serviceName)
{
   Install(new StoreBasedCertificateKeyPairSourceImpl(serviceName));
}

void InitFileBasedCertificateKeyPairSource(const std::string& certFile,
                                           const std::string& keyFile,
                                           const std::string& keyPassword,
                                           const std::string& caChainFile)
{
   Install(new FileBasedCertificateKeyPairSourceImpl(certFile, keyFile, keyPassword, caChainFile));
}

void InitP12FileBasedCertificateKeyPairSource(const std::string& file, const std::string& password)
{
   Install(new P12FileBasedCertificateKeyPairSourceImpl(file, password));
}

void CreateStoreBasedCertificateKeyPairSource(const std::string& serviceName,
                                              Basalt::Ref<CertificateKeyPairSource>& out)
{
   out = new StoreBasedCertificateKeyPairSourceImpl(serviceName);
}

void CreateFileBasedCertificateKeyPairSource(const std::string& certFile,
                                             const std::string& keyFile,
                                             const std::string& keyPassword,
                                             const std::string& caChainFile,
                                             Basalt::Ref<CertificateKeyPairSource>& out)
{
   out = new FileBasedCertificateKeyPairSourceImpl(certFile, keyFile, keyPassword, caChainFile);
}

void CreateP12FileBasedCertificateKeyPairSource(const std::string& file,
                                                const std::string& password,
                                                Basalt::Ref<CertificateKeyPairSource>& out)
{
   out = new P12FileBasedCertificateKeyPairSourceImpl(file, password);
}

void GetCertificateKeyPairSource(Basalt::Ref<CertificateKeyPairSource>& out)
{
   // Gives null when no source has been installed.
   out = sCertificateKeyPairSource.load(std::memory_order_acquire);
}

void InstallCertificateKeyPair(const std::string& serviceName,
                               const std::string& password,
                               const unsigned char* data,
                               int length,
                               bool replace)
{
   BASALT_ASSERT(data != nullptr);
   BASALT_ASSERT(length > 0);
   // Unless replace is set, an existing entry for the service is refused before the data is
   // examined.
   if (!replace && CertStore::Exists(serviceName)) {
      ThrowCrypto("Certificates already exist");
   }
   Pkcs12Ptr p12 = DecodePkcs12(data, static_cast<size_t>(length));
   if (!p12) {
      ThrowCrypto("Data is not in PKCS12 format");
   }
   // The password is checked separately so that a wrong password gets its own message, distinct
   // from a format error.
   if (!VerifyPkcs12Password(p12.get(), password)) {
      ThrowCrypto("Wrong password for PKCS12 data");
   }
   Pkcs12Contents contents = ParsePkcs12(p12.get(), password);
   if (!contents.certificate) {
      ThrowCrypto("There are no certificates to import");
   }
   // A certificate without its key cannot serve: refused here rather than at the first use.
   if (!contents.key) {
      ThrowCrypto("The PKCS12 data holds no private key");
   }
   // The OpenSSL error from a failed match is cleared, since the message already states the
   // reason.
   if (X509_check_private_key(contents.certificate.get(), contents.key.get()) != 1) {
      ERR_clear_error();
      ThrowCrypto("Private key does not match the certificate");
   }
   // Stored re-encrypted under the store's own password, as the store's export gives it back.
   const std::string exportPassword = CertStore::ExportPassword();
   // The zero arguments leave the algorithms, iteration counts and key type to OpenSSL's defaults.
   Pkcs12Ptr stored(PKCS12_create(exportPassword.c_str(), nullptr, contents.key.get(), contents.certificate.get(),
                                  contents.chain.get(), 0, 0, 0, 0, 0));
   unsigned char* der = nullptr;
   // If PKCS12_create failed, no encoding is attempted, and the zero length falls into the error
   // below.
   const int derLength = stored ? i2d_PKCS12(stored.get(), &der) : 0;
   if (derLength <= 0) {
      ThrowCrypto("Failed to import PKCS12 data into the service certificate store: " + LastOpenSslError());
   }
   const std::vector<unsigned char> bytes(der, der + derLength);
   OPENSSL_free(der);
   CertStore::Write(serviceName, bytes, replace);
   // The entry is checked once more after writing, so an import that left nothing in the store
   // fails loudly.
   if (!CertStore::Exists(serviceName)) {
      ThrowCrypto("No certificates found in the service certificate store after import");
   }
}

void UninstallCertificateKeyPair(const std::string& serviceName)
{
   CertStore::Remove(serviceName);
}

bool HasInstalledCertificate(const std::string& serviceName)
{
   return CertStore::Exists(serviceName);
}

} // namespace Dr::Crypto
