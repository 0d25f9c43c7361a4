/*
 * Tests that an object built on the delegate-lockable managed object implementation hands every
 * lock operation and query to the lock object it was given. A real lock shared by two objects
 * shows that locking through either object, or through the delegate itself, is seen by all of
 * them. A strict mock checked in sequence shows that each call and each returned value passes
 * straight through. Reference counts show the object holds its delegate, and a death test shows
 * the default constructor aborts.
 */
#include <common/managedObjectWithDelegateLockableImpl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using Basalt::Ref;

// The two constructors pass the id, or no id, along with the delegate to the base; StaticType is
// what GetType reports.
class DelegateLocked : public Dr::ManagedObjectWithDelegateLockableImpl {
public:
   DelegateLocked(const std::string& id, Basalt::System::RWLockableObject* delegate)
      : ManagedObjectWithDelegateLockableImpl(id, delegate)
   {}
   explicit DelegateLocked(Basalt::System::RWLockableObject* delegate) : ManagedObjectWithDelegateLockableImpl(delegate) {}

   static const Orrery::Type& StaticType()
   {
      // A function-local static, so the type is defined on the first call only and every later
      // call returns the same reference.
      static const Orrery::Type& type = Orrery::Type::DefineManaged("test.DelegateLocked", nullptr);
      return type;
   }
   const Orrery::Type& GetType() const override { return StaticType(); }
};

// A concrete lock that holds real state, so objects sharing it can be checked against each other.
class Lock : public Basalt::System::RWLockableObjectImpl, public Basalt::ObjectImpl {};

// The mock overrides each of the eight lock operations and queries, so the test can see exactly
// which ones reach the delegate.
class MockLock : public Basalt::System::RWLockableObject, public Basalt::ObjectImpl {
public:
   MOCK_METHOD(void, ReadLock, (), (override));
   MOCK_METHOD(void, WriteLock, (), (override));
   MOCK_METHOD(void, Unlock, (), (override));
   MOCK_METHOD(bool, UpgradeReadLock, (), (override));
   MOCK_METHOD(void, DowngradeWriteLock, (), (override));
   MOCK_METHOD(bool, IsReadLocked, (), (override));
   MOCK_METHOD(bool, IsWriteLocked, (), (override));
   MOCK_METHOD(bool, IsUnlocked, (), (override));
};

TEST(DelegateLockTest, ObjectsSharingADelegateAreLockedTogether)
{
   Ref<Lock> delegate(new Lock);
   Ref<DelegateLocked> first(new DelegateLocked("first", delegate.Get()));
   Ref<DelegateLocked> second(new DelegateLocked(delegate.Get()));
   EXPECT_EQ("first", first->GetMoId());
   // The one-argument constructor leaves the id empty.
   EXPECT_EQ("", second->GetMoId());

   delegate->WriteLock();
   EXPECT_TRUE(first->IsWriteLocked());
   EXPECT_TRUE(second->IsWriteLocked());
   // Unlocking through the second object releases the write lock that was taken on the delegate
   // directly.
   second->Unlock();
   EXPECT_TRUE(delegate->IsUnlocked());
   EXPECT_TRUE(first->IsUnlocked());

   first->ReadLock();
   EXPECT_TRUE(second->IsReadLocked());
   // This upgrade is expected to succeed, because the read lock taken through first is the only
   // one held.
   EXPECT_TRUE(first->UpgradeReadLock());
   EXPECT_TRUE(delegate->IsWriteLocked());
   second->DowngradeWriteLock();
   EXPECT_TRUE(delegate->IsReadLocked());
   first->Unlock();
}

TEST(DelegateLockTest, EveryOperationAndResultIsTheDelegates)
{
   // StrictMock fails the test on any call that is not expected, and InSequence requires the calls
   // to come in the listed order.
   Ref<MockLock> delegate(new ::testing::StrictMock<MockLock>);
   Ref<DelegateLocked> object(new DelegateLocked("mocked", delegate.Get()));
   ::testing::InSequence order;
   EXPECT_CALL(*delegate, ReadLock());
   EXPECT_CALL(*delegate, UpgradeReadLock()).WillOnce(::testing::Return(false));
   // The queries return values that cannot all be true of one real lock, so the object's answers
   // can only come from the delegate.
   EXPECT_CALL(*delegate, IsReadLocked()).WillOnce(::testing::Return(true));
   EXPECT_CALL(*delegate, IsWriteLocked()).WillOnce(::testing::Return(true));
   EXPECT_CALL(*delegate, IsUnlocked()).WillOnce(::testing::Return(true));
   EXPECT_CALL(*delegate, DowngradeWriteLock());
   EXPECT_CALL(*delegate, WriteLock());
   EXPECT_CALL(*delegate, Unlock());
   object->ReadLock();
   EXPECT_FALSE(object->UpgradeReadLock());
   EXPECT_TRUE(object->IsReadLocked());
   EXPECT_TRUE(object->IsWriteLocked());
   EXPECT_TRUE(object->IsUnlocked());
   object->DowngradeWriteLock();
   object->WriteLock();
   object->Unlock();
}

TEST(DelegateLockTest, ObjectKeepsItsDelegateAlive)
{
   Ref<Lock> delegate(new Lock);
   Ref<DelegateLocked> object(new DelegateLocked("alive", delegate.Get()));
   // The count is two: one reference held by the test and one held by the object.
   EXPECT_EQ(2, delegate->GetRefCount());
   object.Reset();
   EXPECT_EQ(1, delegate->GetRefCount());
}

// This type uses the default constructor, which is given no delegate.
struct DefaultConstructed : public Dr::ManagedObjectWithDelegateLockableImpl {
   const Orrery::Type& GetType() const override { return DelegateLocked::StaticType(); }
};

TEST(DelegateLockDeathTest, DefaultConstructorMustNeverRun)
{
   // The death message must contain NOT_REACHED and the header's path.
   EXPECT_DEATH(Ref<DefaultConstructed>(new DefaultConstructed),
                "NOT_REACHED.*public/common/managedObjectWithDelegateLockableImpl");
}

} // namespace
