#include "transport.h"

#include <basalt/application.h>
#include <basalt/config.h>

#include "openSslPtr.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace Basalt::Crypto {

namespace {

class KeyStoreImpl : public KeyStore, public ObjectImpl {
public:
   KeyStoreImpl(Bytes key, Bytes certificate, std::vector<Bytes> chain)
      : _key(std::move(key)), _certificate(std::move(certificate)), _chain(std::move(chain))
   {}
   ~KeyStoreImpl() override { OPENSSL_cleanse(_key.data(), _key.size()); }

   const Bytes& GetPrivateKey() const override { return _key; }
   const Bytes& GetCertificate() const override { return _certificate; }
   const std::vector<Bytes>& GetChain() const override { return _chain; }

private:
   Bytes _key;
   const Bytes _certificate;
   const std::vector<Bytes> _chain;
};

} // namespace

void CreateKeyStore(Bytes privateKey, Bytes certificate, std::vector<Bytes> chain, Ref<KeyStore>& out)
{
   if (privateKey.empty() != certificate.empty()) {
      throw InvalidArgumentException("A key store needs both a private key and its certificate, or neither");
   }
   out = new KeyStoreImpl(std::move(privateKey), std::move(certificate), std::move(chain));
}

} // namespace Basalt::Crypto

namespace Basalt::Ssl {

namespace {

namespace ssl = boost::asio::ssl;

// The first queued OpenSSL error, and the queue cleared.
std::string TakeCryptoError()
{
   const unsigned long code = ERR_get_error();
   char text[256] = "no details";
   if (code != 0) {
      ERR_error_string_n(code, text, sizeof text);
   }
   ERR_clear_error();
   return text;
}

[[noreturn]] void ThrowCrypto(const std::string& message)
{
   throw Crypto::CryptoException(message + ": " + TakeCryptoError());
}

X509Ptr ParseCertificate(const Crypto::Bytes& der)
{
   const unsigned char* data = der.data();
   X509Ptr certificate(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
   if (!certificate) {
      ThrowCrypto("Not a DER certificate");
   }
   return certificate;
}

// TLS 1.2 suites with forward secrecy and authenticated encryption only: CBC suites have a history
// of padding-oracle attacks. TLS 1.3 keeps OpenSSL's suites, which are all AEAD already.
constexpr const char* Tls12Ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                     "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";

// TLS 1.2 and newer, AEAD suites only, no compression, no renegotiation.
std::unique_ptr<ssl::context> MakeContext(ssl::context::method method)
{
   auto context = std::make_unique<ssl::context>(method);
   context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
   SSL_CTX* native = context->native_handle();
   SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
   SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
   if (SSL_CTX_set_cipher_list(native, Tls12Ciphers) != 1) {
      ThrowCrypto("No TLS 1.2 cipher suite is available");
   }
   return context;
}

// Puts the store's key, certificate and chain on the context.
void UseIdentity(ssl::context& context, const Crypto::KeyStore& store)
{
   if (store.GetCertificate().empty()) {
      return;
   }
   SSL_CTX* native = context.native_handle();
   X509Ptr certificate = ParseCertificate(store.GetCertificate());
   const unsigned char* keyData = store.GetPrivateKey().data();
   KeyPtr key(d2i_AutoPrivateKey(nullptr, &keyData, static_cast<long>(store.GetPrivateKey().size())));
   if (!key) {
      ThrowCrypto("Not a DER private key");
   }
   if (SSL_CTX_use_certificate(native, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(native, key.get()) != 1 ||
       SSL_CTX_check_private_key(native) != 1) {
      ThrowCrypto("The private key and certificate cannot be used for TLS");
   }
   for (const Crypto::Bytes& der : store.GetChain()) {
      X509Ptr link = ParseCertificate(der);
      if (SSL_CTX_add1_chain_cert(native, link.get()) != 1) {
         ThrowCrypto("A chain certificate cannot be used for TLS");
      }
   }
}

// The CA bundle setting ("ssl.caBundle"); empty for the system's.
std::string CaBundlePath()
{
   std::string path;
   Ref<Service::Config> config;
   Service::GetApp()->GetConfig(config);
   Ref<Service::Config::View> view;
   config->GetView(view);
   view->GetString("ssl/caBundle", path);
   return path;
}

using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;

// Which file a bundle was parsed from; a rewritten or replaced file differs in one of these.
struct BundleIdentity {
   std::string path;
   bool exists = false;
   dev_t device = 0;
   ino_t inode = 0;
   off_t size = 0;
   timespec modified{};

   bool operator==(const BundleIdentity& other) const
   {
      return path == other.path && exists == other.exists && device == other.device && inode == other.inode &&
             size == other.size && modified.tv_sec == other.modified.tv_sec &&
             modified.tv_nsec == other.modified.tv_nsec;
   }
};

// The system's bundle is the file OpenSSL would read by default.
BundleIdentity IdentifyBundle(const std::string& configured)
{
   BundleIdentity identity;
   identity.path = configured;
   if (configured.empty()) {
      const char* overridden = std::getenv(X509_get_default_cert_file_env());
      identity.path = overridden != nullptr ? overridden : X509_get_default_cert_file();
   }
   struct stat status {};
   if (stat(identity.path.c_str(), &status) == 0) {
      identity.exists = true;
      identity.device = status.st_dev;
      identity.inode = status.st_ino;
      identity.size = status.st_size;
      identity.modified = status.st_mtim;
   }
   return identity;
}

// A parsed CA bundle, or why it could not be read.
struct CaStore {
   BundleIdentity identity;
   StorePtr store;
   std::string error;
};

std::shared_ptr<const CaStore> ParseCaBundle(const std::string& configured, BundleIdentity identity)
{
   auto parsed = std::make_shared<CaStore>();
   parsed->identity = std::move(identity);
   parsed->store.reset(X509_STORE_new());
   if (!parsed->store) {
      ThrowCrypto("No memory for a CA store");
   }
   const int loaded = configured.empty() ? X509_STORE_set_default_paths(parsed->store.get())
                                         : X509_STORE_load_file(parsed->store.get(), configured.c_str());
   if (loaded != 1) {
      parsed->error = "CA bundle " + (configured.empty() ? std::string("of the system") : "'" + configured + "'") +
                      " could not be read: " + TakeCryptoError();
   }
   return parsed;
}

// Parsing a bundle takes tens of milliseconds and a factory with a client certificate makes a
// context per adapter, so every client context of the process shares the last parsed store
// while its file stays the same. A context holds a reference to the store it was made with.
std::shared_ptr<const CaStore> SharedCaStore(const std::string& configured)
{
   static std::mutex mutex;
   static std::shared_ptr<const CaStore> current;
   BundleIdentity identity = IdentifyBundle(configured);
   {
      std::lock_guard<std::mutex> lock(mutex);
      if (current && current->identity == identity) {
         return current;
      }
   }
   // Parsed outside the lock: another thread's context need not wait for it.
   std::shared_ptr<const CaStore> parsed = ParseCaBundle(configured, std::move(identity));
   std::lock_guard<std::mutex> lock(mutex);
   current = parsed;
   return parsed;
}

class SSLContextImpl : public SSLContext, public ObjectImpl {
public:
   explicit SSLContextImpl(Crypto::KeyStore* keyStore) : _keyStore(keyStore), _context(MakeContext(ssl::context::tls_client))
   {
      if (keyStore != nullptr) {
         UseIdentity(*_context, *keyStore);
      }
      LoadCaBundle();
   }

   Crypto::KeyStore* GetKeyStore() const override { return _keyStore.Get(); }
   ssl::context& Native() { return *_context; }
   const std::string& BundleError() const { return _bundleError; }

private:
   // A bundle that cannot be read fails only the connections that need it, with this reason.
   void LoadCaBundle()
   {
      const std::shared_ptr<const CaStore> shared = SharedCaStore(CaBundlePath());
      SSL_CTX_set1_cert_store(_context->native_handle(), shared->store.get());
      _bundleError = shared->error;
   }

   const Ref<Crypto::KeyStore> _keyStore;
   const std::unique_ptr<ssl::context> _context;
   std::string _bundleError;
};

} // namespace

void CreateSSLContext(Crypto::KeyStore* keyStore, int supportedVersions, Ref<SSLContext>& out)
{
   if (supportedVersions != SupportTls12AndNewer) {
      throw InvalidArgumentException("Unsupported TLS versions value " + std::to_string(supportedVersions));
   }
   out = new SSLContextImpl(keyStore);
}

ssl::context& NativeContext(SSLContext& context)
{
   return dynamic_cast<SSLContextImpl&>(context).Native();
}

const std::string& CaBundleError(SSLContext& context)
{
   return dynamic_cast<SSLContextImpl&>(context).BundleError();
}

std::unique_ptr<ssl::context> MakeServerContext(const Crypto::KeyStore& identity)
{
   auto context = MakeContext(ssl::context::tls_server);
   UseIdentity(*context, identity);
   SSL_CTX_set_options(context->native_handle(), SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
   SSL_CTX_set_num_tickets(context->native_handle(), 0);
   return context;
}

std::string NormalizeThumbprint(const std::string& text)
{
   std::string hex;
   for (char c : text) {
      if (std::isxdigit(static_cast<unsigned char>(c))) {
         hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (c != ':' && c != ' ' && c != '-') {
         return std::string();
      }
   }
   if (hex.size() != 2 * Sha1Bytes && hex.size() != 2 * Sha256Bytes) {
      return std::string();
   }
   std::string normalized;
   for (size_t i = 0; i < hex.size(); i += 2) {
      if (i > 0) {
         normalized += ':';
      }
      normalized.append(hex, i, 2);
   }
   return normalized;
}

namespace {

std::string DigestText(const Crypto::Bytes& data, const EVP_MD* algorithm)
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   if (EVP_Digest(data.data(), data.size(), digest, &length, algorithm, nullptr) != 1) {
      ThrowCrypto(std::string(EVP_MD_get0_name(algorithm)) + " failed");
   }
   static constexpr char digits[] = "0123456789ABCDEF";
   std::string text;
   for (unsigned int i = 0; i < length; ++i) {
      if (i != 0) {
         text += ':';
      }
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 0xF];
   }
   return text;
}

} // namespace

std::string ComputeThumbprint(const Crypto::Bytes& certificate)
{
   return DigestText(certificate, EVP_sha1());
}

std::string Thumbprint(X509* certificate, const std::string& like)
{
   unsigned char* der = nullptr;
   const int length = i2d_X509(certificate, &der);
   if (length <= 0) {
      return std::string();
   }
   Crypto::Bytes bytes(der, der + length);
   OPENSSL_free(der);
   // A normalized SHA-256 thumbprint has two digits and a colon per byte, but for the last.
   return DigestText(bytes, like.size() == 3 * Sha256Bytes - 1 ? EVP_sha256() : EVP_sha1());
}

} // namespace Basalt::Ssl
