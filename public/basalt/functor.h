/*
 * Holds any callable in the manner of std::function. A small callable lives in a buffer inside the
 * object; a larger one lives on the heap, with only its pointer in that buffer. A static Ops table
 * for each callable type supplies call, copy, move and destroy. _ops doubles as the empty flag, so
 * every member checks it before touching _storage.
 */
#pragma once
// A bound callable used for every callback and work function.

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace Basalt {

template <typename Signature>
class Functor;

// Functor<R(A1, ..., An)> with at most seven arguments. Callables up to InlineSize bytes (a few
// references and pointers) live inside the functor, so binding one allocates nothing. An empty
// functor IsNull; calling one throws std::bad_function_call.
template <typename R, typename... Args>
class Functor<R(Args...)> {
   static_assert(sizeof...(Args) <= 7, "a functor binds at most seven arguments");

public:
   // On a 64-bit target this is 48 bytes, so a lambda capturing three references (24 bytes) stays
   // inline.
   static constexpr size_t InlineSize = 6 * sizeof(void*);

   Functor() = default;
   Functor(std::nullptr_t) {}
   template <typename F,
             typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Functor> &&
                                         std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
   Functor(F&& f)
   {
      using Callable = std::decay_t<F>;
      // A null function or member pointer leaves _ops null, making an empty functor instead of one
      // that calls through null.
      if constexpr (std::is_pointer_v<Callable> || std::is_member_pointer_v<Callable>) {
         if (f == nullptr) {
            return;
         }
      }
      if constexpr (Stored<Callable>::IsInline) {
         new (_storage) Callable(std::forward<F>(f));
      } else {
         *reinterpret_cast<Callable**>(_storage) = new Callable(std::forward<F>(f));
      }
      _ops = &Stored<Callable>::ops;
   }

   Functor(const Functor& other) : _ops(other._ops)
   {
      if (_ops != nullptr) {
         _ops->copy(other._storage, _storage);
      }
   }
   Functor(Functor&& other) noexcept : _ops(other._ops)
   {
      if (_ops != nullptr) {
         _ops->move(other._storage, _storage);
         // The source is left empty so that its destructor neither destroys the moved-from object
         // again nor deletes the heap object now owned here.
         other._ops = nullptr;
      }
   }
   Functor& operator=(const Functor& other)
   {
      if (this != &other) {
         // Copy, then swap: if copying the callable throws, *this keeps its old callable.
         Functor(other).Swap(*this);
      }
      return *this;
   }
   Functor& operator=(Functor&& other) noexcept
   {
      if (this != &other) {
         // The old callable must go before another is moved into the same storage.
         Clear();
         if (other._ops != nullptr) {
            other._ops->move(other._storage, _storage);
            _ops = std::exchange(other._ops, nullptr);
         }
      }
      return *this;
   }
   ~Functor() { Clear(); }

   bool IsNull() const { return _ops == nullptr; }
   explicit operator bool() const { return _ops != nullptr; }
   void Clear()
   {
      if (_ops != nullptr) {
         std::exchange(_ops, nullptr)->destroy(_storage);
      }
   }
   void Swap(Functor& other) noexcept
   {
      Functor held(std::move(other));
      other = std::move(*this);
      *this = std::move(held);
   }

   R operator()(Args... args) const
   {
      if (_ops == nullptr) {
         throw std::bad_function_call();
      }
      return _ops->call(_storage, std::forward<Args>(args)...);
   }

private:
   struct Ops {
      R (*call)(void* storage, Args&&... args);
      void (*copy)(const void* from, void* to);
      void (*move)(void* from, void* to) noexcept;
      void (*destroy)(void* storage) noexcept;
   };

   template <typename Callable>
   struct Stored {
      // Nothrow move construction is required because Move is noexcept. A callable that fails any
      // test goes on the heap, where only its pointer moves.
      static constexpr bool IsInline = sizeof(Callable) <= InlineSize &&
                                       alignof(Callable) <= alignof(std::max_align_t) &&
                                       std::is_nothrow_move_constructible_v<Callable>;

      static Callable& Get(void* storage)
      {
         if constexpr (IsInline) {
            // launder is needed because the object was placement-constructed into a byte array.
            return *std::launder(reinterpret_cast<Callable*>(storage));
         } else {
            return **reinterpret_cast<Callable**>(storage);
         }
      }
      static const Callable& Get(const void* storage) { return Get(const_cast<void*>(storage)); }

      static R Call(void* storage, Args&&... args)
      {
         return std::invoke(Get(storage), std::forward<Args>(args)...);
      }
      static void Copy(const void* from, void* to)
      {
         if constexpr (IsInline) {
            new (to) Callable(Get(from));
         } else {
            *reinterpret_cast<Callable**>(to) = new Callable(Get(from));
         }
      }
      static void Move(void* from, void* to) noexcept
      {
         if constexpr (IsInline) {
            new (to) Callable(std::move(Get(from)));
            // The inline source is destroyed here, so after Move only to holds a live callable;
            // the heap case just hands the pointer over.
            Get(from).~Callable();
         } else {
            *reinterpret_cast<Callable**>(to) = *reinterpret_cast<Callable**>(from);
         }
      }
      static void Destroy(void* storage) noexcept
      {
         if constexpr (IsInline) {
            Get(storage).~Callable();
         } else {
            delete &Get(storage);
         }
      }

      static constexpr Ops ops{&Call, &Copy, &Move, &Destroy};
   };

   // Mutable so that the const call operator can pass the storage to a callable whose call
   // operator is not const.
   alignas(std::max_align_t) mutable unsigned char _storage[InlineSize];
   const Ops* _ops = nullptr;
};

} // namespace Basalt
