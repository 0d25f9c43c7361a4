#pragma once
// The per-service certificate stores: one PKCS#12 file per service in one directory.

#include <string>
#include <vector>

namespace Dr::Crypto::CertStore {

// The password the stored PKCS#12 files are encrypted under.
std::string ExportPassword();

bool Exists(const std::string& serviceName);
// False when the service has no stored data.
bool Read(const std::string& serviceName, std::vector<unsigned char>& data);
// Durably; unless replace is set, "Certificates already exist" when the service has data already.
void Write(const std::string& serviceName, const std::vector<unsigned char>& data, bool replace);
// False when there was nothing to remove.
bool Remove(const std::string& serviceName);

} // namespace Dr::Crypto::CertStore
