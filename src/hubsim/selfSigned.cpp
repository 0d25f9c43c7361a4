/*
 * Makes or loads an EC key with a self-signed X.509 certificate through OpenSSL, and hands both to
 * a Basalt key store in DER form. MakeIdentity builds a fresh pair. KeepSelfSignedIdentity either
 * reads an existing PEM pair through ReadIdentity, or makes a pair, writes both files and then
 * loads it. The unique_ptr deleters own every OpenSSL object, so each throw path still frees them.
 * Failures inside OpenSSL throw InternalErrorException through Fail; problems with a path or its
 * contents throw InvalidArgumentException through Refuse.
 */
#include "selfSigned.h"

#include <basalt/exception.h>
#include <basalt/fileIo.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>

namespace HubSim {

namespace {

struct KeyFree {
   void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
   void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
   void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Owns the key and certificate together so they move out of MakeIdentity and ReadIdentity as one
// value.
struct Identity {
   KeyPtr key;
   CertificatePtr certificate;
};

[[noreturn]] void Fail(const char* what)
{
   throw Basalt::InternalErrorException(std::string("Cannot make the simulator's certificate: ") + what);
}

[[noreturn]] void Refuse(const std::filesystem::path& path, const std::string& why)
{
   throw Basalt::InvalidArgumentException("Cannot keep the simulator's certificate in " + path.string() + ": " + why);
}

// Encode is an i2d-style function; with the output pointer null, OpenSSL allocates the buffer,
// which is copied into bytes and then released with OPENSSL_free.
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
   // The certificate is passed as both issuer and subject, matching a self-signed certificate.
   X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
   X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
   if (extension == nullptr) {
      Fail("bad extension");
   }
   // Index -1 appends; X509_add_ext keeps its own copy, so the local extension is freed right
   // after.
   X509_add_ext(certificate, extension, -1);
   X509_EXTENSION_free(extension);
}

// The subject alternative names: commonName, and address when it is an IP address.
std::string AlternativeNames(const std::string& commonName, const std::string& address)
{
   // Sized for the larger, IPv6 form; only inet_pton's success matters, not the parsed bytes.
   unsigned char binary[sizeof(in6_addr)];
   const bool ip = inet_pton(AF_INET, address.c_str(), binary) == 1 || inet_pton(AF_INET6, address.c_str(), binary) == 1;
   return "DNS:" + commonName + (ip ? ",IP:" + address : std::string());
}

Identity MakeIdentity(const std::string& commonName, const std::string& address)
{
   Identity made{KeyPtr(EVP_EC_gen("P-256")), CertificatePtr(X509_new())};
   X509* certificate = made.certificate.get();
   if (!made.key || !certificate) {
      Fail("out of memory");
   }
   // Version value 2 is X.509 v3, which the extensions added below require.
   X509_set_version(certificate, 2);
   // The serial is the current time in seconds.
   ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(time(nullptr)));
   X509_NAME* name = X509_get_subject_name(certificate);
   X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                              -1, -1, 0);
   X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Hub simulator"), -1,
                              -1, 0);
   // Issuer equals subject, so the certificate names itself as signer.
   X509_set_issuer_name(certificate, name);
   // Valid from one day back; notAfter is 10*365*24*3600 = 315,360,000 seconds ahead, which fits
   // in a long.
   X509_gmtime_adj(X509_getm_notBefore(certificate), -24L * 3600);
   X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 24 * 3600);
   X509_set_pubkey(certificate, made.key.get());
   AddExtension(certificate, NID_subject_alt_name, AlternativeNames(commonName, address));
   AddExtension(certificate, NID_ext_key_usage, "serverAuth,clientAuth");
   // X509_sign returns the signature length, so 0 means failure.
   if (X509_sign(certificate, made.key.get(), EVP_sha256()) == 0) {
      Fail("signing failed");
   }
   return made;
}

void ToKeyStore(const Identity& identity, Basalt::Ref<Basalt::Crypto::KeyStore>& out)
{
   Basalt::Crypto::CreateKeyStore(Der(i2d_PrivateKey, identity.key.get()), Der(i2d_X509, identity.certificate.get()),
                                  {}, out);
}

// The whole of a regular file; a directory, a special file or an empty one is refused.
std::string ReadPem(const std::filesystem::path& path)
{
   std::error_code error;
   // The error_code overload returns false instead of throwing, so a missing path is also reported
   // as not a regular file.
   if (!std::filesystem::is_regular_file(path, error)) {
      Refuse(path, "not a regular file");
   }
   std::ifstream file(path, std::ios::binary);
   if (!file) {
      Refuse(path, std::strerror(errno));
   }
   return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// path is replaced at once: a run that stops half-way leaves no half-written file behind.
void WritePem(const std::filesystem::path& path, const std::string& text, mode_t mode)
{
   // A nonzero result is an errno value, turned into text by strerror.
   const int error = Basalt::System::WriteFileAtomically(path.string(), text, mode);
   if (error != 0) {
      Refuse(path, std::strerror(error));
   }
}

// write must return 1 on success, as the PEM_write_bio functions do.
template <typename Write>
std::string Pem(Write write)
{
   BioPtr bio(BIO_new(BIO_s_mem()));
   if (!bio || write(bio.get()) != 1) {
      Fail("PEM encoding failed");
   }
   char* data = nullptr;
   // data points into the BIO's own buffer, so it is copied into the string before bio is freed on
   // return.
   const long length = BIO_get_mem_data(bio.get(), &data);
   return std::string(data, static_cast<size_t>(length));
}

Identity ReadIdentity(const std::filesystem::path& keyFile, const std::filesystem::path& certificateFile)
{
   const std::string keyText = ReadPem(keyFile);
   const std::string certificateText = ReadPem(certificateFile);
   // The read-only memory BIOs borrow keyText and certificateText, which outlive them here.
   BioPtr keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
   BioPtr certificateBio(BIO_new_mem_buf(certificateText.data(), static_cast<int>(certificateText.size())));
   if (!keyBio || !certificateBio) {
      Fail("out of memory");
   }
   Identity read{KeyPtr(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)),
                 CertificatePtr(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr))};
   if (!read.key) {
      Refuse(keyFile, "no private key in PEM form");
   }
   if (!read.certificate) {
      Refuse(certificateFile, "no certificate in PEM form");
   }
   // Refuses a pair whose certificate public key does not match the private key.
   if (X509_check_private_key(read.certificate.get(), read.key.get()) != 1) {
      Refuse(certificateFile, "the certificate is not the key's (" + keyFile.string() + ")");
   }
   return read;
}

} // namespace

void MakeSelfSignedIdentity(const std::string& commonName, const std::string& address,
                            Basalt::Ref<Basalt::Crypto::KeyStore>& out)
{
   ToKeyStore(MakeIdentity(commonName, address), out);
}

void KeepSelfSignedIdentity(const std::string& directory, const std::string& name, const std::string& commonName,
                            const std::string& address, Basalt::Ref<Basalt::Crypto::KeyStore>& out)
{
   namespace fs = std::filesystem;
   const fs::path folder(directory);
   std::error_code error;
   // create_directory returns true only when it made the folder, so only a new folder is narrowed
   // to 0700; an existing one keeps its permissions.
   if (fs::create_directory(folder, error)) {
      fs::permissions(folder, fs::perms::owner_all, error);
   }
   // error may come from creating, restricting or checking the folder.
   if (error || !fs::is_directory(folder, error)) {
      Refuse(folder, error ? error.message() : "not a directory");
   }
   const fs::path keyFile = folder / (name + ".key");
   const fs::path certificateFile = folder / (name + ".crt");
   // symlink_status counts a dangling symlink as present rather than missing.
   const bool haveKey = fs::symlink_status(keyFile, error).type() != fs::file_type::not_found;
   const bool haveCertificate = fs::symlink_status(certificateFile, error).type() != fs::file_type::not_found;
   // Both files present: load them; exactly one: refuse, naming the absent one; neither: make and
   // write a new pair.
   if (haveKey || haveCertificate) {
      if (!haveKey || !haveCertificate) {
         Refuse(haveKey ? certificateFile : keyFile, "missing beside " + (haveKey ? keyFile : certificateFile).string());
      }
      ToKeyStore(ReadIdentity(keyFile, certificateFile), out);
      return;
   }
   const Identity made = MakeIdentity(commonName, address);
   WritePem(keyFile, Pem([&](BIO* bio) {
               // Null cipher and passphrase write the key unencrypted; the 0600 mode below keeps
               // it owner-only.
               return PEM_write_bio_PrivateKey(bio, made.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            }),
            0600);
   WritePem(certificateFile, Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, made.certificate.get()); }), 0644);
   ToKeyStore(made, out);
}

} // namespace HubSim
