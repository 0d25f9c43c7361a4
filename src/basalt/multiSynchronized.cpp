#include <basalt/multiSynchronized.h>

#include <basalt/runTimeFailure.h>

#include <algorithm>

namespace Basalt::System {

MultiSynchronized::~MultiSynchronized()
{
   Unlock();
}

void MultiSynchronized::Add(RWLockableObject* object)
{
   BASALT_ASSERT(!_held);
   auto at = std::lower_bound(_objects.begin(), _objects.end(), object);
   if (at == _objects.end() || *at != object) {
      _objects.insert(at, object);
   }
}

template <typename Take>
void MultiSynchronized::LockAll(Take take)
{
   BASALT_ASSERT(!_held);
   _held = true;
   for (RWLockableObject* object : _objects) {
      take(object);
   }
}

void MultiSynchronized::ReadLock()
{
   LockAll([](RWLockableObject* o) { o->ReadLock(); });
}

void MultiSynchronized::WriteLock()
{
   LockAll([](RWLockableObject* o) { o->WriteLock(); });
}

void MultiSynchronized::Unlock()
{
   if (!_held) {
      return;
   }
   for (auto it = _objects.rbegin(); it != _objects.rend(); ++it) {
      (*it)->Unlock();
   }
   _held = false;
}

} // namespace Basalt::System
