/*
 * Seals and opens credential records with AES-256-GCM under a machine key. A sealed blob holds the
 * magic, a two-byte little-endian description length, the description, a 12-byte random nonce, the
 * cipher text (as long as the record) and a 16-byte tag. The tag covers the cipher text and, as
 * associated data, the header, the fixed Entropy bytes and the entry key. Unprotect therefore
 * refuses a blob changed anywhere, or one opened under another key.
 */
#include "protection.h"

#include <openssl/evp.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace Dr::Credentials {

const char Description[] = "Tandrel Internal Program Data Ver 0.1";

namespace {

constexpr unsigned char Magic[4] = {'T', 'D', 'C', '1'};
constexpr size_t NonceSize = 12;
constexpr size_t TagSize = 16;
// The description starts after the four magic bytes and the two length bytes.
constexpr size_t DescriptionOffset = sizeof(Magic) + 2;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer may be null if OpenSSL cannot allocate a context; both callers test it before use.
CipherContext NewContext()
{
   return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

// The header (magic, description), the entropy and the entry's key: what the tag vouches for
// besides the cipher text.
std::vector<unsigned char> AssociatedData(const unsigned char* header, size_t headerSize, const std::string& key)
{
   // Protect and Unprotect build this the same way; any difference in the header, Entropy or key
   // makes the tag check fail.
   std::vector<unsigned char> data(header, header + headerSize);
   data.insert(data.end(), Entropy().begin(), Entropy().end());
   data.insert(data.end(), key.begin(), key.end());
   return data;
}

bool AddAssociatedData(EVP_CIPHER_CTX* context, const std::vector<unsigned char>& data)
{
   int length = 0;
   // A null output buffer makes EVP_CipherUpdate take these bytes as associated data, and it has
   // to run before the cipher text update.
   return EVP_CipherUpdate(context, nullptr, &length, data.data(), static_cast<int>(data.size())) == 1;
}

} // namespace

const std::array<unsigned char, EntropySize>& Entropy()
{
   // Computed once from a fixed text and identical on every run. It holds no secret, but changing
   // it would make every stored entry fail to open.
   static const std::array<unsigned char, EntropySize> entropy = [] {
      static constexpr char text[] = "Tandrel DR machine salt";
      static_assert(sizeof(text) - 1 == 23);
      std::array<unsigned char, EntropySize> bytes{};
      for (size_t i = 0; i < bytes.size(); ++i) {
         bytes[i] = static_cast<unsigned char>(text[i % 23]);
         if (i % 2 == 0) {
            bytes[i] |= 0x80;
         }
         if (i % 3 == 1) {
            bytes[i] |= 0x04;
         }
         if (i % 6 == 3) {
            bytes[i] |= 0x08;
         }
         if (i % 6 == 5) {
            bytes[i] |= 0x20;
         }
      }
      return bytes;
   }();
   return entropy;
}

bool RandomBytes(size_t length, unsigned char* buffer)
{
   // getrandom may return fewer bytes than asked, so the loop carries on from where it stopped.
   // EINTR is retried, any other error gives false, and a length of 0 returns true at once.
   while (length > 0) {
      const ssize_t got = ::getrandom(buffer, length, 0);
      if (got < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      buffer += got;
      length -= static_cast<size_t>(got);
   }
   return true;
}

bool Protect(const SecretBytes& machineKey, const std::string& description, const std::string& key,
             const SecretBytes& record, std::vector<unsigned char>& sealed)
{
   // The description length must fit the two header bytes and the record size must fit an OpenSSL
   // int; returning false here leaves sealed untouched.
   if (machineKey.Size() != MachineKeySize || description.size() > 0xFFFF || record.Size() > INT32_MAX) {
      return false;
   }
   const size_t headerSize = DescriptionOffset + description.size();
   // Example: a 10-byte description and a 63-byte record give 16 + 12 + 63 + 16 = 107 bytes;
   // sealed is resized before the nonce is drawn, so a later false leaves it partly filled.
   sealed.assign(headerSize + NonceSize + record.Size() + TagSize, 0);
   unsigned char* header = sealed.data();
   std::memcpy(header, Magic, sizeof(Magic));
   header[4] = static_cast<unsigned char>(description.size() & 0xFF);
   header[5] = static_cast<unsigned char>(description.size() >> 8);
   std::memcpy(header + DescriptionOffset, description.data(), description.size());
   unsigned char* nonce = header + headerSize;
   unsigned char* cipherText = nonce + NonceSize;
   unsigned char* tag = cipherText + record.Size();
   if (!RandomBytes(NonceSize, nonce)) {
      return false;
   }
   CipherContext context = NewContext();
   int length = 0;
   int finalLength = 0;
   // Stops at the first OpenSSL call that fails; the tag is read out only after the final step.
   return context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, machineKey.Data(), nonce) == 1 &&
          AddAssociatedData(context.get(), AssociatedData(header, headerSize, key)) &&
          EVP_EncryptUpdate(context.get(), cipherText, &length, record.Data(), static_cast<int>(record.Size())) == 1 &&
          EVP_EncryptFinal_ex(context.get(), cipherText + length, &finalLength) == 1 &&
          EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag) == 1;
}

bool Unprotect(const SecretBytes& machineKey, const std::string& key, const SecretBytes& sealed,
               std::string& description, SecretBytes& record)
{
   const unsigned char* header = sealed.Data();
   // At least six bytes must be present before the magic and the length bytes are read; the
   // INT32_MAX limit keeps cipherSize within an OpenSSL int.
   if (machineKey.Size() != MachineKeySize || sealed.Size() < DescriptionOffset ||
       std::memcmp(header, Magic, sizeof(Magic)) != 0 || sealed.Size() > INT32_MAX) {
      return false;
   }
   const size_t descriptionSize = header[4] | static_cast<size_t>(header[5]) << 8;
   const size_t headerSize = DescriptionOffset + descriptionSize;
   // A blob with no room left for the nonce and tag, for example one whose length field exceeds
   // the data, is refused here.
   if (sealed.Size() < headerSize + NonceSize + TagSize) {
      return false;
   }
   const unsigned char* nonce = header + headerSize;
   const unsigned char* cipherText = nonce + NonceSize;
   const size_t cipherSize = sealed.Size() - headerSize - NonceSize - TagSize;
   // The tag is an input here; OpenSSL's interface takes it without const.
   unsigned char tag[TagSize];
   std::memcpy(tag, cipherText + cipherSize, TagSize);
   // Decrypted into a separate buffer, so record changes only after the tag has been verified.
   SecretBytes plain(cipherSize);
   CipherContext context = NewContext();
   int length = 0;
   int finalLength = 0;
   // EVP_DecryptFinal_ex fails when the tag does not match, so any altered byte, wrong machine key
   // or wrong entry key ends in false.
   const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, machineKey.Data(), nonce) == 1 &&
      AddAssociatedData(context.get(), AssociatedData(header, headerSize, key)) &&
      EVP_DecryptUpdate(context.get(), plain.Data(), &length, cipherText, static_cast<int>(cipherSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plain.Data() + length, &finalLength) == 1;
   if (!opened) {
      return false;
   }
   // The description is handed back for the caller to compare; it was authenticated along with the
   // cipher text.
   description.assign(reinterpret_cast<const char*>(header + DescriptionOffset), descriptionSize);
   record = std::move(plain);
   return true;
}

} // namespace Dr::Credentials
