#pragma once
// A key and self-signed certificate for a simulated server's TLS endpoint: fresh for each run, or
// kept in a directory so that clients that pinned its thumbprint know it after a restart.

#include <basalt/crypto.h>

#include <string>

namespace HubSim {

// An EC P-256 key and a certificate for commonName (also its DNS name) and, when address is an
// IP address, for that address too (clients that verify the name reach the endpoint by address),
// valid from a day ago for ten years.
void MakeSelfSignedIdentity(const std::string& commonName, const std::string& address,
                            Basalt::Ref<Basalt::Crypto::KeyStore>& out);

// The identity kept in directory as NAME.key and NAME.crt (PEM): read when both are there, else
// made as MakeSelfSignedIdentity does and written (the directory made 0700 when missing, the key
// 0600). Basalt::InvalidArgumentException, naming the path, when the directory or a file cannot be
// read or written, only one of the two files is there, or they do not hold a key and its certificate.
// A kept certificate names the address of the run that made it.
void KeepSelfSignedIdentity(const std::string& directory, const std::string& name, const std::string& commonName,
                            const std::string& address, Basalt::Ref<Basalt::Crypto::KeyStore>& out);

} // namespace HubSim
