/*
 * Covers three basics: Ref, the counting smart pointer, together with objects built on ObjectImpl;
 * Functor, a wrapper that stores any compatible callable; and Atomic, an integer with atomic
 * read-modify-write operations. Square counts its destructions through an optional int pointer, so
 * tests can see the exact moment the last Ref lets go. The Counted template tracks how many copies
 * of a callable are alive, which checks that Functor copies, moves and destroys its callable
 * exactly once, both for callables small enough to be kept inline and for ones that need their own
 * storage. Threaded tests check that counts and increments are never lost.
 */
#include <basalt/atomic.h>
#include <basalt/functor.h>
#include <basalt/object.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

using Basalt::MakeRef;
using Basalt::Ref;

namespace {

// Virtual inheritance from Object lets Square join Shape with ObjectImpl while still having a
// single Object base.
class Shape : public virtual Basalt::Object {
public:
   virtual int Sides() const = 0;
};

// Counts destructions so tests see exactly when the last reference goes.
class Square : public Shape, public Basalt::ObjectImpl {
public:
   // With the default null pointer, destruction is not counted.
   explicit Square(int* destroyed = nullptr) : _destroyed(destroyed) {}
   ~Square() override
   {
      if (_destroyed != nullptr) {
         ++*_destroyed;
      }
   }
   int Sides() const override { return 4; }

private:
   int* _destroyed;
};

// ---------------------------------------------------------------------------------------------
// Ref and ObjectImpl

TEST(RefTest, CountsReferencesAndDeletesWithTheLast)
{
   int destroyed = 0;
   auto* raw = new Square(&destroyed);
   // A newly allocated object has no references; the first Ref takes the count to 1.
   EXPECT_EQ(raw->GetRefCount(), 0);
   {
      Ref<Square> a(raw);
      EXPECT_EQ(raw->GetRefCount(), 1);
      {
         Ref<Square> b(a);
         EXPECT_EQ(raw->GetRefCount(), 2);
         Ref<Square> c;
         // Copy assignment adds a reference: a, b and c make 3, and leaving the scope drops b and
         // c, back to 1.
         c = b;
         EXPECT_EQ(raw->GetRefCount(), 3);
      }
      EXPECT_EQ(raw->GetRefCount(), 1);
      EXPECT_EQ(destroyed, 0);
   }
   EXPECT_EQ(destroyed, 1);
}

TEST(RefTest, MoveTransfersTheReferenceWithoutCounting)
{
   int destroyed = 0;
   Ref<Square> a(new Square(&destroyed));
   Square* raw = a.Get();
   // A move hands the pointer over and leaves the source empty, so the count stays at 1.
   Ref<Square> b(std::move(a));
   EXPECT_FALSE(a);
   EXPECT_EQ(a.Get(), nullptr);
   EXPECT_EQ(b.Get(), raw);
   EXPECT_EQ(raw->GetRefCount(), 1);

   Ref<Square> c;
   c = std::move(b);
   EXPECT_FALSE(b);
   EXPECT_EQ(c.Get(), raw);
   EXPECT_EQ(raw->GetRefCount(), 1);

   // Moving onto a reference that holds another object releases that one.
   int otherDestroyed = 0;
   Ref<Square> d(new Square(&otherDestroyed));
   // d's earlier object loses its only reference and is destroyed by the move assignment.
   d = std::move(c);
   EXPECT_EQ(otherDestroyed, 1);
   EXPECT_EQ(d.Get(), raw);
   EXPECT_EQ(raw->GetRefCount(), 1);
   d.Reset();
   EXPECT_EQ(destroyed, 1);
}

TEST(RefTest, SelfAssignmentKeepsTheObject)
{
   int destroyed = 0;
   Ref<Square> a(new Square(&destroyed));
   Ref<Square>& alias = a;
   // Self copy assignment, self move assignment and Reset with the held pointer must all keep the
   // object; releasing before taking the new reference would delete it.
   a = alias;
   EXPECT_EQ(a->GetRefCount(), 1);
   a = std::move(alias);
   ASSERT_TRUE(a);
   EXPECT_EQ(a->GetRefCount(), 1);
   a.Reset(a.Get());
   ASSERT_TRUE(a);
   EXPECT_EQ(a->GetRefCount(), 1);
   EXPECT_EQ(destroyed, 0);
}

TEST(RefTest, ResetAndSwap)
{
   int destroyedA = 0;
   int destroyedB = 0;
   Ref<Square> a(new Square(&destroyedA));
   Ref<Square> b(new Square(&destroyedB));
   Square* rawA = a.Get();
   Square* rawB = b.Get();
   // Swap exchanges the pointers without touching either count.
   a.Swap(b);
   EXPECT_EQ(a.Get(), rawB);
   EXPECT_EQ(b.Get(), rawA);
   EXPECT_EQ(rawA->GetRefCount(), 1);
   EXPECT_EQ(rawB->GetRefCount(), 1);

   // After the swap a holds rawB, so resetting a destroys B.
   a.Reset(new Square);
   EXPECT_EQ(destroyedB, 1);
   b.Reset();
   EXPECT_EQ(destroyedA, 1);
   EXPECT_FALSE(b);
}

TEST(RefTest, ConvertsToBaseAndPointerTypes)
{
   int destroyed = 0;
   Ref<Square> square(new Square(&destroyed));
   // A Ref to a base shares the object's single count: 2 here, then 3 with the Ref<Object>.
   Ref<Shape> shape(square);
   EXPECT_EQ(square->GetRefCount(), 2);
   EXPECT_EQ(shape->Sides(), 4);
   Ref<Basalt::Object> object = shape;
   EXPECT_EQ(square->GetRefCount(), 3);

   // Converting to a raw pointer does not add a reference.
   Shape* rawShape = square; // implicit conversion to the pointer
   EXPECT_EQ(rawShape, shape.Get());
   EXPECT_EQ(&*square, square.Get());
   EXPECT_TRUE(static_cast<bool>(object));
   EXPECT_FALSE(static_cast<bool>(Ref<Shape>()));
   EXPECT_FALSE(static_cast<bool>(Ref<Shape>(nullptr)));

   square.Reset();
   shape.Reset();
   // The object survives until the last of the three Refs is reset.
   EXPECT_EQ(destroyed, 0);
   object.Reset();
   EXPECT_EQ(destroyed, 1);
}

TEST(RefTest, MakeRefHoldsTheOnlyReference)
{
   int destroyed = 0;
   {
      // MakeRef forwards its arguments to the constructor and returns the only reference.
      Ref<Square> made = MakeRef<Square>(&destroyed);
      EXPECT_EQ(made->GetRefCount(), 1);
   }
   EXPECT_EQ(destroyed, 1);
}

TEST(RefTest, ACopiedObjectIsANewObjectWithoutReferences)
{
   Ref<Square> original(new Square);
   // Copying a Square does not copy its reference count: the copy starts with none and its Ref
   // makes it 1.
   Ref<Square> copy(new Square(*original));
   EXPECT_EQ(original->GetRefCount(), 1);
   EXPECT_EQ(copy->GetRefCount(), 1);
   *copy = *original;
   // Assigning one object to another leaves the target's count alone.
   EXPECT_EQ(copy->GetRefCount(), 1);
}

TEST(RefTest, ConcurrentCopiesKeepTheCountRight)
{
   int destroyed = 0;
   Ref<Square> shared(new Square(&destroyed));
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&shared] {
         for (int i = 0; i < 10000; ++i) {
            // Each iteration adds two references and drops two, so once the threads have joined
            // only the test's own reference remains.
            Ref<Square> copy(shared);
            Ref<Shape> base(copy);
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   EXPECT_EQ(shared->GetRefCount(), 1);
   shared.Reset();
   EXPECT_EQ(destroyed, 1);
}

TEST(ObjectTest, ToStringNamesTheTypeAndAddress)
{
   Ref<Square> square(new Square);
   // The text holds the type name and an '@'; two separate objects give different texts.
   const std::string text = square->ToString();
   EXPECT_NE(text.find("Square"), std::string::npos) << text;
   EXPECT_NE(text.find('@'), std::string::npos) << text;
   EXPECT_NE(text, Ref<Square>(new Square)->ToString());
}

// ---------------------------------------------------------------------------------------------
// Functor

TEST(FunctorTest, EmptyFunctorsAreNull)
{
   Basalt::Functor<void()> empty;
   Basalt::Functor<int(int)> fromNull(nullptr);
   EXPECT_TRUE(empty.IsNull());
   EXPECT_FALSE(static_cast<bool>(empty));
   EXPECT_TRUE(fromNull.IsNull());
   // Calling an empty Functor throws std::bad_function_call.
   EXPECT_THROW(empty(), std::bad_function_call);
   EXPECT_THROW(fromNull(1), std::bad_function_call);
}

TEST(FunctorTest, BoundCallablesRunAndClearEmptiesThem)
{
   int calls = 0;
   Basalt::Functor<void()> f([&calls] { ++calls; });
   EXPECT_FALSE(f.IsNull());
   EXPECT_TRUE(static_cast<bool>(f));
   f();
   f();
   EXPECT_EQ(calls, 2);
   f.Clear();
   EXPECT_TRUE(f.IsNull());
}

int Add(int a, int b)
{
   return a + b;
}

TEST(FunctorTest, PassesArgumentsAndReturnsResults)
{
   Basalt::Functor<int(int, int)> fromFunction(&Add);
   EXPECT_EQ(fromFunction(2, 3), 5);

   Basalt::Functor<std::string(const std::string&, std::string&)> appendTo(
      [](const std::string& what, std::string& target) {
         target += what;
         return target;
      });
   std::string text = "a";
   EXPECT_EQ(appendTo("b", text), "ab");
   EXPECT_EQ(text, "ab");

   auto owned = std::make_unique<int>(7);
   // Move-only arguments are forwarded to the callable, not copied.
   Basalt::Functor<int(std::unique_ptr<int>)> consume([](std::unique_ptr<int> p) { return *p; });
   EXPECT_EQ(consume(std::move(owned)), 7);

   Basalt::Functor<int(int, int, int, int, int, int, int)> seven(
      [](int a, int b, int c, int d, int e, int f, int g) { return a + b + c + d + e + f + g; });
   EXPECT_EQ(seven(1, 2, 3, 4, 5, 6, 7), 28);
}

TEST(FunctorTest, CopiesShareNothingButTheCallable)
{
   auto counter = std::make_shared<int>(0);
   Basalt::Functor<void()> original([counter] { ++*counter; });
   // The copy holds its own copy of the lambda, so clearing the original leaves it callable.
   Basalt::Functor<void()> copy = original;
   original.Clear();
   EXPECT_FALSE(copy.IsNull());
   copy();
   EXPECT_EQ(*counter, 1);
   // Two owners: the local counter and the capture in copy; the original's capture was destroyed
   // by Clear.
   EXPECT_EQ(counter.use_count(), 2);
}

// A callable that counts its live copies; Padding makes it small enough to sit inside the functor
// or large enough to need its own storage.
template <size_t Padding>
struct Counted {
   explicit Counted(int* live, int value) : live(live), value(value) { ++*live; }
   Counted(const Counted& other) : live(other.live), value(other.value) { ++*live; }
   // A move also adds one, because the moved-from object still exists and will subtract one when
   // destroyed; live counts objects, not distinct values.
   Counted(Counted&& other) noexcept : live(other.live), value(other.value) { ++*live; }
   Counted& operator=(const Counted&) = delete;
   ~Counted() { --*live; }
   int operator()(int add) const { return value + add; }

   int* live;
   int value;
   char padding[Padding] = {};
};

template <typename Callable>
void ExpectCopiesMovesAndDestroysEachCallableOnce(const char* what)
{
   SCOPED_TRACE(what);
   int live = 0;
   {
      // The temporary passed in is gone by the next line, so live == 1 means the functor holds
      // exactly one callable.
      Basalt::Functor<int(int)> a(Callable(&live, 10));
      EXPECT_EQ(live, 1);
      EXPECT_EQ(a(1), 11);

      Basalt::Functor<int(int)> copy(a);
      EXPECT_EQ(live, 2);
      EXPECT_EQ(copy(2), 12);

      // Moving the functor leaves the count unchanged and the source empty.
      Basalt::Functor<int(int)> moved(std::move(copy));
      EXPECT_EQ(live, 2);
      EXPECT_TRUE(copy.IsNull());
      EXPECT_EQ(moved(3), 13);

      Basalt::Functor<int(int)> assigned;
      assigned = a;
      EXPECT_EQ(live, 3);
      // Moving onto assigned destroys the copy it held, taking live from 3 to 2.
      assigned = std::move(moved);
      EXPECT_EQ(live, 2);
      EXPECT_TRUE(moved.IsNull());
      EXPECT_EQ(assigned(4), 14);

      Basalt::Functor<int(int)>& self = assigned;
      // Self copy and self move assignment must leave the callable and the count unchanged.
      assigned = self;
      assigned = std::move(self);
      EXPECT_FALSE(assigned.IsNull());
      EXPECT_EQ(assigned(5), 15);
      EXPECT_EQ(live, 2);

      Basalt::Functor<int(int)> other([](int add) { return 100 + add; });
      // After the swap, assigned runs the plain lambda and other runs the Counted callable with
      // value 10.
      assigned.Swap(other);
      EXPECT_EQ(assigned(1), 101);
      EXPECT_EQ(other(1), 11);
      EXPECT_EQ(live, 2);

      // Clearing destroys a's callable, leaving only the one now held by other.
      a.Clear();
      EXPECT_EQ(live, 1);
      EXPECT_THROW(a(0), std::bad_function_call);
   }
   // Leaving the scope destroys every remaining callable.
   EXPECT_EQ(live, 0);
}

TEST(FunctorTest, CallablesAreCopiedMovedAndDestroyedExactlyOnce)
{
   ExpectCopiesMovesAndDestroysEachCallableOnce<Counted<1>>("small callable");
   ExpectCopiesMovesAndDestroysEachCallableOnce<Counted<256>>("large callable");
}

TEST(FunctorTest, NullPointersMakeNullFunctors)
{
   // A null function pointer or null member pointer gives a null functor, not one that calls
   // through null.
   int (*noFunction)(int, int) = nullptr;
   Basalt::Functor<int(int, int)> fromNullPointer(noFunction);
   EXPECT_TRUE(fromNullPointer.IsNull());

   struct Holder {
      int value;
      int Get() const { return value; }
   };
   int (Holder::*noMember)() const = nullptr;
   Basalt::Functor<int(const Holder&)> fromNullMember(noMember);
   EXPECT_TRUE(fromNullMember.IsNull());

   Basalt::Functor<int(const Holder&)> member(&Holder::Get);
   EXPECT_FALSE(member.IsNull());
   // A member function pointer takes the object as its first argument.
   EXPECT_EQ(member(Holder{9}), 9);
}

TEST(FunctorTest, AcceptsOnlyCompatibleCallables)
{
   // Checked at compile time: int converts to long, so int(int) fits long(int), but a const char*
   // parameter cannot take an int and void gives no int result.
   static_assert(std::is_constructible_v<Basalt::Functor<void(int)>, void (*)(int)>);
   static_assert(std::is_constructible_v<Basalt::Functor<long(int)>, int (*)(int)>);
   static_assert(!std::is_constructible_v<Basalt::Functor<void(int)>, void (*)(const char*)>);
   static_assert(!std::is_constructible_v<Basalt::Functor<int()>, void (*)()>);
}

// ---------------------------------------------------------------------------------------------
// Atomic

TEST(AtomicTest, OperationsReturnTheValueBeforeOrAfterAsNamed)
{
   Basalt::Atomic<int> value(5);
   EXPECT_EQ(value.Get(), 5);
   // The ReadAnd... forms return the old value and the ...AndRead forms the new one: 5 (then 6),
   // 7, 7 (then 6), 5; adding 10 returns 5 and leaves 15, adding -20 returns 15 and leaves -5.
   EXPECT_EQ(value.ReadAndIncrement(), 5);
   EXPECT_EQ(value.Get(), 6);
   EXPECT_EQ(value.IncrementAndRead(), 7);
   EXPECT_EQ(value.ReadAndDecrement(), 7);
   EXPECT_EQ(value.DecrementAndRead(), 5);
   EXPECT_EQ(value.ReadAndAdd(10), 5);
   EXPECT_EQ(value.Get(), 15);
   EXPECT_EQ(value.ReadAndAdd(-20), 15);
   EXPECT_EQ(value.Get(), -5);
   value.Set(3);
   EXPECT_EQ(value.Get(), 3);
   // A default-constructed Atomic starts at 0.
   EXPECT_EQ(Basalt::Atomic<int64_t>().Get(), 0);
}

TEST(AtomicTest, CompareAndSwapStoresOnlyOnAMatch)
{
   Basalt::Atomic<uint32_t> value(1);
   // The store happens only when the current value equals the expected one; 1 is not 2, so nothing
   // changes.
   EXPECT_FALSE(value.CompareAndSwap(2, 9));
   EXPECT_EQ(value.Get(), 1u);
   EXPECT_TRUE(value.CompareAndSwap(1, 9));
   EXPECT_EQ(value.Get(), 9u);
}

TEST(AtomicTest, ConcurrentIncrementsAreNotLost)
{
   Basalt::Atomic<int64_t> value;
   Basalt::Atomic<int> casWins;
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
         for (int i = 0; i < 20000; ++i) {
            value.IncrementAndRead();
         }
         for (int i = 0; i < 1000; ++i) {
            // Retries when another thread changed the value between Get and CompareAndSwap, so
            // each of the 1000 iterations adds exactly one.
            for (;;) {
               const int seen = casWins.Get();
               if (casWins.CompareAndSwap(seen, seen + 1)) {
                  break;
               }
            }
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   // 4 threads × 20000 increments, and 4 × 1000 successful swaps.
   EXPECT_EQ(value.Get(), 80000);
   EXPECT_EQ(casWins.Get(), 4000);
}

} // namespace
