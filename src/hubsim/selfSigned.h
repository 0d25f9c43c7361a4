#pragma once
// A fresh key and self-signed certificate for a simulated server's TLS endpoint.

#include <basalt/crypto.h>

#include <string>

namespace HubSim {

// An EC P-256 key and a certificate for commonName (also its DNS name) and, when address is an
// IP address, for that address too (clients that verify the name reach the endpoint by address),
// valid from a day ago for ten years.
void MakeSelfSignedIdentity(const std::string& commonName, const std::string& address,
                            Basalt::Ref<Basalt::Crypto::KeyStore>& out);

} // namespace HubSim
