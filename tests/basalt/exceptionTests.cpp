/*
 * Checks the Basalt exception family. Each exception carries its message, an optional file:line
 * location and a backtrace taken when it is built, and it can be cloned without losing its dynamic
 * type. BASALT_THROW is used to show that it fills in the location of the throwing line. A
 * template helper proves that each listed exception derives from Exception, Throwable,
 * std::exception and TandrelRootError, both by static_assert and by catching it. The last test
 * checks the system factory that produces the backtrace text.
 */
#include <basalt/exception.h>
#include <basalt/systemFactory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <type_traits>

namespace {

TEST(ExceptionTest, CarriesItsMessage)
{
   // what() and GetMessage() must return the same text, so a handler catching std::exception sees
   // the message passed to the constructor.
   const Basalt::NotFoundException e("no such thing");
   EXPECT_STREQ(e.what(), "no such thing");
   EXPECT_EQ(e.GetMessage(), "no such thing");
}

TEST(ExceptionTest, WhereIsFileAndLineWhenGivenAndEmptyOtherwise)
{
   // Without a file the location is the empty string. With one it is file, colon, line, so
   // "src/x.cpp" and 12 give "src/x.cpp:12".
   EXPECT_EQ(Basalt::Exception("m").Where(), "");
   EXPECT_EQ(Basalt::Exception("m", "src/x.cpp", 12).Where(), "src/x.cpp:12");

   int line = 0;
   try {
      // __LINE__ + 1 names the next line, the one holding BASALT_THROW, so the expected location
      // matches the line the macro records; putting anything between them breaks the test.
      line = __LINE__ + 1;
      BASALT_THROW(Basalt::InvalidArgumentException, "bad argument");
   } catch (const Basalt::Throwable& e) {
      EXPECT_EQ(e.GetMessage(), "bad argument");
      EXPECT_EQ(e.Where(), std::string(__FILE__) + ":" + std::to_string(line));
   }
}

TEST(ExceptionTest, SystemExceptionKeepsTheErrorNumber)
{
   try {
      BASALT_THROW(Basalt::SystemException, "open failed", ENOENT);
   } catch (const Basalt::Exception& e) {
      // Catching by the base type and casting back checks that the macro threw a real
      // SystemException, so the error number is still reachable.
      auto* system = dynamic_cast<const Basalt::SystemException*>(&e);
      ASSERT_NE(system, nullptr);
      EXPECT_EQ(system->GetErrorCode(), ENOENT);
      EXPECT_EQ(e.GetMessage(), "open failed");
      // Only the file name and colon are matched, since __FILE__ carries whatever path the
      // compiler was given.
      EXPECT_NE(e.Where().find("exceptionTests.cpp:"), std::string::npos);
   }
}

// Checks one exception type E. The static_asserts fail the build if E leaves the family, and the
// two throws prove that a handler for Basalt::Exception gets the message unchanged and that a
// TandrelRootError handler also catches it. name is both the message and the trace label.
template <typename E>
void ExpectInTheFamily(const char* name)
{
   SCOPED_TRACE(name);
   static_assert(std::is_base_of_v<Basalt::Exception, E>);
   static_assert(std::is_base_of_v<Basalt::Throwable, E>);
   static_assert(std::is_base_of_v<std::exception, E>);
   bool caughtAsException = false;
   try {
      throw E(name);
   } catch (const Basalt::Exception& e) {
      caughtAsException = e.GetMessage() == name;
   }
   EXPECT_TRUE(caughtAsException);
   bool caughtAsRoot = false;
   try {
      throw E(name);
   } catch (const Basalt::TandrelRootError& e) {
      caughtAsRoot = true;
   }
   EXPECT_TRUE(caughtAsRoot);
}

TEST(ExceptionTest, EveryDeclaredExceptionIsAnException)
{
   ExpectInTheFamily<Basalt::InvalidArgumentException>("InvalidArgumentException");
   ExpectInTheFamily<Basalt::TypeMismatchException>("TypeMismatchException");
   ExpectInTheFamily<Basalt::NotFoundException>("NotFoundException");
   ExpectInTheFamily<Basalt::NotInitializedException>("NotInitializedException");
   ExpectInTheFamily<Basalt::AlreadyExistsException>("AlreadyExistsException");
   ExpectInTheFamily<Basalt::TimeoutException>("TimeoutException");
   ExpectInTheFamily<Basalt::AlreadyInitializedException>("AlreadyInitializedException");
   ExpectInTheFamily<Basalt::InternalErrorException>("InternalErrorException");
   ExpectInTheFamily<Basalt::IOException>("IOException");
   ExpectInTheFamily<Basalt::InProgressException>("InProgressException");
   ExpectInTheFamily<Basalt::InvalidStateException>("InvalidStateException");
   ExpectInTheFamily<Basalt::WrongThreadException>("WrongThreadException");
   ExpectInTheFamily<Basalt::NotInProgressException>("NotInProgressException");
   ExpectInTheFamily<Basalt::CanceledException>("CanceledException");
   ExpectInTheFamily<Basalt::InvalidFormatStringException>("InvalidFormatStringException");
   ExpectInTheFamily<Basalt::Crypto::CryptoException>("CryptoException");
   // Sibling exceptions stay unrelated, so a handler for NotFoundException never catches
   // AlreadyExistsException.
   static_assert(!std::is_base_of_v<Basalt::NotFoundException, Basalt::AlreadyExistsException>);
}

TEST(ExceptionTest, CloneKeepsTheTypeMessageAndErrorNumber)
{
   const Basalt::TimeoutException timeout("too late", "src/x.cpp", 3);
   // Cloning through a base reference makes Clone dispatch on the dynamic type. The unique_ptr
   // owns the returned copy, and that copy must keep the message and location as well as the type.
   const std::unique_ptr<Basalt::Exception> timeoutCopy(static_cast<const Basalt::Exception&>(timeout).Clone());
   EXPECT_NE(nullptr, dynamic_cast<Basalt::TimeoutException*>(timeoutCopy.get()));
   EXPECT_EQ("too late", timeoutCopy->GetMessage());
   EXPECT_EQ("src/x.cpp:3", timeoutCopy->Where());

   const Basalt::SystemException system("broken pipe", EPIPE);
   const std::unique_ptr<Basalt::Exception> systemCopy(static_cast<const Basalt::Exception&>(system).Clone());
   auto* systemClone = dynamic_cast<Basalt::SystemException*>(systemCopy.get());
   ASSERT_NE(nullptr, systemClone);
   // The error number survives cloning, so SystemException's Clone copies its own field and not
   // only the base part.
   EXPECT_EQ(EPIPE, systemClone->GetErrorCode());
}

// noinline keeps this function as its own stack frame, so the backtrace taken when the IOException
// is built has a frame below the test body.
[[gnu::noinline]] void ThrowFromANamedFunction()
{
   throw Basalt::IOException("deep");
}

TEST(ExceptionTest, BacktraceIsTakenAtConstructionAndSurvivesCopies)
{
   std::string trace;
   std::string copiedTrace;
   try {
      ThrowFromANamedFunction();
   } catch (const Basalt::Throwable& e) {
      trace = e.GetBacktrace();
      // Copying into a plain Throwable slices off the IOException part, yet the message and the
      // backtrace text must come along with the base.
      const Basalt::Throwable copy = e;
      copiedTrace = copy.GetBacktrace();
      EXPECT_EQ(copy.GetMessage(), "deep");
   }
   EXPECT_FALSE(trace.empty());
   EXPECT_EQ(trace, copiedTrace);
   // One frame per line, with more than one frame.
   EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 1);
   // The last frame line also ends in a newline, not only the ones between frames.
   EXPECT_EQ(trace.back(), '\n');
}

TEST(SystemFactoryTest, CreateBacktraceListsTheCallersFrames)
{
   auto* factory = Basalt::System::GetSystemFactory();
   ASSERT_NE(factory, nullptr);
   // A second call returns the same pointer, so the factory is one shared instance.
   EXPECT_EQ(factory, Basalt::System::GetSystemFactory());
   // The trace is built from this call site and must hold more than one frame line.
   const std::string trace = factory->CreateBacktrace();
   EXPECT_FALSE(trace.empty());
   EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 1);
}

} // namespace
