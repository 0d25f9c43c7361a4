#pragma once
// A zero-filled byte buffer that is wiped before its memory is given back.

#include <cstddef>
#include <string>
#include <vector>

namespace Dr::Credentials {

class SecretBytes {
public:
   SecretBytes() = default;
   explicit SecretBytes(size_t size) : _bytes(size) {}
   SecretBytes(const unsigned char* data, size_t size) : _bytes(data, data + size) {}
   SecretBytes(SecretBytes&& other) noexcept : _bytes(std::move(other._bytes)) {}
   SecretBytes& operator=(SecretBytes&& other) noexcept;
   SecretBytes(const SecretBytes&) = delete;
   SecretBytes& operator=(const SecretBytes&) = delete;
   ~SecretBytes() { Wipe(); }

   unsigned char* Data() { return _bytes.data(); }
   const unsigned char* Data() const { return _bytes.data(); }
   size_t Size() const { return _bytes.size(); }

private:
   void Wipe();

   std::vector<unsigned char> _bytes;
};

// Overwrites every byte the string holds, up to its capacity, and empties it.
void WipeString(std::string& text);

} // namespace Dr::Credentials
