#include "sessionTable.h"

#include <basalt/exception.h>

#include <openssl/rand.h>

namespace Orrery::Wire {

namespace {

using Basalt::System::MutexLocker;

// Past this many sessions, those not logged in and not in use are forgotten.
constexpr size_t MaxIdleSessions = 4096;

std::string NewSessionKey()
{
   unsigned char bytes[16];
   if (RAND_bytes(bytes, sizeof bytes) != 1) {
      throw Basalt::Crypto::CryptoException("No random bytes for a session key");
   }
   static constexpr char digits[] = "0123456789abcdef";
   std::string key;
   for (unsigned char byte : bytes) {
      key += digits[byte >> 4];
      key += digits[byte & 0xF];
   }
   return key;
}

} // namespace

Basalt::Ref<Session> SessionTable::SessionFor(const std::string& cookie, bool& created)
{
   MutexLocker lock(_mutex);
   if (auto it = _sessions.find(cookie); it != _sessions.end()) {
      created = false;
      return it->second;
   }
   created = true;
   if (_sessions.size() >= MaxIdleSessions) {
      // Clients that never log in leave sessions behind: those nobody holds go first.
      std::erase_if(_sessions, [](const auto& entry) { return !entry.second->IsLoggedIn() && entry.second->GetRefCount() == 1; });
   }
   Basalt::Ref<Session> session(new Session(NewSessionKey(), std::string()));
   _sessions.emplace(session->GetKey(), session);
   return session;
}

Basalt::Ref<Session> SessionTable::Find(const std::string& cookie) const
{
   MutexLocker lock(_mutex);
   auto it = _sessions.find(cookie);
   return it != _sessions.end() ? it->second : Basalt::Ref<Session>();
}

} // namespace Orrery::Wire
