#pragma once
// Reference-counted objects and the intrusive pointer that holds them.

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

namespace Basalt {

// Root interface of every shared object. Concrete classes get the count from ObjectImpl; the
// base is virtual so that interfaces and implementations meet in one count.
class Object {
public:
   virtual void IncRef() = 0;
   virtual void DecRef() = 0;
   virtual std::string ToString() const;

protected:
   virtual ~Object() = default;
};

class ObjectImpl : public virtual Object {
public:
   ObjectImpl() = default;
   // A copy is a new object: it starts without references.
   ObjectImpl(const ObjectImpl&) : Object() {}
   ObjectImpl& operator=(const ObjectImpl&) { return *this; }

   void IncRef() override { _refCount.fetch_add(1, std::memory_order_relaxed); }
   void DecRef() override
   {
      if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
         Destroy();
      }
   }
   int GetRefCount() const { return _refCount.load(std::memory_order_relaxed); }

protected:
   ~ObjectImpl() override = default;

   // Takes a reference unless the object is already being destroyed; for caches that hold their
   // objects without a reference and hand them out again.
   bool TryIncRef()
   {
      int count = _refCount.load(std::memory_order_relaxed);
      while (count > 0) {
         if (_refCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
            return true;
         }
      }
      return false;
   }

private:
   // Out of line: where g++ inlines the delete into a caller that knows the object's class, it
   // mistakes the step from this base to the whole object for a delete of a pointer into the
   // middle of one (-Wfree-nonheap-object).
   void Destroy();

   std::atomic<int> _refCount{0};
};

// Holds one reference to T (anything with IncRef/DecRef).
template <typename T>
class Ref {
public:
   Ref() = default;
   Ref(std::nullptr_t) {}
   Ref(T* p) : _p(p) { Acquire(); }
   Ref(const Ref& other) : _p(other._p) { Acquire(); }
   Ref(Ref&& other) noexcept : _p(std::exchange(other._p, nullptr)) {}
   template <typename U>
   Ref(const Ref<U>& other) : _p(other.Get()) { Acquire(); }
   ~Ref() { ReleaseRef(); }

   Ref& operator=(const Ref& other)
   {
      Ref(other).Swap(*this);
      return *this;
   }
   Ref& operator=(Ref&& other) noexcept
   {
      Ref(std::move(other)).Swap(*this);
      return *this;
   }

   void Reset(T* p = nullptr) { Ref(p).Swap(*this); }
   void Swap(Ref& other) noexcept { std::swap(_p, other._p); }

   T* Get() const { return _p; }
   T* operator->() const { return _p; }
   T& operator*() const { return *_p; }
   explicit operator bool() const { return _p != nullptr; }
   operator T*() const { return _p; }

private:
   void Acquire()
   {
      if (_p) {
         _p->IncRef();
      }
   }
   void ReleaseRef()
   {
      if (_p) {
         std::exchange(_p, nullptr)->DecRef();
      }
   }

   T* _p = nullptr;
};

template <typename T, typename... Args>
Ref<T> MakeRef(Args&&... args)
{
   return Ref<T>(new T(std::forward<Args>(args)...));
}

} // namespace Basalt
