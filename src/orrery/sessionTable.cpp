/*
 * Implements SessionTable. Entries are owned by _byCookie and found by session through _bySession;
 * idle entries are also linked into _idle and _idleAnonymous, and each keeps its iterators so
 * unlinking costs nothing extra. Every public method holds _mutex; Acquire and TakeForgotten first
 * drop entries idle past the limit. Dropped sessions wait in _forgotten until TakeForgotten hands
 * them out.
 */
#include "sessionTable.h"

#include <basalt/clock.h>
#include <basalt/exception.h>
#include <basalt/runTimeFailure.h>

#include <openssl/rand.h>

#include <utility>

namespace Orrery::Wire {

namespace {

using Basalt::System::MutexLocker;

// 128 random bits in hexadecimal: a value nobody guesses.
std::string NewSecret()
{
   unsigned char bytes[16];
   // Fails with an exception rather than producing a key from fewer or weaker bytes.
   if (RAND_bytes(bytes, sizeof bytes) != 1) {
      throw Basalt::Crypto::CryptoException("No random bytes for a session key");
   }
   static constexpr char digits[] = "0123456789abcdef";
   std::string key;
   for (unsigned char byte : bytes) {
      // High nibble first: byte 0xA7 becomes "a7", and 16 bytes give 32 characters.
      key += digits[byte >> 4];
      key += digits[byte & 0xF];
   }
   return key;
}

int64_t Now()
{
   return Basalt::System::GetClock()->NowMicros();
}

} // namespace

struct SessionTable::Entry {
   Basalt::Ref<Session> session;
   std::string cookie;
   // Number of calls running; zero means the entry is idle and linked into the lists.
   int calls = 0;
   int64_t lastUse = 0;
   // While idle: the entry's places in the idle lists (the second only when nobody logged in).
   Queue::iterator idle;
   Queue::iterator idleAnonymous;
   bool anonymous = false;
};

SessionTable::SessionTable(Limits limits) : _limits(limits) {}

SessionTable::~SessionTable() = default;

SessionTable::Use SessionTable::Acquire(const std::string& cookie)
{
   MutexLocker lock(_mutex);
   // Expiring first means a cookie whose session lay idle past the limit is treated as unknown and
   // receives a new session.
   ExpireLocked(Now());
   if (auto it = _byCookie.find(cookie); it != _byCookie.end()) {
      MakeBusyLocked(*it->second);
      // The cookie is left empty because the client already holds it.
      return Use{it->second->session, std::string()};
   }
   // Room is made before the new session is added: with a limit of 4096 and 4096 anonymous
   // sessions idle, the oldest is forgotten; the emptiness check covers a limit of zero.
   if (_idleAnonymous.size() >= _limits.idleAnonymous && !_idleAnonymous.empty()) {
      ForgetLocked(*_idleAnonymous.front());
   }
   auto entry = std::make_unique<Entry>();
   entry->session = new Session(NewSecret(), std::string());
   entry->cookie = NewSecret();
   // A new session starts busy and joins no idle list until its Release.
   entry->calls = 1;
   Use use{entry->session, entry->cookie};
   // The raw pointer is taken before the unique_ptr moves into the map; the Entry itself never
   // moves.
   _bySession.emplace(entry->session.Get(), entry.get());
   _byCookie.emplace(entry->cookie, std::move(entry));
   return use;
}

std::string SessionTable::Rename(Session& session)
{
   MutexLocker lock(_mutex);
   auto it = _bySession.find(&session);
   if (it == _bySession.end()) {
      return std::string();
   }
   // Extracting and reinserting the node keeps the same Entry, so the pointer in _bySession stays
   // valid while the old cookie stops matching.
   auto node = _byCookie.extract(it->second->cookie);
   // Map key and entry cookie stay equal, as ForgetLocked erases by the entry's cookie.
   node.key() = node.mapped()->cookie = NewSecret();
   _byCookie.insert(std::move(node));
   return it->second->cookie;
}

void SessionTable::Release(Session& session)
{
   MutexLocker lock(_mutex);
   auto it = _bySession.find(&session);
   // A session no longer in the table, already forgotten, is ignored.
   if (it != _bySession.end() && --it->second->calls == 0) {
      MakeIdleLocked(*it->second, Now());
   }
}

std::vector<Basalt::Ref<Session>> SessionTable::TakeForgotten()
{
   MutexLocker lock(_mutex);
   ExpireLocked(Now());
   // Leaves _forgotten empty, so each session is handed out once.
   return std::exchange(_forgotten, {});
}

Basalt::Ref<Session> SessionTable::Find(const std::string& cookie) const
{
   MutexLocker lock(_mutex);
   auto it = _byCookie.find(cookie);
   return it != _byCookie.end() ? it->second->session : Basalt::Ref<Session>();
}

size_t SessionTable::Count() const
{
   MutexLocker lock(_mutex);
   return _byCookie.size();
}

// The idle list is in the order of last use: the clock only moves on.
void SessionTable::ExpireLocked(int64_t now)
{
   BASALT_ASSERT(_mutex.IsLocked());
   // Since the list is in order of last use, the loop stops at the first entry that is not yet
   // due: with the default limit of 1,800,000,000 microseconds, one last used at 0 goes once now
   // reaches that value.
   while (!_idle.empty() && now - _idle.front()->lastUse >= _limits.idleMicros) {
      ForgetLocked(*_idle.front());
   }
}

void SessionTable::MakeIdleLocked(Entry& entry, int64_t now)
{
   BASALT_ASSERT(_mutex.IsLocked());
   entry.lastUse = now;
   // Appending keeps the list ordered by lastUse.
   entry.idle = _idle.insert(_idle.end(), &entry);
   // Logins happen in calls: an idle session is counted as it was at the end of its last call.
   entry.anonymous = !entry.session->IsLoggedIn();
   if (entry.anonymous) {
      entry.idleAnonymous = _idleAnonymous.insert(_idleAnonymous.end(), &entry);
   }
}

void SessionTable::MakeBusyLocked(Entry& entry)
{
   BASALT_ASSERT(_mutex.IsLocked());
   // Only the change from zero calls to one unlinks the entry; further calls just count.
   if (entry.calls++ > 0) {
      return;
   }
   _idle.erase(entry.idle);
   if (entry.anonymous) {
      _idleAnonymous.erase(entry.idleAnonymous);
      entry.anonymous = false;
   }
}

// Only idle entries are forgotten.
void SessionTable::ForgetLocked(Entry& entry)
{
   BASALT_ASSERT(_mutex.IsLocked());
   // Unlinks the idle entry from both lists before it is destroyed.
   MakeBusyLocked(entry);
   _forgotten.push_back(entry.session);
   _bySession.erase(entry.session.Get());
   // Last, because erasing from _byCookie destroys the entry.
   _byCookie.erase(entry.cookie);
}

} // namespace Orrery::Wire
