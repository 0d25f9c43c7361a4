#include "secretBytes.h"

#include <openssl/crypto.h>

namespace Dr::Credentials {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
   if (this != &other) {
      Wipe();
      _bytes = std::move(other._bytes);
   }
   return *this;
}

void SecretBytes::Wipe()
{
   if (!_bytes.empty()) {
      OPENSSL_cleanse(_bytes.data(), _bytes.size());
   }
}

void WipeString(std::string& text)
{
   // Growing to the capacity zeroes the bytes past the end that earlier contents may have used.
   text.resize(text.capacity());
   OPENSSL_cleanse(text.data(), text.size());
   text.clear();
}

} // namespace Dr::Credentials
