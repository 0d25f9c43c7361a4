#pragma once
// Machine-scope protection of credential records: AES-256-GCM under the machine key, with the
// data description and the fixed entropy authenticated alongside the entry's key, so that data
// sealed by another program, for another key or altered afterwards does not open.
//
// Sealed layout: "TDC1", description length (16 bits, little-endian), description, 12-byte nonce,
// cipher text (as long as the record), 16-byte tag.

#include "secretBytes.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace Dr::Credentials {

constexpr size_t MachineKeySize = 32;
constexpr size_t EntropySize = 100;
extern const char Description[];

// Built once from a 23-character text; records sealed with another text cannot be opened.
const std::array<unsigned char, EntropySize>& Entropy();

// From the system's cryptographic random source; false if it cannot deliver.
bool RandomBytes(size_t length, unsigned char* buffer);

// False when the cipher fails.
bool Protect(const SecretBytes& machineKey, const std::string& description, const std::string& key,
             const SecretBytes& record, std::vector<unsigned char>& sealed);
// False when sealed is malformed or does not authenticate; description receives the one it was
// sealed with.
bool Unprotect(const SecretBytes& machineKey, const std::string& key, const SecretBytes& sealed,
               std::string& description, SecretBytes& record);

} // namespace Dr::Credentials
