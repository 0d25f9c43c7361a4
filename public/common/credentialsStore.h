#pragma once
// User names and passwords kept under caller-chosen keys in the machine's protected store: one
// file per key in the directory named by the setting "security.credentialsDir" (mode 0700),
// sealed with AES-256-GCM under the machine key kept in that directory.

#include <drtypes/faults.h>

#include <cstddef>
#include <string>

namespace Dr {

class CredentialsStore {
public:
   // Replaces whatever key held. Throws the exceptions of the three store faults.
   static void StoreCredentials(const std::string& key, const std::string& username, const std::string& password);
   // The outputs are assigned only on success. Throws the exceptions of the three store faults.
   static void RetrieveCredentials(const std::string& key, std::string& username, std::string& password);
   static bool CredentialsExist(const std::string& key);
   // False when nothing was stored under key or it could not be removed.
   static bool RemoveCredentials(const std::string& key);
   // Removes every stored credential and the machine key, so that the next store starts over with
   // a new key; returns how many credentials went. Throws the exception of StoreAccessError.
   static size_t ResetStore();
   // The directory of the store.
   static std::string GetDirectory();
   // Fills buffer from the system's cryptographic random source; false if it cannot.
   static bool Random_Crypto(unsigned length, unsigned char* buffer);
};

} // namespace Dr
