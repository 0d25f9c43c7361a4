/*
 * Keeps user name and password pairs under a key, each sealed with a machine key and written as
 * one file in a store directory taken from configuration. Storing packs the pair into a binary
 * record with BuildRecord, seals it with Protect and writes it. Retrieving reads the file, opens
 * it with Unprotect, checks the description string and unpacks it with ReadRecord. Each failure on
 * those two paths is logged to a child logger and thrown as a store fault, while the existence
 * check, removal and reset treat a missing directory as an empty store.
 */
#include <common/credentialsStore.h>

#include "protection.h"
#include "storeDirectory.h"

#include <common/config.h>

#include <basalt/logger.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>

namespace Dr {

namespace {

using Credentials::SecretBytes;
using Credentials::StoreDirectory;

// Written little-endian at bytes 4..7 of each record and checked first by ReadRecord.
constexpr uint32_t HeaderSignature = 0x12345678;
constexpr size_t HeaderSize = 20;
constexpr size_t SignatureOffset = 4;
constexpr size_t AttributesOffset = 8;
constexpr size_t UsernameLengthOffset = 12;
constexpr size_t PasswordLengthOffset = 16;
// Room kept for the password and the two terminators whatever its length, so that the record
// size tells little about a short password.
constexpr size_t MinPasswordRoom = 35;

constexpr char DefaultDirectory[] = "/var/lib/tandrel-dr/creds";

Basalt::Service::Logger* StoreLogger()
{
   // The child logger is created once, on the first call, even when first calls run at the same
   // time, and then shared by every later call.
   static const Basalt::Ref<Basalt::Service::Logger> logger = [] {
      Basalt::Ref<Basalt::Service::Logger> child;
      Basalt::Service::GetDefaultLogger()->CreateChild("CredentialsStore", child);
      return child;
   }();
   return logger.Get();
}

template <typename F>
[[noreturn]] void Fail(const std::string& reason)
{
   Basalt::Service::LogInternal(StoreLogger(), 4, "%1", reason);
   Orrery::ThrowFault<F>(reason);
}

// Logs the directory's own error first unless it is the same text as reason, so the underlying
// cause is kept without a duplicate line.
template <typename F>
[[noreturn]] void Fail(const StoreDirectory& directory, const std::string& reason)
{
   if (reason != directory.Error()) {
      Basalt::Service::LogInternal(StoreLogger(), 4, "%1", directory.Error());
   }
   Fail<F>(reason);
}

std::string Directory()
{
   // Read again on every store operation, so a changed setting applies to the next call.
   return Config::GetString(DefaultDirectory, "security.credentialsDir");
}

// Opens the store for a look that may find nothing; a store that is there but refused is logged.
bool OpenIfThere(StoreDirectory& directory)
{
   if (directory.Open(false)) {
      return true;
   }
   // A missing directory (ENOENT) counts as an empty store and logs nothing; any other refusal is
   // logged and still returns false.
   if (directory.ErrorCode() != ENOENT) {
      Basalt::Service::LogInternal(StoreLogger(), 4, "%1", directory.Error());
   }
   return false;
}

bool SyncWrites()
{
   // Defaults to true; a setting that cannot be read is logged to the store logger and also gives
   // true.
   return Config::GetBool(true, "security.credentialsFsync", StoreLogger());
}

void PutUint32(unsigned char* at, uint32_t value)
{
   // Little-endian: 0x01020304 is written as the bytes 04 03 02 01, and GetUint32 reads it back in
   // the same order.
   for (int i = 0; i < 4; ++i) {
      at[i] = static_cast<unsigned char>(value >> (8 * i));
   }
}

uint32_t GetUint32(const unsigned char* at)
{
   return at[0] | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

uint32_t Filler()
{
   unsigned char bytes[4];
   // This value fills bytes 0..3 of a record; ReadRecord never reads them.
   if (CredentialsStore::Random_Crypto(sizeof(bytes), bytes)) {
      return GetUint32(bytes);
   }
   // A generator of its own, seeded with the time: the process's rand() is not ours to reseed.
   std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
   const uint32_t r1 = generator(), r2 = generator(), r3 = generator(), r4 = generator();
   return ((r1 << 8 | r2) << 8 | r3) << 8 | r4;
}

SecretBytes BuildRecord(const std::string& username, const std::string& password)
{
   // A NUL inside either text would cut it short when read back: refuse rather than store what
   // can never be retrieved.
   if (username.find('\0') != std::string::npos || password.find('\0') != std::string::npos ||
       username.size() > UINT32_MAX / 2 || password.size() > UINT32_MAX / 2) {
      // Each length is capped at half of UINT32_MAX so that it fits the 32-bit header field.
      Fail<Fault::StoreUnknownError>("Invalid credentials: the user name or password holds a NUL byte or is too long.");
   }
   const size_t u = username.size();
   const size_t p = password.size();
   SecretBytes record;
   try {
      // Example: user "ann" (3 bytes) with a 6-byte password gives 3 + 25 + 35 = 63 bytes, and
      // with a 50-byte password 3 + 25 + 50 = 78; the header, both texts and two terminator bytes
      // need u + p + 22.
      record = SecretBytes(u + 25 + std::max(p, MinPasswordRoom));
   } catch (const std::bad_alloc&) {
      Fail<Fault::StoreUnknownError>("Could not allocate memory for the credentials record.");
   }
   unsigned char* data = record.Data();
   PutUint32(data, Filler());
   PutUint32(data + SignatureOffset, HeaderSignature);
   PutUint32(data + AttributesOffset, 0);
   PutUint32(data + UsernameLengthOffset, static_cast<uint32_t>(u));
   PutUint32(data + PasswordLengthOffset, static_cast<uint32_t>(p));
   // The username starts at byte 20 and one byte after it is left for its terminator, so the
   // password starts at 20 + u + 1; neither copy writes a terminator.
   std::memcpy(data + HeaderSize, username.data(), u);
   std::memcpy(data + HeaderSize + u + 1, password.data(), p);
   return record;
}

// Checks the record and copies the texts out; the outputs change only on success.
void ReadRecord(const SecretBytes& record, std::string& username, std::string& password)
{
   const unsigned char* data = record.Data();
   // A record shorter than the header is refused before any field is read.
   if (record.Size() < HeaderSize || GetUint32(data + SignatureOffset) != HeaderSignature) {
      Fail<Fault::StoreCryptoError>("Header signature mismatch while reading from registry.");
   }
   // Widened to 64 bits so that HeaderSize + u + 1 + p + 1 cannot wrap, even for lengths near
   // UINT32_MAX.
   const uint64_t u = GetUint32(data + UsernameLengthOffset);
   const uint64_t p = GetUint32(data + PasswordLengthOffset);
   const char* user = reinterpret_cast<const char*>(data + HeaderSize);
   const size_t userRoom = record.Size() - HeaderSize;
   // The stored length and the terminator must agree: strnlen over the remaining bytes has to stop
   // exactly at u, so a missing or early NUL is refused.
   if (HeaderSize + u + 1 > record.Size() || ::strnlen(user, userRoom) != u) {
      Fail<Fault::StoreCryptoError>("Data length mismatch while reading from registry.");
   }
   const char* secret = user + u + 1;
   // This cannot underflow, because the check above proved that HeaderSize + u + 1 fits in the
   // record.
   const size_t secretRoom = userRoom - u - 1;
   if (HeaderSize + u + 1 + p + 1 > record.Size() || ::strnlen(secret, secretRoom) != p) {
      Fail<Fault::StoreCryptoError>("Password length mismatch while reading from registry.");
   }
   // The texts are copied into locals first, so a failed allocation leaves the caller's strings
   // untouched.
   std::string userCopy;
   std::string secretCopy;
   try {
      userCopy.assign(user, u);
   } catch (const std::bad_alloc&) {
      Fail<Fault::StoreUnknownError>("Empty username found while reading from registry.");
   }
   try {
      secretCopy.assign(secret, p);
   } catch (const std::bad_alloc&) {
      Credentials::WipeString(userCopy);
      Fail<Fault::StoreUnknownError>("Empty password while reading from registry.");
   }
   username.swap(userCopy);
   password.swap(secretCopy);
   // Now the caller's former values, which may be a password too.
   Credentials::WipeString(userCopy);
   Credentials::WipeString(secretCopy);
}

} // namespace

void CredentialsStore::StoreCredentials(const std::string& key, const std::string& username,
                                        const std::string& password)
{
   Basalt::Service::LogInternal(StoreLogger(), 7, "Storing credentials, key='%1', username='%2'", key, username);
   StoreDirectory directory(Directory());
   // Opens with true, where the read paths pass false.
   if (!directory.Open(true)) {
      Fail<Fault::StoreAccessError>(directory, "Could not store credentials to registry.");
   }
   SecretBytes machineKey;
   if (!directory.LoadMachineKey(true, machineKey)) {
      // A lost key is the caller's to resolve: the fault says so rather than hiding it.
      Fail<Fault::StoreCryptoError>(directory, directory.ErrorCode() == ENOKEY ? directory.Error()
                                                                               : "Could not load crypto library.");
   }
   std::vector<unsigned char> sealed;
   {
      // Scoped so that the plain record's lifetime ends before the file write; only the sealed
      // bytes outlive it.
      const SecretBytes record = BuildRecord(username, password);
      // The key is bound into the sealed data, so a file moved to another key's entry name fails
      // to open.
      if (!Credentials::Protect(machineKey, Credentials::Description, key, record, sealed)) {
         Fail<Fault::StoreCryptoError>("Call to ProtectData() failed.");
      }
   }
   // The credentialsFsync setting is passed on with each write.
   if (!directory.Write(Credentials::EntryFileName(key), sealed.data(), sealed.size(), SyncWrites())) {
      Fail<Fault::StoreAccessError>(directory, "Could not store credentials to registry.");
   }
   Basalt::Service::LogInternal(StoreLogger(), 6, "Stored credentials, key='%1', username='%2'", key, username);
}

void CredentialsStore::RetrieveCredentials(const std::string& key, std::string& username, std::string& password)
{
   Basalt::Service::LogInternal(StoreLogger(), 7, "Retrieving credentials, key='%1'", key);
   StoreDirectory directory(Directory());
   if (!directory.Open(false)) {
      Fail<Fault::StoreAccessError>(directory, "Could not get size of data from registry.");
   }
   SecretBytes sealed;
   // Each failure kind maps to its own fault message; Fail never returns, so these cases need no
   // break.
   switch (directory.Read(Credentials::EntryFileName(key), sealed)) {
   case StoreDirectory::ReadResult::NoSize:
      Fail<Fault::StoreAccessError>(directory, "Could not get size of data from registry.");
   case StoreDirectory::ReadResult::ReadFailed:
      Fail<Fault::StoreAccessError>(directory, "Could not read data from registry.");
   case StoreDirectory::ReadResult::Ok:
      break;
   }
   SecretBytes machineKey;
   if (!directory.LoadMachineKey(false, machineKey)) {
      Fail<Fault::StoreCryptoError>(directory, "Could not load crypto library.");
   }
   std::string description;
   SecretBytes record;
   if (!Credentials::Unprotect(machineKey, key, sealed, description, record)) {
      Fail<Fault::StoreCryptoError>("Could not decrypt data from registry.");
   }
   // Checked after decryption; the description lies in the authenticated header, so only a record
   // sealed with a different description reaches this fault.
   if (description != Credentials::Description) {
      Fail<Fault::StoreCryptoError>("Description string mismatch while reading from registry.");
   }
   ReadRecord(record, username, password);
   Basalt::Service::LogInternal(StoreLogger(), 7, "Retrieved credentials, key='%1'", key);
}

bool CredentialsStore::CredentialsExist(const std::string& key)
{
   Basalt::Service::LogInternal(StoreLogger(), 7, "Checking existence of stored credentials, key='%1'", key);
   StoreDirectory directory(Directory());
   // A missing directory gives false without an error line.
   const bool exists = OpenIfThere(directory) && directory.Exists(Credentials::EntryFileName(key));
   Basalt::Service::LogInternal(StoreLogger(), 7, "Stored credentials for key='%1' exist: %2", key,
                                exists ? "True" : "False");
   return exists;
}

bool CredentialsStore::RemoveCredentials(const std::string& key)
{
   Basalt::Service::LogInternal(StoreLogger(), 6, "Removing stored credentials associated with key='%1'", key);
   StoreDirectory directory(Directory());
   if (!OpenIfThere(directory)) {
      return false;
   }
   // A failure is logged with the directory's numeric error code and reported as false, not
   // thrown.
   if (!directory.Remove(Credentials::EntryFileName(key), SyncWrites())) {
      Basalt::Service::LogInternal(StoreLogger(), 4, "CredentialsStore: Failed to delete registry entry: %1",
                                   directory.ErrorCode());
      return false;
   }
   return true;
}

size_t CredentialsStore::ResetStore()
{
   Basalt::Service::LogInternal(StoreLogger(), 5, "Resetting the credentials store");
   StoreDirectory directory(Directory());
   if (!OpenIfThere(directory)) {
      // OpenIfThere has already logged any error other than ENOENT; a missing store counts as a
      // reset with 0 entries removed.
      if (directory.ErrorCode() == ENOENT) {
         return 0;
      }
      Fail<Fault::StoreAccessError>(directory, directory.Error());
   }
   size_t removed = 0;
   if (!directory.Reset(SyncWrites(), removed)) {
      Fail<Fault::StoreAccessError>(directory, directory.Error());
   }
   Basalt::Service::LogInternal(StoreLogger(), 5, "Reset the credentials store: %1 credentials removed", removed);
   return removed;
}

std::string CredentialsStore::GetDirectory()
{
   return Directory();
}

bool CredentialsStore::Random_Crypto(unsigned length, unsigned char* buffer)
{
   // Fills buffer from getrandom; Filler falls back to its own generator when this returns false.
   return Credentials::RandomBytes(length, buffer);
}

} // namespace Dr
