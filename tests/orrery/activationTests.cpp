/*
 * Checks that a session keeps its key, user name and locale object, and that an activation holds a
 * counted reference to its session. It also checks that the current activation is kept per thread,
 * that the thread's slot holds its own reference, and that this reference is dropped when the slot
 * is replaced, cleared or its thread ends.
 */
#include <orrery/activation.h>

#include <gtest/gtest.h>

#include <thread>

using Basalt::Ref;
using Orrery::Activation;
using Orrery::GetCurrentActivation;
using Orrery::Session;
using Orrery::SetCurrentActivation;

namespace {

std::string LocaleNameOf(const Session& session)
{
   auto* locale = dynamic_cast<Orrery::Locale*>(session.GetLocaleObject());
   return locale != nullptr ? locale->GetName() : "(no locale)";
}

TEST(SessionTest, KeepsKeyUserAndLocale)
{
   Ref<Session> session(new Session("key-1", "alice"));
   EXPECT_EQ(session->GetKey(), "key-1");
   EXPECT_EQ(session->GetUserName(), "alice");
   // Built without a locale argument, the session carries a locale named "en".
   EXPECT_EQ(LocaleNameOf(*session), "en");
   EXPECT_EQ(LocaleNameOf(*Ref<Session>(new Session("k", "u", "de"))), "de");
   // An explicit null locale leaves no locale object at all, rather than the default.
   EXPECT_EQ(Ref<Session>(new Session("k", "u", nullptr))->GetLocaleObject(), nullptr);
}

TEST(ActivationTest, HoldsItsSession)
{
   Ref<Session> session(new Session("key-2", "bob"));
   {
      Ref<Activation> activation(new Activation(session.Get()));
      EXPECT_EQ(activation->GetSession(), session.Get());
      // The count of 2 is the test's reference plus the one the activation holds.
      EXPECT_EQ(session->GetRefCount(), 2);
   }
   EXPECT_EQ(session->GetRefCount(), 1);
   EXPECT_EQ(Ref<Activation>(new Activation(nullptr))->GetSession(), nullptr);
}

TEST(ActivationTest, CurrentActivationIsPerThread)
{
   EXPECT_EQ(GetCurrentActivation(), nullptr);
   // The session's only owner is the activation, so it lives as long as the activation does.
   Ref<Activation> mine(new Activation(new Session("key-3", "carol")));
   SetCurrentActivation(mine.Get());
   EXPECT_EQ(GetCurrentActivation(), mine.Get());
   EXPECT_EQ(mine->GetRefCount(), 2) << "the thread keeps a reference";

   Activation* seenByOther = mine.Get();
   Activation* otherAfterSet = nullptr;
   Ref<Activation> theirs(new Activation(new Session("key-4", "dave")));
   std::thread([&] {
      seenByOther = GetCurrentActivation();
      SetCurrentActivation(theirs.Get());
      otherAfterSet = GetCurrentActivation();
   }).join();
   EXPECT_EQ(seenByOther, nullptr);
   EXPECT_EQ(otherAfterSet, theirs.Get());
   EXPECT_EQ(GetCurrentActivation(), mine.Get());
   // The other thread set theirs and never cleared it, so its slot's reference is released when
   // that thread ends.
   EXPECT_EQ(theirs->GetRefCount(), 1) << "released when the other thread ended";

   SetCurrentActivation(theirs.Get());
   EXPECT_EQ(GetCurrentActivation(), theirs.Get());
   // Replacing mine with theirs drops the reference the slot held on mine.
   EXPECT_EQ(mine->GetRefCount(), 1);

   SetCurrentActivation(nullptr);
   EXPECT_EQ(GetCurrentActivation(), nullptr);
   EXPECT_EQ(theirs->GetRefCount(), 1);
}

TEST(ActivationTest, TheCurrentActivationMayBeItsOnlyOwner)
{
   SetCurrentActivation(new Activation(new Session("key-5", "erin")));
   ASSERT_NE(GetCurrentActivation(), nullptr);
   EXPECT_EQ(GetCurrentActivation()->GetSession()->GetUserName(), "erin");
   // The slot is the activation's only owner, so a set that released the old value before taking
   // the new one would destroy it.
   SetCurrentActivation(GetCurrentActivation()); // setting the same one again keeps it
   ASSERT_NE(GetCurrentActivation(), nullptr);
   EXPECT_EQ(GetCurrentActivation()->GetRefCount(), 1);
   SetCurrentActivation(nullptr);
   EXPECT_EQ(GetCurrentActivation(), nullptr);
}

} // namespace
