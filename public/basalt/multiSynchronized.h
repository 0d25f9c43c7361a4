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
   // A set of locks chosen at run time is beyond the analysis: these are left to the assertions.
   void ReadLock() BASALT_NO_THREAD_SAFETY_ANALYSIS;
   void WriteLock() BASALT_NO_THREAD_SAFETY_ANALYSIS;
   // Releases every lock the guard holds; the objects stay added.
   void Unlock() BASALT_NO_THREAD_SAFETY_ANALYSIS;
   bool IsHeld() const { return _held; }

private:
   template <typename Take>
   void LockAll(Take take) BASALT_NO_THREAD_SAFETY_ANALYSIS;

   std::vector<RWLockableObject*> _objects;
   bool _held = false;
};

} // namespace Basalt::System
