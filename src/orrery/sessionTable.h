#pragma once
// The sessions a SOAP server knows, by the value of their cookie.

#include <orrery/activation.h>

#include <basalt/lock.h>

#include <map>
#include <string>

namespace Orrery::Wire {

class SessionTable {
public:
   // The session of cookie, or a new one when cookie names none (created tells which).
   Basalt::Ref<Session> SessionFor(const std::string& cookie, bool& created);
   // The session of a cookie value, or null.
   Basalt::Ref<Session> Find(const std::string& cookie) const;

private:
   mutable Basalt::System::Mutex _mutex;
   std::map<std::string, Basalt::Ref<Session>> _sessions BASALT_GUARDED_BY(_mutex);
};

} // namespace Orrery::Wire
