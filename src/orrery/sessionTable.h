#pragma once
// The sessions a SOAP server knows, by the value of their cookie (private to the server).
//
// A session is in use while calls of it run, and idle from the end of its last call. An idle
// session is forgotten once it has lain idle for the idle limit, and an idle session nobody ever
// logged in to is forgotten early when more than the room for them are idle (the oldest first):
// clients that never log in leave sessions behind. A session in use is never forgotten. Finding,
// adding and forgetting a session cost the same however many the table holds: by cookie and by
// session through hash maps, and the idle ones in lists in the order of their last use.

#include <orrery/activation.h>

#include <basalt/lock.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Orrery::Wire {

class SessionTable {
public:
   struct Limits {
      int64_t idleMicros = int64_t{30} * 60 * 1'000'000;
      size_t idleAnonymous = 4096;
   };

   explicit SessionTable(Limits limits);
   ~SessionTable();
   SessionTable(const SessionTable&) = delete;
   SessionTable& operator=(const SessionTable&) = delete;

   // A session taken for a call; cookie is set when the session is new (or has a new cookie).
   struct Use {
      Basalt::Ref<Session> session;
      std::string cookie;
   };
   // The session of cookie, in use until Release; a new one when cookie names none.
   Use Acquire(const std::string& cookie);
   // The session's new cookie, after a login: the one it had names no session any more. Empty
   // when the table does not hold the session.
   std::string Rename(Session& session);
   // A call of session ended: with no other call, the session is idle from now.
   void Release(Session& session);
   // The sessions forgotten since the last take (idle too long, or dropped for room), which their
   // owner ends as a logout would.
   std::vector<Basalt::Ref<Session>> TakeForgotten();
   // The session of a cookie value, or null.
   Basalt::Ref<Session> Find(const std::string& cookie) const;
   size_t Count() const;

private:
   struct Entry;
   using Queue = std::list<Entry*>;

   void ExpireLocked(int64_t now) BASALT_REQUIRES(_mutex);
   void MakeIdleLocked(Entry& entry, int64_t now) BASALT_REQUIRES(_mutex);
   void MakeBusyLocked(Entry& entry) BASALT_REQUIRES(_mutex);
   void ForgetLocked(Entry& entry) BASALT_REQUIRES(_mutex);

   const Limits _limits;
   mutable Basalt::System::Mutex _mutex;
   std::unordered_map<std::string, std::unique_ptr<Entry>> _byCookie BASALT_GUARDED_BY(_mutex);
   std::unordered_map<const Session*, Entry*> _bySession BASALT_GUARDED_BY(_mutex);
   // Idle sessions, least recently used first; the second list holds those nobody logged in to.
   Queue _idle BASALT_GUARDED_BY(_mutex);
   Queue _idleAnonymous BASALT_GUARDED_BY(_mutex);
   std::vector<Basalt::Ref<Session>> _forgotten BASALT_GUARDED_BY(_mutex);
};

} // namespace Orrery::Wire
