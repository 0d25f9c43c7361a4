/*
 * Tests the Dr::Crypto certificate code. It covers installing PKCS#12 blobs into a per-service
 * store directory, reading pairs back through store-, file- and PKCS#12-file-based
 * CertificateKeyPairSource objects, extracting certificate fields, and setting the process-wide
 * source only once. Test material is built directly with OpenSSL, so results are checked
 * independently of the library under test. CertStoreTest gives each test a fresh temporary
 * directory, a configuration whose security.certStoreDir points inside it, and a new key with a
 * certificate made for that key. The store tests check file modes, refusal of unsafe store
 * directories and service names, and re-encryption under the export password setting.
 */
#include <support/tempDir.h>
#include <support/testCertificates.h>

#include <common/cert/certificateKeyPairSource.h>
#include <common/config.h>

#include <basalt/application.h>
#include <basalt/config.h>
#include <basalt/exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include <sys/stat.h>

namespace {

using Basalt::Ref;
using Dr::Crypto::Certificate;
using Dr::Crypto::CertificateKeyPairSource;
using Dr::Crypto::CertificatePurpose;
using Dr::Crypto::PrivateKey;
using TestSupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using TestSupport::Bytes;

// ---- Test material, made with OpenSSL directly ----

using TestSupport::CertSpec;
using TestSupport::Der;
using TestSupport::MakeCertificate;
using TestSupport::MakeKey;
using TestSupport::Pem;
using TestSupport::TestCert;
using TestSupport::TestKey;

// Encodes key, certificate and an optional authority certificate as PKCS#12 DER under the given
// password; a null key gives a certificate-only blob and a null password an unprotected one.
Bytes MakePkcs12(EVP_PKEY* key, X509* certificate, const char* password, X509* authority = nullptr)
{
   STACK_OF(X509)* chain = sk_X509_new_null();
   if (authority != nullptr) {
      sk_X509_push(chain, authority);
   }
   PKCS12* p12 = PKCS12_create(password, nullptr, key, certificate, chain, 0, 0, 0, 0, 0);
   // sk_X509_free releases only the stack itself, so the authority certificate stays owned by the
   // caller.
   sk_X509_free(chain);
   unsigned char* der = nullptr;
   const int length = i2d_PKCS12(p12, &der);
   PKCS12_free(p12);
   Bytes bytes(der, der + length);
   OPENSSL_free(der);
   return bytes;
}

// Writes the key as PKCS#8 PEM, encrypted with AES-256-CBC under the password when one is given
// and unencrypted when the password is null.
std::string KeyPem(EVP_PKEY* key, const char* password)
{
   BIO* bio = BIO_new(BIO_s_mem());
   PEM_write_bio_PKCS8PrivateKey(bio, key, password != nullptr ? EVP_aes_256_cbc() : nullptr, nullptr, 0, nullptr,
                                 const_cast<char*>(password));
   char* data = nullptr;
   const long length = BIO_get_mem_data(bio, &data);
   // The text is copied out before BIO_free, because the data pointer refers to memory owned by
   // the BIO.
   std::string text(data, length);
   BIO_free(bio);
   return text;
}

// The thumbprint computed here from the DER, independently of the library's code.
std::string Sha1Thumbprint(const Bytes& der)
{
   // The result is uppercase hex pairs joined by colons; the 20 bytes of a SHA-1 digest give 20 ×
   // 2 + 19 = 59 characters.
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
   std::string text;
   // Four bytes hold the longest piece, a colon and two hex digits, plus the terminator.
   char hex[4];
   for (unsigned int i = 0; i < length; ++i) {
      std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
      text += hex;
   }
   return text;
}

void WriteFile(const std::string& path, const std::string& text)
{
   std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat does not follow a symbolic link, and the 07777 mask drops the file-type bits, leaving
// permissions plus the setuid, setgid and sticky bits.
unsigned Mode(const std::string& path)
{
   struct stat status {};
   EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
   return status.st_mode & 07777;
}

Ref<Certificate> AsCertificate(X509* certificate)
{
   Ref<Certificate> wrapped;
   Dr::Crypto::CreateCertificate(Der(certificate), wrapped);
   return wrapped;
}

// Runs the call and returns the message of the expected exception type. If nothing is thrown, it
// records a non-fatal failure and returns an empty string; exceptions of other types propagate.
template <typename Exception, typename Call>
std::string MessageOf(Call call)
{
   try {
      call();
   } catch (const Exception& e) {
      return e.what();
   }
   ADD_FAILURE() << "no exception";
   return std::string();
}

// ---- Fixture: a configuration and a store directory of their own ----

class CertStoreTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A fresh configuration backed by config.xml in the test's own directory keeps settings from
      // leaking between tests, and the store directory is placed under it.
      Basalt::Service::GetApp()->SetConfig(Ref<Basalt::Service::Config>(new Basalt::Service::Config(_dir.File("config.xml"))).Get());
      Dr::Config::SetString(_storeDir, "security.certStoreDir");
   }
   void TearDown() override { Basalt::Service::GetApp()->SetConfig(nullptr); }

   // The install API takes the blob length as an int.
   void Install(const std::string& service, const Bytes& data, const std::string& password)
   {
      Dr::Crypto::InstallCertificateKeyPair(service, password, data.data(), static_cast<int>(data.size()));
   }

   // A new store-based source is created for each read. Passing a null chain skips collecting the
   // chain.
   void ReadStore(const std::string& service, Ref<Certificate>& certificate, Ref<PrivateKey>& key,
                  std::vector<Ref<Certificate>>* chain = nullptr)
   {
      Ref<CertificateKeyPairSource> source;
      Dr::Crypto::CreateStoreBasedCertificateKeyPairSource(service, source);
      source->GetCertificateKeyPair(certificate, key, chain);
   }

   // fs::directory_iterator throws if the store directory does not exist, so this is called only
   // after something was installed.
   std::vector<fs::path> StoreFiles() const
   {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(_storeDir)) {
         files.push_back(entry.path());
      }
      return files;
   }

   // Members are initialised in declaration order: _storeDir needs _dir, and _certificate needs
   // _key, so these four must stay in this order.
   TempDir _dir;
   const std::string _storeDir = _dir.File("lib/certs");
   TestKey _key = MakeKey();
   TestCert _certificate = MakeCertificate(_key.get());
};

TEST_F(CertStoreTest, InstallKeepsOnePrivateFileAndGivesTheCertificateKeyAndChainBack)
{
   TestKey authorityKey = MakeKey();
   CertSpec authoritySpec;
   authoritySpec.subject = {{"CN", "Tandrel Test CA"}};
   TestCert authority = MakeCertificate(authorityKey.get(), authoritySpec);
   EXPECT_FALSE(Dr::Crypto::HasInstalledCertificate("svc"));

   Install("svc", MakePkcs12(_key.get(), _certificate.get(), "secret", authority.get()), "secret");

   EXPECT_TRUE(Dr::Crypto::HasInstalledCertificate("svc"));
   EXPECT_FALSE(Dr::Crypto::HasInstalledCertificate("other"));
   // The store directory must be private to the owner, and the one file holding the service's pair
   // must be readable only by its owner.
   EXPECT_EQ(Mode(_storeDir), 0700u);
   const std::vector<fs::path> files = StoreFiles();
   ASSERT_EQ(files.size(), 1u);
   EXPECT_EQ(Mode(files[0].string()), 0600u);

   Ref<Certificate> certificate;
   Ref<PrivateKey> key;
   std::vector<Ref<Certificate>> chain;
   ReadStore("svc", certificate, key, &chain);
   EXPECT_EQ(certificate->GetEncoded(), Der(_certificate.get()));
   ASSERT_EQ(chain.size(), 1u);
   EXPECT_EQ(chain[0]->GetEncoded(), Der(authority.get()));
   // The stored key is decoded from its DER and compared with the original; EVP_PKEY_eq returns 1
   // only for equal keys.
   const unsigned char* cursor = key->GetEncoded().data();
   TestKey readKey(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key->GetEncoded().size())));
   ASSERT_TRUE(readKey);
   EXPECT_EQ(EVP_PKEY_eq(readKey.get(), _key.get()), 1);
}

TEST_F(CertStoreTest, SecondInstallIsRefusedUnlessItReplacesTheFirst)
{
   Install("svc", MakePkcs12(_key.get(), _certificate.get(), "one"), "one");
   TestKey otherKey = MakeKey();
   TestCert other = MakeCertificate(otherKey.get());
   const Bytes second = MakePkcs12(otherKey.get(), other.get(), "two");
   const auto expectStored = [&](X509* expected) {
      Ref<Certificate> certificate;
      Ref<PrivateKey> key;
      ReadStore("svc", certificate, key);
      EXPECT_EQ(certificate->GetEncoded(), Der(expected));
      EXPECT_EQ(StoreFiles().size(), 1u);
   };

   // Without the replace flag, a second install for the same service is refused and the first pair
   // is kept.
   const std::string message = MessageOf<Basalt::Crypto::CryptoException>([&] { Install("svc", second, "two"); });
   EXPECT_EQ(message, "Crypto Exception: Certificates already exist");
   expectStored(_certificate.get());

   // The trailing true replaces the existing pair, and the store still holds a single file.
   Dr::Crypto::InstallCertificateKeyPair("svc", "two", second.data(), static_cast<int>(second.size()), true);
   expectStored(other.get());
}

TEST_F(CertStoreTest, BadBlobsAreRefusedAndStoreNothing)
{
   const Bytes p12 = MakePkcs12(_key.get(), _certificate.get(), "right");
   const std::string pem = Pem(_certificate.get());
   // Half of the PKCS#12 DER, which must be reported as not PKCS#12 instead of as a wrong
   // password.
   const Bytes truncated(p12.begin(), p12.begin() + static_cast<long>(p12.size() / 2));
   struct Case {
      Bytes data;
      std::string password;
      std::string message;
   } cases[] = {
      {p12, "wrong", "Crypto Exception: Wrong password for PKCS12 data"},
      {p12, "", "Crypto Exception: Wrong password for PKCS12 data"},
      {Bytes(pem.begin(), pem.end()), "right", "Crypto Exception: Data is not in PKCS12 format"},
      {Der(_certificate.get()), "right", "Crypto Exception: Data is not in PKCS12 format"},
      {truncated, "right", "Crypto Exception: Data is not in PKCS12 format"},
      {MakePkcs12(nullptr, _certificate.get(), "right"), "right",
       "Crypto Exception: The PKCS12 data holds no private key"},
   };
   // Both wrong and empty passwords report the wrong password; PEM text, a bare DER certificate
   // and the truncated blob are not PKCS#12; a certificate-only blob lacks a key. None of these
   // may leave an entry behind.
   for (const Case& c : cases) {
      EXPECT_EQ(MessageOf<Basalt::Crypto::CryptoException>([&] { Install("svc", c.data, c.password); }), c.message);
      EXPECT_FALSE(Dr::Crypto::HasInstalledCertificate("svc"));
   }
}

TEST_F(CertStoreTest, EmptyPasswordOpensABlobWrittenWithoutOne)
{
   // A blob made with no password at all opens when installed with an empty password.
   Install("svc", MakePkcs12(_key.get(), _certificate.get(), nullptr), "");
   EXPECT_TRUE(Dr::Crypto::HasInstalledCertificate("svc"));
}

TEST_F(CertStoreTest, UninstallRemovesCertificateAndKey)
{
   Install("svc", MakePkcs12(_key.get(), _certificate.get(), "pw"), "pw");
   Install("kept", MakePkcs12(_key.get(), _certificate.get(), "pw"), "pw");

   Dr::Crypto::UninstallCertificateKeyPair("svc");

   EXPECT_FALSE(Dr::Crypto::HasInstalledCertificate("svc"));
   EXPECT_TRUE(Dr::Crypto::HasInstalledCertificate("kept"));
   EXPECT_EQ(StoreFiles().size(), 1u);
   Ref<Certificate> certificate;
   Ref<PrivateKey> key;
   // Reading a removed service throws NotFoundException, and a second uninstall of it is a no-op.
   EXPECT_EQ(MessageOf<Dr::Crypto::NotFoundException>([&] { ReadStore("svc", certificate, key); }),
             "Crypto Exception: No certificates found");
   EXPECT_NO_THROW(Dr::Crypto::UninstallCertificateKeyPair("svc"));
   // A new certificate may be installed once the old one is gone.
   EXPECT_NO_THROW(Install("svc", MakePkcs12(_key.get(), _certificate.get(), "pw"), "pw"));
}

TEST_F(CertStoreTest, MissingStoreDirectoryHoldsNothing)
{
   // With no store directory, queries report nothing and uninstall succeeds, and neither call
   // creates the directory.
   EXPECT_FALSE(Dr::Crypto::HasInstalledCertificate("svc"));
   EXPECT_NO_THROW(Dr::Crypto::UninstallCertificateKeyPair("svc"));
   EXPECT_FALSE(fs::exists(_storeDir));
}

TEST_F(CertStoreTest, ServiceNamesCannotReachOutsideTheStore)
{
   // Names with slashes, dot entries, absolute paths, percent escapes, spaces and escaped high
   // bytes must each map to a file inside the store.
   const std::string names[] = {"a/b", "..", ".", "../../escape", "/abs/olute", "a%2Fb", "x y", "M\xC3\xBCller", "..%2F"};
   for (const std::string& name : names) {
      Install(name, MakePkcs12(_key.get(), _certificate.get(), "pw"), "pw");
   }
   for (const std::string& name : names) {
      EXPECT_TRUE(Dr::Crypto::HasInstalledCertificate(name)) << name;
   }
   const std::vector<fs::path> files = StoreFiles();
   // One regular file per name, none of them a link, shows that no two names landed on the same
   // file and none became a subdirectory.
   EXPECT_EQ(files.size(), std::size(names));
   for (const fs::path& file : files) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
   }
   // Nothing was written beside the store: only the configuration (with its writers' lock file)
   // and the store's parent.
   std::vector<std::string> top;
   for (const auto& entry : fs::directory_iterator(_dir.Path())) {
      top.push_back(entry.path().filename().string());
   }
   EXPECT_THAT(top, ::testing::UnorderedElementsAre("config.xml", "config.xml.lock", "lib"));
   // lib holds only the certs directory.
   EXPECT_EQ(std::distance(fs::directory_iterator(_dir.File("lib")), fs::directory_iterator()), 1);

   for (const std::string& name : names) {
      Dr::Crypto::UninstallCertificateKeyPair(name);
   }
   EXPECT_TRUE(StoreFiles().empty());
}

TEST_F(CertStoreTest, EmptyServiceNameIsRefused)
{
   // An empty service name is an invalid argument both for the query and for installing.
   EXPECT_THROW(Dr::Crypto::HasInstalledCertificate(""), Basalt::InvalidArgumentException);
   EXPECT_THROW(Install("", MakePkcs12(_key.get(), _certificate.get(), "pw"), "pw"), Basalt::InvalidArgumentException);
}

TEST_F(CertStoreTest, MadeStoreDirectoryIsPrivateWhateverTheUmask)
{
   // With umask 0 a newly made directory would otherwise take wide permissions, so a 0700 result
   // shows the store sets its mode itself.
   const mode_t previous = ::umask(0);
   Install("svc", MakePkcs12(_key.get(), _certificate.get(), "pw"), "pw");
   ::umask(previous);
   EXPECT_EQ(Mode(_storeDir), 0700u);
}

// A directory the setting names but the store did not make is refused by reads and writes alike,
// and left as it was found.
TEST_F(CertStoreTest, StoreDirectoryFoundLooseForeignOrLinkedIsRefused)
{
   struct Case {
      const char* name;
      // The foreign case changes ownership to a fixed other user and group id, which fails without
      // privilege, and that case is then skipped.
      std::function<bool()> prepare; // false: cannot be set up by this test run
      const char* reason;
   };
   const Case cases[] = {
      {"loose", [&] { return ::chmod(_storeDir.c_str(), 0755) == 0; }, "is open to group or others (mode 0755)"},
      {"foreign", [&] { return ::chown(_storeDir.c_str(), 65534, 65534) == 0; }, "belongs to another user"},
      {"linked",
       [&] {
          // The real directory is moved aside and the configured path is replaced by a symlink to
          // it.
          fs::rename(_storeDir, _dir.File("elsewhere"));
          fs::create_directory_symlink(_dir.File("elsewhere"), _storeDir);
          return true;
       },
       "is a symbolic link"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts from a fresh, private lib/certs with no leftovers from the previous case.
      fs::remove_all(_dir.File("lib"));
      fs::remove_all(_dir.File("elsewhere"));
      fs::create_directories(_storeDir);
      ::chmod(_storeDir.c_str(), 0700);
      if (!c.prepare()) {
         continue;
      }
      const struct stat before = [&] {
         struct stat status {};
         ::lstat(_storeDir.c_str(), &status);
         return status;
      }();
      // Each of the four operations must throw a CryptoException whose message holds the case's
      // reason.
      const auto refused = [&](auto call) {
         EXPECT_THAT(MessageOf<Basalt::Crypto::CryptoException>(call), ::testing::HasSubstr(c.reason));
      };
      refused([&] { Install("svc", MakePkcs12(_key.get(), _certificate.get(), "pw"), "pw"); });
      refused([&] { Dr::Crypto::HasInstalledCertificate("svc"); });
      refused([&] {
         Ref<Certificate> certificate;
         Ref<PrivateKey> key;
         ReadStore("svc", certificate, key);
      });
      refused([&] { Dr::Crypto::UninstallCertificateKeyPair("svc"); });
      struct stat after {};
      ::lstat(_storeDir.c_str(), &after);
      // The refused calls must not change the directory's mode or owner. fs::is_empty follows a
      // symlink, so in the linked case it checks the moved directory.
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_TRUE(fs::is_empty(_storeDir));
   }
}

TEST_F(CertStoreTest, StoredDataIsEncryptedUnderTheExportPasswordSetting)
{
   // Parses the file as PKCS#12 DER and checks its MAC with the given password; a length of -1
   // makes OpenSSL take the password's strlen.
   const auto opensWith = [](const std::string& path, const char* password) {
      const std::string bytes = ReadFile(path);
      const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
      PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size()));
      const bool verified = p12 != nullptr && PKCS12_verify_mac(p12, password, -1) == 1;
      PKCS12_free(p12);
      return verified;
   };
   Install("default", MakePkcs12(_key.get(), _certificate.get(), "pw"), "pw");
   // The stored file opens with the built-in default export password and not with the install
   // password, so the store re-encrypts what it is given.
   EXPECT_TRUE(opensWith(StoreFiles().at(0).string(), "quietly-roaming-river"));
   EXPECT_FALSE(opensWith(StoreFiles().at(0).string(), "pw"));
   // Removing the first entry leaves the store with one file, so at(0) below is the new one.
   Dr::Crypto::UninstallCertificateKeyPair("default");

   // With security.storeExportPassword set, new entries are encrypted under that value and can
   // still be read back.
   Dr::Config::SetString("site-specific", "security.storeExportPassword");
   Install("svc", MakePkcs12(_key.get(), _certificate.get(), "pw"), "pw");
   EXPECT_TRUE(opensWith(StoreFiles().at(0).string(), "site-specific"));
   Ref<Certificate> certificate;
   Ref<PrivateKey> key;
   EXPECT_NO_THROW(ReadStore("svc", certificate, key));
}

// Files made by older tools encrypt with algorithms outside OpenSSL's default provider.
TEST_F(CertStoreTest, APkcs12InTheLegacyFormatIsRead)
{
   using LibraryContext = std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)>;
   // The unique_ptr frees the context on every exit, including a failed ASSERT. The default and
   // legacy providers are loaded into it so that 40-bit RC2 is available.
   const LibraryContext legacy(OSSL_LIB_CTX_new(), &OSSL_LIB_CTX_free);
   OSSL_PROVIDER* const providers[] = {OSSL_PROVIDER_load(legacy.get(), "default"),
                                       OSSL_PROVIDER_load(legacy.get(), "legacy")};
   // Both the key and the certificate bags use 40-bit RC2 PBE, which needs the legacy provider.
   PKCS12* p12 = PKCS12_create_ex("old", nullptr, _key.get(), _certificate.get(), nullptr,
                                  NID_pbe_WithSHA1And40BitRC2_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, 0, 0, 0,
                                  legacy.get(), nullptr);
   for (OSSL_PROVIDER* provider : providers) {
      ASSERT_NE(provider, nullptr);
      OSSL_PROVIDER_unload(provider);
   }
   ASSERT_NE(p12, nullptr);
   unsigned char* der = nullptr;
   const int length = i2d_PKCS12(p12, &der);
   PKCS12_free(p12);
   const Bytes bytes(der, der + length);
   OPENSSL_free(der);

   // Installing and reading back must succeed for this legacy-encrypted blob.
   Install("svc", bytes, "old");
   Ref<Certificate> certificate;
   Ref<PrivateKey> key;
   ReadStore("svc", certificate, key);
   EXPECT_EQ(certificate->GetEncoded(), Der(_certificate.get()));
}

// ---- File sources ----

TEST_F(CertStoreTest, FileSourceReadsCertificateKeyAndChain)
{
   TestKey authorityKey = MakeKey();
   CertSpec authoritySpec;
   authoritySpec.subject = {{"CN", "Tandrel Test CA"}};
   TestCert authority = MakeCertificate(authorityKey.get(), authoritySpec);
   WriteFile(_dir.File("server.pem"), Pem(_certificate.get()));
   // The key file is encrypted, so only the right key password parses it.
   WriteFile(_dir.File("server.key"), KeyPem(_key.get(), "keypass"));
   WriteFile(_dir.File("ca.pem"), Pem(authority.get()));

   struct Case {
      std::string keyPassword;
      std::string chainFile;
      size_t chainLength;
      std::string failure;
   } cases[] = {
      {"keypass", _dir.File("ca.pem"), 1, ""},
      {"keypass", "", 0, ""},
      {"wrong", "", 0, "Crypto Exception: Unable to parse key file '" + _dir.File("server.key") + "'"},
      {"", "", 0, "Crypto Exception: Unable to parse key file '" + _dir.File("server.key") + "'"},
      {"keypass", _dir.File("missing.pem"), 0, "Crypto Exception: Unable to open certificate file '" + _dir.File("missing.pem") + "'"},
   };
   for (const Case& c : cases) {
      Ref<CertificateKeyPairSource> source;
      Ref<Certificate> certificate;
      Ref<PrivateKey> key;
      std::vector<Ref<Certificate>> chain;
      const auto read = [&] {
         Dr::Crypto::CreateFileBasedCertificateKeyPairSource(_dir.File("server.pem"), _dir.File("server.key"),
                                                         c.keyPassword, c.chainFile, source);
         source->GetCertificateKeyPair(certificate, key, &chain);
      };
      if (c.failure.empty()) {
         read();
         EXPECT_EQ(certificate->GetEncoded(), Der(_certificate.get()));
         EXPECT_EQ(chain.size(), c.chainLength);
      } else {
         // Failures are matched by prefix, since the message may carry more detail after the file
         // name.
         EXPECT_THAT(MessageOf<Basalt::Crypto::CryptoException>(read), StartsWith(c.failure));
      }
   }
}

TEST_F(CertStoreTest, FileSourceRefusesAKeyOfAnotherCertificate)
{
   TestKey otherKey = MakeKey();
   WriteFile(_dir.File("server.pem"), Pem(_certificate.get()));
   WriteFile(_dir.File("other.key"), KeyPem(otherKey.get(), nullptr));
   Ref<CertificateKeyPairSource> source;
   // Creation does not throw for a key of another certificate; the mismatch is reported only when
   // the pair is read.
   Dr::Crypto::CreateFileBasedCertificateKeyPairSource(_dir.File("server.pem"), _dir.File("other.key"), "", "", source);
   Ref<Certificate> certificate;
   Ref<PrivateKey> key;
   EXPECT_EQ(MessageOf<Basalt::Crypto::CryptoException>([&] { source->GetCertificateKeyPair(certificate, key, nullptr); }),
             "Crypto Exception: Private key does not match the certificate");
}

TEST_F(CertStoreTest, Pkcs12FileSourceReadsWithItsPassword)
{
   const Bytes p12 = MakePkcs12(_key.get(), _certificate.get(), "filepass");
   WriteFile(_dir.File("server.p12"), std::string(p12.begin(), p12.end()));
   WriteFile(_dir.File("garbage.p12"), "not a pkcs12 file");
   // Creates a PKCS#12-file source and returns the certificate it reads, so each call checks one
   // file and password.
   const auto read = [&](const std::string& file, const std::string& password) {
      Ref<CertificateKeyPairSource> source;
      Dr::Crypto::CreateP12FileBasedCertificateKeyPairSource(file, password, source);
      Ref<Certificate> certificate;
      Ref<PrivateKey> key;
      source->GetCertificateKeyPair(certificate, key, nullptr);
      return certificate;
   };

   EXPECT_EQ(read(_dir.File("server.p12"), "filepass")->GetEncoded(), Der(_certificate.get()));
   // A wrong password and a file that is not PKCS#12 both give the same parse-error prefix.
   EXPECT_THAT(MessageOf<Basalt::Crypto::CryptoException>([&] { read(_dir.File("server.p12"), "nope"); }),
               StartsWith("Crypto Exception: Unable to parse PKCS12 data: "));
   EXPECT_THAT(MessageOf<Basalt::Crypto::CryptoException>([&] { read(_dir.File("garbage.p12"), "filepass"); }),
               StartsWith("Crypto Exception: Unable to parse PKCS12 data: "));
   // A missing file gives a distinct open error that names the path.
   EXPECT_EQ(MessageOf<Basalt::Crypto::CryptoException>([&] { read(_dir.File("missing.p12"), "filepass"); }),
             "Crypto Exception: Unable to open PKCS12 file '" + _dir.File("missing.p12") + "'");
}

// ---- Certificate fields ----

TEST(CertificateFieldsTest, FieldsMatchTheCertificate)
{
   TestKey key = MakeKey();
   CertSpec spec;
   // The subject mixes escaped high bytes and an ampersand. The SAN lists an IP before two DNS
   // names.
   spec.subject = {{"C", "DE"}, {"O", "M\xC3\xBCller & S\xC3\xB6hne"}, {"CN", "host.example.com"}};
   spec.subjectAltName = "IP:10.0.0.1, DNS:first.example.com, DNS:second.example.com";
   spec.notBefore = "20240301120000Z";
   spec.notAfter = "20341231235959Z";
   TestCert x509 = MakeCertificate(key.get(), spec);
   Ref<Certificate> certificate = AsCertificate(x509.get());

   const std::string thumbprint = Dr::Crypto::ExtractThumbprint(certificate);
   // The library thumbprint must equal an independent SHA-1 of the DER in the same colon-separated
   // hex form.
   EXPECT_EQ(thumbprint, Sha1Thumbprint(Der(x509.get())));
   EXPECT_EQ(thumbprint.size(), 59u);
   EXPECT_EQ(Dr::Crypto::ExtractOneLineSubjectName(certificate),
             "C = DE, O = M\xC3\xBCller & S\xC3\xB6hne, CN = host.example.com");
   // Validity uses OpenSSL's time print format, with a single-digit day padded by a space.
   EXPECT_EQ(Dr::Crypto::ExtractValidFrom(certificate), "Mar  1 12:00:00 2024 GMT");
   EXPECT_EQ(Dr::Crypto::ExtractValidTo(certificate), "Dec 31 23:59:59 2034 GMT");
   // The first DNS entry of the SAN is returned, and the earlier IP entry is skipped.
   EXPECT_EQ(Dr::Crypto::ExtractDNSName(certificate), "first.example.com");
   EXPECT_EQ(Dr::Crypto::GetPemEncoding(certificate), Pem(x509.get()));

   unsigned char* subject = nullptr;
   const int length = i2d_X509_NAME(X509_get_subject_name(x509.get()), &subject);
   // The encoded subject must be exactly the DER of the certificate's subject name.
   EXPECT_EQ(Dr::Crypto::ExtractEncodedSubjectName(certificate), std::string(reinterpret_cast<char*>(subject), length));
   OPENSSL_free(subject);
}

TEST(CertificateFieldsTest, MissingFieldsAreReported)
{
   TestKey key = MakeKey();
   CertSpec spec;
   spec.subject.clear();
   Ref<Certificate> certificate = AsCertificate(MakeCertificate(key.get(), spec).get());

   // An empty subject throws InternalErrorException with this exact message.
   EXPECT_EQ(MessageOf<Basalt::InternalErrorException>([&] { Dr::Crypto::ExtractOneLineSubjectName(certificate); }),
             "Empty subject name field.");
   EXPECT_THROW(Dr::Crypto::ExtractDNSName(certificate), Basalt::InternalErrorException);
   // spec still has an empty subject; the SAN now holds only IP and email entries, so there is
   // still no DNS name to find.
   spec.subjectAltName = "IP:10.0.0.1, email:ops@example.com";
   EXPECT_THROW(Dr::Crypto::ExtractDNSName(AsCertificate(MakeCertificate(key.get(), spec).get())),
                Basalt::InternalErrorException);
   // A null certificate is an invalid argument.
   EXPECT_THROW(Dr::Crypto::ExtractEncodedSubjectName(nullptr), Basalt::InvalidArgumentException);
   EXPECT_THROW(Dr::Crypto::ExtractThumbprint(nullptr), Basalt::InvalidArgumentException);
}

TEST(CertificateFieldsTest, PurposeFollowsTheExtendedKeyUsage)
{
   const struct {
      std::string usage;
      CertificatePurpose purpose;
   } cases[] = {
      {"", CertificatePurpose::ServerAndClient},
      {"serverAuth", CertificatePurpose::Server},
      {"clientAuth", CertificatePurpose::Client},
      {"serverAuth,clientAuth", CertificatePurpose::ServerAndClient},
      {"critical,codeSigning,clientAuth", CertificatePurpose::Client},
      {"codeSigning,emailProtection", CertificatePurpose::None},
      {"anyExtendedKeyUsage", CertificatePurpose::ServerAndClient},
   };
   TestKey key = MakeKey();
   for (const auto& c : cases) {
      CertSpec spec;
      spec.extendedKeyUsage = c.usage;
      EXPECT_EQ(Dr::Crypto::ExtractCertificatePurpose(AsCertificate(MakeCertificate(key.get(), spec).get())), c.purpose)
         << c.usage;
   }
}

TEST(CertificateFieldsTest, CertificateFilesArePemOrDer)
{
   TempDir dir;
   TestKey key = MakeKey();
   TestCert x509 = MakeCertificate(key.get());
   const Bytes der = Der(x509.get());
   WriteFile(dir.File("c.pem"), Pem(x509.get()));
   WriteFile(dir.File("c.der"), std::string(der.begin(), der.end()));
   WriteFile(dir.File("c.txt"), "hello");
   // PEM and DER files load to the same DER.
   for (const char* name : {"c.pem", "c.der"}) {
      Ref<Certificate> certificate;
      Dr::Crypto::LoadCertificateFile(dir.File(name), certificate);
      EXPECT_EQ(certificate->GetEncoded(), der) << name;
   }
   Ref<Certificate> certificate;
   // Text that is neither PEM nor DER, and three junk bytes, are both refused with a
   // CryptoException.
   EXPECT_THROW(Dr::Crypto::LoadCertificateFile(dir.File("c.txt"), certificate), Basalt::Crypto::CryptoException);
   EXPECT_THROW(Dr::Crypto::CreateCertificate(Bytes{1, 2, 3}, certificate), Basalt::Crypto::CryptoException);
}

// ---- The process-wide source ----

// Runs in a process of its own, as the source can be set only once per process.
void InitOnceThenRefuse()
{
   TempDir dir;
   TestKey key = MakeKey();
   TestCert x509 = MakeCertificate(key.get());
   WriteFile(dir.File("server.pem"), Pem(x509.get()));
   WriteFile(dir.File("server.key"), KeyPem(key.get(), nullptr));
   Ref<CertificateKeyPairSource> source;
   Dr::Crypto::GetCertificateKeyPairSource(source);
   if (source) {
      std::exit(10);
   }
   // The key file is unencrypted, so an empty key password works.
   Dr::Crypto::InitFileBasedCertificateKeyPairSource(dir.File("server.pem"), dir.File("server.key"), "", "");
   const std::function<void()> inits[] = {
      [] { Dr::Crypto::InitStoreBasedCertificateKeyPairSource("svc"); },
      [&] { Dr::Crypto::InitFileBasedCertificateKeyPairSource(dir.File("server.pem"), dir.File("server.key"), "", ""); },
      [&] { Dr::Crypto::InitP12FileBasedCertificateKeyPairSource(dir.File("server.p12"), "pw"); },
   };
   for (const auto& init : inits) {
      try {
         init();
         std::exit(11);
      } catch (const Basalt::AlreadyInitializedException& e) {
         if (std::string(e.what()) != "Already initialized") {
            std::exit(12);
         }
      }
   }
   // After the refused calls the source is still the first one, serving the pair from server.pem.
   Dr::Crypto::GetCertificateKeyPairSource(source);
   Ref<Certificate> certificate;
   Ref<PrivateKey> pairKey;
   source->GetCertificateKeyPair(certificate, pairKey, nullptr);
   std::exit(certificate->GetEncoded() == Der(x509.get()) ? 0 : 13);
}

TEST(CertificateKeyPairSourceTest, InitializedOnceOnly)
{
   // EXPECT_EXIT runs the function in a child process, so the once-only source set there does not
   // affect other tests; the empty pattern accepts any stderr output.
   EXPECT_EXIT(InitOnceThenRefuse(), ::testing::ExitedWithCode(0), "");
}

} // namespace
