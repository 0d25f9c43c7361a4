/*
 * Wraps DER-encoded certificates and private keys in small objects and provides OpenSSL-based
 * helpers that parse a certificate again for each query. Those queries return its thumbprint,
 * subject name in two forms, validity times, first DNS alternative name, usage purpose and PEM
 * text. Loading accepts PEM or DER files, and wrapping re-encodes parsed OpenSSL objects into
 * owned byte vectors. Each failure path clears the OpenSSL error queue, directly or through
 * LastOpenSslError, so a later message does not report a stale error. Failures surface as crypto
 * or internal-error exceptions.
 */
#include <common/cert/certificate.h>

#include "openSsl.h"

#include <basalt/exception.h>
#include <basalt/ssl.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace Dr::Crypto {

namespace {

// The one-line name format without escaping of bytes above 0x7F, so that UTF-8 names print
// as they are.
constexpr unsigned long ONE_LINE_NAME_FLAGS = XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB;
// The build fails if the combined flag value differs from the one pinned here.
static_assert(ONE_LINE_NAME_FLAGS == 0x82031B);

// Holds an immutable copy of the encoded bytes; every query parses them again instead of keeping
// an OpenSSL object.
class CertificateImpl : public Certificate, public Basalt::ObjectImpl {
public:
   explicit CertificateImpl(std::vector<unsigned char> der) : _der(std::move(der)) {}
   const std::vector<unsigned char>& GetEncoded() const override { return _der; }

private:
   const std::vector<unsigned char> _der;
};

class PrivateKeyImpl : public PrivateKey, public Basalt::ObjectImpl {
public:
   explicit PrivateKeyImpl(std::vector<unsigned char> der) : _der(std::move(der)) {}
   // The key bytes are wiped before the vector releases its memory.
   ~PrivateKeyImpl() override { OPENSSL_cleanse(_der.data(), _der.size()); }
   const std::vector<unsigned char>& GetEncoded() const override { return _der; }

private:
   // Left non-const so the destructor can overwrite the bytes.
   std::vector<unsigned char> _der;
};

const Certificate* NotNull(const Certificate* certificate)
{
   if (certificate == nullptr) {
      BASALT_THROW(Basalt::InvalidArgumentException, "Null certificate");
   }
   return certificate;
}

std::string BioText(BIO* bio)
{
   char* data = nullptr;
   const long length = BIO_get_mem_data(bio, &data);
   // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy; a length
   // of zero or less gives an empty string.
   return std::string(data, length > 0 ? static_cast<size_t>(length) : 0);
}

BioPtr NewMemoryBio()
{
   BioPtr bio(BIO_new(BIO_s_mem()));
   if (!bio) {
      BASALT_THROW(Basalt::InternalErrorException, "Cannot print the text.");
   }
   return bio;
}

std::string PrintTime(const ASN1_TIME* time, const char* parseFailure)
{
   // A null time means the field could not be read, so the caller's specific message is thrown.
   if (time == nullptr) {
      BASALT_THROW(Basalt::InternalErrorException, parseFailure);
   }
   BioPtr bio = NewMemoryBio();
   if (ASN1_TIME_print(bio.get(), time) != 1) {
      // The queued OpenSSL error is dropped because the thrown message does not use it.
      ERR_clear_error();
      BASALT_THROW(Basalt::InternalErrorException, "Cannot print the text.");
   }
   return BioText(bio.get());
}

struct GeneralNamesDeleter {
   void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct ExtendedKeyUsageDeleter {
   void operator()(EXTENDED_KEY_USAGE* usage) const { EXTENDED_KEY_USAGE_free(usage); }
};

} // namespace

std::string LastOpenSslError()
{
   // Takes the most recent queued error and then empties the whole queue, so earlier errors do not
   // linger into later calls.
   const unsigned long code = ERR_peek_last_error();
   ERR_clear_error();
   const char* reason = ERR_reason_error_string(code);
   if (reason != nullptr) {
      return reason;
   }
   // 32 bytes hold "ERROR [0x", up to 16 hex digits and "]", plus the terminator.
   char text[32];
   std::snprintf(text, sizeof text, "ERROR [0x%lx]", code);
   return text;
}

void ThrowCrypto(const std::string& message)
{
   BASALT_THROW(Basalt::Crypto::CryptoException, "Crypto Exception: " + message);
}

void ThrowCryptoSystem(const std::string& message, int errorNumber)
{
   // An errno of 0 gives "Unknown error" instead of strerror's text for zero.
   const char* reason = errorNumber != 0 ? std::strerror(errorNumber) : "Unknown error";
   ThrowCrypto(message + ". Reason: " + reason);
}

X509Ptr ParseCertificate(const Certificate* certificate)
{
   const std::vector<unsigned char>& der = NotNull(certificate)->GetEncoded();
   // d2i_X509 advances the cursor, so a copy of the data pointer is passed and the vector is left
   // unchanged.
   const unsigned char* cursor = der.data();
   X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
   if (!parsed) {
      ThrowCrypto("Unable to parse certificate: " + LastOpenSslError());
   }
   return parsed;
}

void WrapCertificate(X509* certificate, Basalt::Ref<Certificate>& out)
{
   unsigned char* der = nullptr;
   // With a null output pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free
   // follows the copy.
   const int length = i2d_X509(certificate, &der);
   if (length <= 0) {
      ThrowCrypto("Unable to parse certificate from PKCS12 structure: " + LastOpenSslError());
   }
   std::vector<unsigned char> bytes(der, der + length);
   OPENSSL_free(der);
   out = new CertificateImpl(std::move(bytes));
}

void WrapPrivateKey(EVP_PKEY* key, Basalt::Ref<PrivateKey>& out)
{
   unsigned char* der = nullptr;
   const int length = i2d_PrivateKey(key, &der);
   if (length <= 0) {
      ThrowCrypto("Unable to parse key from PKCS12 structure: " + LastOpenSslError());
   }
   std::vector<unsigned char> bytes(der, der + length);
   // The temporary key encoding is wiped as it is freed, since it holds key material.
   OPENSSL_clear_free(der, static_cast<size_t>(length));
   out = new PrivateKeyImpl(std::move(bytes));
}

const char* ToString(CertificatePurpose purpose)
{
   switch (purpose) {
   case CertificatePurpose::Server:
      return "server";
   case CertificatePurpose::Client:
      return "client";
   case CertificatePurpose::ServerAndClient:
      return "server and client";
   // None and any value outside the listed cases both return "none".
   case CertificatePurpose::None:
      break;
   }
   return "none";
}

void CreateCertificate(const std::vector<unsigned char>& der, Basalt::Ref<Certificate>& out)
{
   Basalt::Ref<Certificate> certificate(new CertificateImpl(der));
   // The parse only validates the bytes; on failure it throws, and out keeps its previous value.
   ParseCertificate(certificate.Get());
   out = certificate;
}

void LoadCertificateFile(const std::string& fileName, Basalt::Ref<Certificate>& out)
{
   std::ifstream in(fileName, std::ios::binary);
   if (!in) {
      ThrowCrypto("Unable to open certificate file '" + fileName + "'");
   }
   const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
   // PEM is tried first. If it fails, the queued PEM error is cleared so that a DER failure
   // reports its own reason.
   X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
   if (!certificate) {
      ERR_clear_error();
      const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
      certificate.reset(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
   }
   if (!certificate) {
      ThrowCrypto("Unable to parse certificate file '" + fileName + "': " + LastOpenSslError());
   }
   // Re-encoding stores plain DER, without the PEM framing or anything after the certificate in
   // the file.
   WrapCertificate(certificate.get(), out);
}

std::string ExtractThumbprint(const Certificate* certificate)
{
   ParseCertificate(certificate); // refuses a null or unreadable certificate
   return Basalt::Ssl::ComputeThumbprint(certificate->GetEncoded());
}

std::string ExtractOneLineSubjectName(const Certificate* certificate)
{
   X509Ptr parsed = ParseCertificate(certificate);
   const X509_NAME* subject = X509_get_subject_name(parsed.get());
   // A subject with no entries is refused rather than printed as an empty string.
   if (subject == nullptr || X509_NAME_entry_count(subject) == 0) {
      BASALT_THROW(Basalt::InternalErrorException, "Empty subject name field.");
   }
   BioPtr bio = NewMemoryBio();
   // X509_NAME_print_ex reports failure with a negative result.
   if (X509_NAME_print_ex(bio.get(), subject, 0, ONE_LINE_NAME_FLAGS) < 0) {
      ERR_clear_error();
      BASALT_THROW(Basalt::InternalErrorException, "Cannot print the text.");
   }
   return BioText(bio.get());
}

std::string ExtractEncodedSubjectName(const Certificate* certificate)
{
   X509Ptr parsed = ParseCertificate(certificate);
   unsigned char* der = nullptr;
   const int length = i2d_X509_NAME(X509_get_subject_name(parsed.get()), &der);
   if (length <= 0) {
      ThrowCrypto("Unable to encode the subject name: " + LastOpenSslError());
   }
   std::string encoded(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
   OPENSSL_free(der);
   return encoded;
}

std::string ExtractValidFrom(const Certificate* certificate)
{
   X509Ptr parsed = ParseCertificate(certificate);
   return PrintTime(X509_get0_notBefore(parsed.get()), "Cannot parse 'not before' field.");
}

std::string ExtractValidTo(const Certificate* certificate)
{
   X509Ptr parsed = ParseCertificate(certificate);
   return PrintTime(X509_get0_notAfter(parsed.get()), "Cannot parse 'not after' field.");
}

std::string ExtractDNSName(const Certificate* certificate)
{
   X509Ptr parsed = ParseCertificate(certificate);
   std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(parsed.get(), NID_subject_alt_name, nullptr, nullptr)));
   // Without a subjectAltName extension, names is null and the loop is skipped. Otherwise the
   // first DNS entry is returned and any later ones are ignored.
   for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
      if (name->type == GEN_DNS) {
         const ASN1_IA5STRING* dns = name->d.dNSName;
         return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                            static_cast<size_t>(ASN1_STRING_length(dns)));
      }
   }
   // Clears anything queued by the extension lookup before throwing.
   ERR_clear_error();
   BASALT_THROW(Basalt::InternalErrorException, "No DNS name in the certificate's subjectAltName field.");
}

CertificatePurpose ExtractCertificatePurpose(const Certificate* certificate)
{
   X509Ptr parsed = ParseCertificate(certificate);
   int critical = 0;
   std::unique_ptr<EXTENDED_KEY_USAGE, ExtendedKeyUsageDeleter> usage(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(parsed.get(), NID_ext_key_usage, &critical, nullptr)));
   ERR_clear_error();
   if (!usage) {
      // -1: no extension, so no restriction; otherwise it is present but unreadable (or
      // repeated), and an unreadable restriction allows nothing.
      return critical == -1 ? CertificatePurpose::ServerAndClient : CertificatePurpose::None;
   }
   bool server = false;
   bool client = false;
   for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
      const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), i));
      // anyExtendedKeyUsage counts for both roles. A certificate listing only serverAuth gives
      // Server, and one listing serverAuth with anyExtendedKeyUsage gives ServerAndClient.
      server = server || nid == NID_server_auth || nid == NID_anyExtendedKeyUsage;
      client = client || nid == NID_client_auth || nid == NID_anyExtendedKeyUsage;
   }
   if (server && client) {
      return CertificatePurpose::ServerAndClient;
   }
   return server ? CertificatePurpose::Server : client ? CertificatePurpose::Client : CertificatePurpose::None;
}

std::string GetPemEncoding(const Certificate* certificate)
{
   X509Ptr parsed = ParseCertificate(certificate);
   BioPtr bio = NewMemoryBio();
   // The PEM text is written from the parsed certificate, so the bytes are validated first.
   if (PEM_write_bio_X509(bio.get(), parsed.get()) != 1) {
      ERR_clear_error();
      BASALT_THROW(Basalt::InternalErrorException, "Cannot print the text.");
   }
   return BioText(bio.get());
}

} // namespace Dr::Crypto
