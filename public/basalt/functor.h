#pragma once
// A bound callable used for every callback and work function.

#include <functional>
#include <utility>

namespace Basalt {

template <typename Signature>
class Functor;

// Functor<R(A1, ..., An)> with at most seven arguments. An empty functor IsNull; calling one is a
// programming error and throws std::bad_function_call.
template <typename R, typename... Args>
class Functor<R(Args...)> {
   static_assert(sizeof...(Args) <= 7, "a functor binds at most seven arguments");

public:
   Functor() = default;
   Functor(std::nullptr_t) {}
   template <typename F,
             typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Functor> &&
                                         std::is_invocable_r_v<R, F&, Args...>>>
   Functor(F&& f) : _f(std::forward<F>(f))
   {}

   bool IsNull() const { return !_f; }
   explicit operator bool() const { return static_cast<bool>(_f); }
   void Clear() { _f = nullptr; }

   R operator()(Args... args) const { return _f(std::forward<Args>(args)...); }

private:
   std::function<R(Args...)> _f;
};

} // namespace Basalt
