#pragma once
// A scope guard that locks several reader/writer lockable objects together.

#include <basalt/lock.h>

#include <vector>

namespace Basalt::System {

// Objects are locked in ascending address order, whatever the order they were added in, so two
// guards over overlapping sets cannot deadlock. The destructor releases what the guard took.
class MultiSynchronized {
public:
   MultiSynchronized() = default;
   MultiSynchronized(const MultiSynchronized&) = delete;
   MultiSynchronized& operator=(const MultiSynchronized&) = delete;
   ~MultiSynchronized();

   // Adds an object (once); the guard must not hold its locks yet.
   void Add(RWLockableObject* object);
   void ReadLock();
   void WriteLock();
   // Releases every lock the guard holds; the objects stay added.
   void Unlock();
   bool IsHeld() const { return _held; }

private:
   template <typename Take>
   void LockAll(Take take);

   std::vector<RWLockableObject*> _objects;
   bool _held = false;
};

} // namespace Basalt::System
