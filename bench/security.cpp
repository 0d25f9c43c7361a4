// Storing and reading back credentials through the machine store (protected files, written
// atomically) against only the AES-256-GCM sealing and opening of the same records in memory, and
// against only the file work any store of one file per entry does: write each record to a new
// file and rename it into place, then read each back (no sealing, no checks);
// and a client TLS context with a client certificate and the process's CA store against one
// with the same certificate that verifies nothing.

#include "ratioReporter.h"

#include <support/tempDir.h>
#include <support/testCertificates.h>

#include <common/config.h>
#include <common/credentialsStore.h>

#include <basalt/application.h>
#include <basalt/config.h>
#include <basalt/crypto.h>
#include <basalt/ssl.h>

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Basalt::Ref;

// Each store, sealing and file benchmark handles this many records per iteration, and the
// items-processed count is scaled by it.
constexpr int Credentials = 10'000;

std::string Key(int i) { return "site-" + std::to_string(i) + ".hub"; }
std::string User(int i) { return "admin" + std::to_string(i) + "@site-a.example"; }
// The multiplied index varies the password length, for example "Pa55word-0" for 0,
// "Pa55word-15838" for 2 and "Pa55word-79182081" for 9999.
std::string Password(int i) { return "Pa55word-" + std::to_string(i * 7919); }

void RunStore(benchmark::State& state, bool sync)
{
   for (auto _ : state) {
      // A new directory and configuration each iteration, so every round stores into an empty
      // credentials directory, and the store settings below go into that configuration.
      TestSupport::TempDir directory;
      Basalt::Service::GetApp()->SetConfig(Ref<Basalt::Service::Config>(new Basalt::Service::Config(directory.File("config.xml"))).Get());
      Dr::Config::SetString(directory.File("creds"), "security.credentialsDir");
      Dr::Config::SetBool(sync, "security.credentialsFsync");
      std::string username, password;
      for (int i = 0; i < Credentials; ++i) {
         Dr::CredentialsStore::StoreCredentials(Key(i), User(i), Password(i));
      }
      for (int i = 0; i < Credentials; ++i) {
         Dr::CredentialsStore::RetrieveCredentials(Key(i), username, password);
      }
      // Keeps the retrieval results from being optimized away as unused.
      benchmark::DoNotOptimize(password);
      // Cleared while the directory still exists; the TempDir is removed only when the iteration's
      // scope ends.
      Basalt::Service::GetApp()->SetConfig(nullptr);
   }
   state.SetItemsProcessed(state.iterations() * Credentials);
}

void BM_CredentialsStore(benchmark::State& state) { RunStore(state, true); }
void BM_CredentialsStoreNoFsync(benchmark::State& state) { RunStore(state, false); }

// The record as the store lays it out: filler, signature, attributes, lengths, the two texts with
// their terminators, padding for short passwords.
std::vector<unsigned char> Record(const std::string& username, const std::string& password)
{
   // Size example: "admin0@site-a.example" is 21 bytes and "Pa55word-0" is 10, giving 21 + 25 + 35
   // = 81 bytes. That is 4 zero bytes and a 16-byte header, the username at 20 with its terminator
   // at 41, the password at 42 with its terminator at 52, then zeros.
   std::vector<unsigned char> record(username.size() + 25 + std::max<size_t>(password.size(), 35), 0);
   // The four words are copied in host byte order: the fixed value, a zero attribute word, then
   // the two lengths.
   const uint32_t header[4] = {0x12345678, 0, static_cast<uint32_t>(username.size()),
                               static_cast<uint32_t>(password.size())};
   std::memcpy(record.data() + 4, header, sizeof(header));
   std::memcpy(record.data() + 20, username.data(), username.size());
   std::memcpy(record.data() + 21 + username.size(), password.data(), password.size());
   return record;
}

void Check(int result)
{
   if (result != 1) {
      throw std::runtime_error("AES-256-GCM failed");
   }
}

void BM_AesGcm(benchmark::State& state)
{
   unsigned char key[32];
   // A fresh random key per benchmark run; any OpenSSL step that does not return 1 throws through
   // Check.
   Check(RAND_bytes(key, sizeof(key)));
   std::vector<std::vector<unsigned char>> records;
   for (int i = 0; i < Credentials; ++i) {
      records.push_back(Record(User(i), Password(i)));
   }
   // One cipher context is reused for every seal and open; each Init call sets it up again with
   // the record's nonce.
   EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
   for (auto _ : state) {
      // Buffers are allocated inside the timed loop. Each record gets its own 12-byte nonce and a
      // 16-byte tag slot at offset 12·i and 16·i.
      std::vector<std::vector<unsigned char>> sealed(Credentials);
      std::vector<unsigned char> nonces(12 * Credentials), tags(16 * Credentials);
      Check(RAND_bytes(nonces.data(), static_cast<int>(nonces.size())));
      int length = 0;
      for (int i = 0; i < Credentials; ++i) {
         sealed[i].resize(records[i].size());
         Check(EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, &nonces[12 * i]));
         Check(EVP_EncryptUpdate(context, sealed[i].data(), &length, records[i].data(), static_cast<int>(records[i].size())));
         // GCM adds no padding, so the sealed record is as long as the input, which is how
         // sealed[i] was sized.
         Check(EVP_EncryptFinal_ex(context, sealed[i].data() + length, &length));
         Check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, &tags[16 * i]));
      }
      std::vector<unsigned char> plain;
      for (int i = 0; i < Credentials; ++i) {
         plain.resize(sealed[i].size());
         Check(EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key, &nonces[12 * i]));
         Check(EVP_DecryptUpdate(context, plain.data(), &length, sealed[i].data(), static_cast<int>(sealed[i].size())));
         // The tag must be set before DecryptFinal, which is where a mismatch fails and Check
         // throws.
         Check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, &tags[16 * i]));
         Check(EVP_DecryptFinal_ex(context, plain.data() + length, &length));
      }
      benchmark::DoNotOptimize(plain.data());
   }
   EVP_CIPHER_CTX_free(context);
   state.SetItemsProcessed(state.iterations() * Credentials);
}

void CheckSystemCall(bool done, const char* what)
{
   if (!done) {
      throw std::runtime_error(std::string(what) + " failed");
   }
}

void BM_PlainFiles(benchmark::State& state)
{
   std::vector<std::vector<unsigned char>> records;
   for (int i = 0; i < Credentials; ++i) {
      records.push_back(Record(User(i), Password(i)));
   }
   for (auto _ : state) {
      TestSupport::TempDir directory;
      // The directory descriptor lets openat and renameat work relative to one directory, as a
      // store of one file per entry would.
      const int store = ::open(directory.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      CheckSystemCall(store >= 0, "open");
      for (int i = 0; i < Credentials; ++i) {
         const std::string temporary = Key(i) + ".new";
         // O_EXCL makes a leftover temporary an error; each iteration starts with a new empty
         // directory.
         const int file = ::openat(store, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         const auto size = static_cast<ssize_t>(records[i].size());
         // A failed open or a short write both count as failure.
         CheckSystemCall(file >= 0 && ::write(file, records[i].data(), records[i].size()) == size, "write");
         ::close(file);
         // Renaming onto the final name is the atomic step that the store's protected writes are
         // compared with.
         CheckSystemCall(::renameat(store, temporary.c_str(), store, Key(i).c_str()) == 0, "rename");
      }
      // 4096 bytes exceeds every record here (under 100 bytes), so one read gets a whole file;
      // only a positive count is checked.
      std::vector<unsigned char> read(4096);
      for (int i = 0; i < Credentials; ++i) {
         const int file = ::openat(store, Key(i).c_str(), O_RDONLY | O_CLOEXEC);
         CheckSystemCall(file >= 0 && ::read(file, read.data(), read.size()) > 0, "read");
         ::close(file);
      }
      ::close(store);
   }
   state.SetItemsProcessed(state.iterations() * Credentials);
}

// The system's CA bundle, as a process without a bundle setting uses it.
const TestSupport::TempDir& ContextConfigDirectory()
{
   // A function-local static, so one directory exists for the whole process and outlives the
   // configuration that main points into it.
   static TestSupport::TempDir directory;
   return directory;
}

Ref<Basalt::Crypto::KeyStore> ClientIdentity()
{
   TestSupport::TestKey key = TestSupport::MakeKey();
   TestSupport::TestCert certificate = TestSupport::MakeCertificate(key.get());
   Ref<Basalt::Crypto::KeyStore> identity;
   Basalt::Crypto::CreateKeyStore(TestSupport::KeyDer(key.get()), TestSupport::Der(certificate.get()), {}, identity);
   return identity;
}

// Contexts per round, also passed as the round's item count, so items per second counts contexts.
constexpr int Contexts = 20;

void ContextWithCaStore()
{
   // Static, so the identity is made during the first round and reused by every later one.
   static const Ref<Basalt::Crypto::KeyStore> identity = ClientIdentity();
   for (int i = 0; i < Contexts; ++i) {
      Ref<Basalt::Ssl::SSLContext> context;
      Basalt::Ssl::CreateSSLContext(identity.Get(), Basalt::Ssl::SupportTls12AndNewer, context);
      benchmark::DoNotOptimize(context.Get());
   }
}

void ContextWithoutVerification()
{
   static const Ref<Basalt::Crypto::KeyStore> identity = ClientIdentity();
   for (int i = 0; i < Contexts; ++i) {
      // The baseline loads the same DER certificate and key into a bare OpenSSL client context and
      // sets no verification or CA store.
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      const unsigned char* certificate = identity->GetCertificate().data();
      const unsigned char* key = identity->GetPrivateKey().data();
      Check(SSL_CTX_use_certificate_ASN1(context, static_cast<int>(identity->GetCertificate().size()), certificate));
      // The key type is given as EC; a key of another type would fail to load and Check would
      // throw.
      Check(SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_EC, context, key, static_cast<long>(identity->GetPrivateKey().size())));
      SSL_CTX_free(context);
   }
}

// The fsync case runs a single iteration, and the others repeat for at least two seconds each. All
// report real time, which includes time blocked on the disk.
BENCHMARK(BM_CredentialsStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CredentialsStoreNoFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AesGcm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
   Basalt::Service::GetApp()->SetConfig(
      Ref<Basalt::Service::Config>(new Basalt::Service::Config(ContextConfigDirectory().File("config.xml"))).Get());
   Bench::RegisterInterleaved({"BM_SslContextWithCaStore", ContextWithCaStore, Contexts},
                              {"BM_SslContextWithoutVerification", ContextWithoutVerification, Contexts});
   // Each ratio divides the first named case's median by the second's, and BM_AesGcm is the
   // baseline for both store cases. For example, 120 ms against 40 ms prints "RATIO creds=3.00".
   return Bench::RunWithRatios(argc, argv,
                               {{"creds_nofsync", "BM_CredentialsStoreNoFsync", "BM_AesGcm"},
                                {"creds", "BM_CredentialsStore", "BM_AesGcm"},
                                {"creds_nofsync_vs_files", "BM_CredentialsStoreNoFsync", "BM_PlainFiles"},
                                {"sslctx", "BM_SslContextWithCaStore", "BM_SslContextWithoutVerification"}});
}
