/*
 * Tests two groups of behaviour. SourcePathOf turns a compiler-style file path into its path
 * inside the source tree, minus the extension. The run-time failure path, run inside gtest death
 * tests, prints the failed expression with that source path and line, hands them to an installable
 * handler and always ends the process. The last tests misuse Mutex, Condition, RWLock and
 * MultiSynchronized and check that each misuse fails with a report naming the check and the file
 * it lives in.
 */
#include <basalt/clock.h>
#include <basalt/lock.h>
#include <basalt/multiSynchronized.h>
#include <basalt/runTimeFailure.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using Basalt::SourcePathOf;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

// ---------------------------------------------------------------------------------------------
// SourcePathOf

TEST(SourcePathOfTest, GivesThePathInsideTheSourceTreeWithoutExtension)
{
   // Each case pairs a __FILE__-style input with its expected result; the cases show the kept part
   // starts at the last src, public, tests or bench folder, so an outer folder of the same name is
   // skipped.
   struct Case {
      const char* file;
      const char* expected;
   };
   const Case cases[] = {
      {"/any/where/src/common/simpleTask.cpp", "src/common/simpleTask"},
      {"/any/where/public/basalt/lock.h", "public/basalt/lock"},
      {"/any/where/tests/basalt/lockTests.cpp", "tests/basalt/lockTests"},
      {"/any/where/bench/lockBench.cpp", "bench/lockBench"},
      {"/any/where/src/basalt/posix/systemFactoryPosix.cpp", "src/basalt/posix/systemFactoryPosix"},
      // Only the last dot of the file name starts the extension; dots in folders do not count.
      {"/any/where/src/basalt/lock.inl.h", "src/basalt/lock.inl"},
      {"/any/where/src/v1.2/readme", "src/v1.2/readme"},
      // A path outside the known folders is kept whole.
      {"relative/dir/file.cpp", "relative/dir/file"},
      {"src/basalt/lock.cpp", "src/basalt/lock"},
      {"../../src/basalt/lock.cpp", "src/basalt/lock"},
      {"file.cpp", "file"},
      {"", ""},
      // The checkout itself may sit under folders with the same names.
      {"/home/dev/src/dr/src/basalt/lock.cpp", "src/basalt/lock"},
      {"/home/dev/src/dr/public/orrery/type.h", "public/orrery/type"},
      {"/home/dev/src/dr/tests/orrery/typeTests.cpp", "tests/orrery/typeTests"},
      {"/ci/tests/run/src/common/task.cpp", "src/common/task"},
   };
   for (const Case& c : cases) {
      // 256 bytes is more than any case here needs, so none of these results is truncated.
      char buffer[256];
      EXPECT_STREQ(SourcePathOf(c.file, buffer, sizeof buffer), c.expected) << "file: " << c.file;
   }
}

TEST(SourcePathOfTest, ReturnsTheBufferAndTruncatesToItsSize)
{
   // Eight bytes hold seven characters plus the terminator, so "src/common/simpleTask" comes back
   // cut to "src/com" rather than refused.
   char buffer[8];
   const char* result = SourcePathOf("/x/src/common/simpleTask.cpp", buffer, sizeof buffer);
   // The result points at the caller's buffer, so the call can be passed straight into a format
   // argument.
   EXPECT_EQ(result, buffer);
   EXPECT_STREQ(buffer, "src/com");
}

TEST(SourcePathOfTest, ThisFileIsUnderTests)
{
   char buffer[512];
   // Holds wherever the checkout lives, since only the part from the tests folder on is kept.
   EXPECT_STREQ(SourcePathOf(__FILE__, buffer, sizeof buffer), "tests/basalt/runTimeFailureTests");
}

// ---------------------------------------------------------------------------------------------
// Run-time failures end the process and say what failed and where.

class RunTimeFailureDeathTest : public ::testing::Test {
protected:
   // Threadsafe style re-runs the test binary for each death check instead of forking the current
   // process, so the child does not inherit threads started by other tests in this binary.
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

auto FailureReport(const std::string& expression, const std::string& where)
{
   // Both parts must match, so a report with the right expression but an unreduced path, or no "
   // at path:" part at all, fails.
   return AllOf(HasSubstr("Run-time failure: \"" + expression + "\""), HasSubstr(" at " + where + ":"));
}

TEST_F(RunTimeFailureDeathTest, AssertReportsTheExpressionAndTheSourcePath)
{
   const int answer = 41;
   // answer is 41, so the check fails; NOT_REACHED reports the literal text NOT_REACHED as its
   // expression.
   EXPECT_DEATH(BASALT_ASSERT(answer == 42), FailureReport("answer == 42", "tests/basalt/runTimeFailureTests"));
   EXPECT_DEATH(BASALT_NOT_REACHED(), FailureReport("NOT_REACHED", "tests/basalt/runTimeFailureTests"));
}

TEST_F(RunTimeFailureDeathTest, AssertThatHoldsDoesNothing)
{
   int evaluated = 0;
   // The expression has a side effect, so the count of 1 shows a passing assert evaluates it
   // exactly once.
   BASALT_ASSERT(++evaluated == 1);
   EXPECT_EQ(evaluated, 1);
}

TEST_F(RunTimeFailureDeathTest, AssertReportsTheLineOfTheCheck)
{
   // The check sits on the next line, so __LINE__ + 1 is the line number the report must contain.
   const int line = __LINE__ + 1;
   EXPECT_DEATH(BASALT_ASSERT(false), HasSubstr("tests/basalt/runTimeFailureTests:" + std::to_string(line)));
}

// Prints what it received and leaves with code 7 for the test to match; the flush is needed
// because _exit does not flush stdio buffers.
void ExitHandler(const char* expression, const char* sourcePath, int line)
{
   std::fprintf(stderr, "handler saw [%s] [%s] [%d]\n", expression, sourcePath, line);
   std::fflush(stderr);
   _exit(7);
}

// Returns to the failure code, so the test can check the process still ends.
void ReturningHandler(const char*, const char*, int)
{
   std::fprintf(stderr, "handler returned\n");
   std::fflush(stderr);
}

TEST_F(RunTimeFailureDeathTest, TheInstalledHandlerGetsTheExpressionAndTheSourcePath)
{
   // The path passed in is absolute under /build, yet the handler sees src/common/thing, so the
   // path is reduced before the handler is called.
   EXPECT_EXIT(
      {
         Basalt::SetFailureHandler(&ExitHandler);
         Basalt::RunTimeFailure("x > 0", "/build/src/common/thing.cpp", 12);
      },
      ::testing::ExitedWithCode(7), HasSubstr("handler saw [x > 0] [src/common/thing] [12]"));
}

TEST_F(RunTimeFailureDeathTest, AHandlerThatReturnsStillEndsTheProcess)
{
   // EXPECT_DEATH accepts any non-zero exit or fatal signal, so this passes once the handler's
   // line is printed and the process then ends.
   EXPECT_DEATH(
      {
         Basalt::SetFailureHandler(&ReturningHandler);
         Basalt::RunTimeFailure("returns", "/build/src/common/thing.cpp", 1);
      },
      HasSubstr("handler returned"));
}

TEST(FailureHandlerTest, SetReturnsThePreviousHandlerAndNullRestoresTheDefault)
{
   // Runs outside a death test and changes process-wide state, so the last calls put the original
   // handler back; original is non-null, so a default handler is always installed.
   const Basalt::FailureHandler original = Basalt::SetFailureHandler(&ExitHandler);
   EXPECT_NE(original, nullptr);
   EXPECT_EQ(Basalt::SetFailureHandler(&ReturningHandler), &ExitHandler);
   // Null returns the handler it replaces, and the next call returns original, so null brings back
   // the default instead of storing null.
   EXPECT_EQ(Basalt::SetFailureHandler(nullptr), &ReturningHandler);
   EXPECT_EQ(Basalt::SetFailureHandler(original), original);
   // Installing the same handler again returns that handler.
   EXPECT_EQ(Basalt::SetFailureHandler(original), original);
}

// ---------------------------------------------------------------------------------------------
// Misuse of the locks is a run-time failure reported from the lock's source.

using Basalt::System::Condition;
using Basalt::System::Mutex;
using Basalt::System::MultiSynchronized;
using Basalt::System::RWLock;

// Lock failures name the lock's own source file, since the checks fire inside the lock code rather
// than in this test.
constexpr const char* LockSource = "src/basalt/lock";

TEST_F(RunTimeFailureDeathTest, MutexMisuse)
{
   // A second Lock on the same thread fails instead of deadlocking.
   EXPECT_DEATH(
      {
         Mutex mutex;
         mutex.Lock();
         mutex.Lock();
      },
      FailureReport("!IsLocked()", LockSource));
   EXPECT_DEATH(
      {
         Mutex mutex;
         mutex.Unlock();
      },
      FailureReport("IsLocked()", LockSource));
}

TEST_F(RunTimeFailureDeathTest, ConditionWaitWithoutTheMutex)
{
   // Wait requires the calling thread to own the mutex; the report quotes the owner comparison.
   EXPECT_DEATH(
      {
         Mutex mutex;
         Condition condition;
         condition.Wait(mutex);
      },
      FailureReport("owner.load(std::memory_order_relaxed) == CurrentThreadId()", LockSource));
   // The manual clock keeps TimedWait off real time; the ownership check fails before any waiting
   // starts.
   EXPECT_DEATH(
      {
         Basalt::System::ScopedManualClock clock;
         Mutex mutex;
         Condition condition;
         condition.TimedWait(mutex, 10);
      },
      FailureReport("owner.load(std::memory_order_relaxed) == CurrentThreadId()", LockSource));
}

TEST_F(RunTimeFailureDeathTest, RWLockMisuse)
{
   // misuse is a plain function pointer, so each lambda below must capture nothing.
   struct Case {
      const char* name;
      void (*misuse)();
      const char* expression;
   };
   const Case cases[] = {
      {"unlock without holding", [] { RWLock().Unlock(); }, "depth > 0"},
      {"unlock once too often",
       [] {
          RWLock lock;
          lock.ReadLock();
          lock.Unlock();
          lock.Unlock();
       },
       "depth > 0"},
      {"write lock while reading",
       [] {
          RWLock lock;
          lock.ReadLock();
          lock.WriteLock();
       },
       "!IsReadLocked()"},
      {"write lock twice",
       [] {
          RWLock lock;
          lock.WriteLock();
          lock.WriteLock();
       },
       "!IsWriteLocked()"},
      {"read lock while writing",
       [] {
          RWLock lock;
          lock.WriteLock();
          lock.ReadLock();
       },
       "!IsWriteLocked()"},
      {"upgrade without a read lock", [] { RWLock().UpgradeReadLock(); }, "depth > 0"},
      {"downgrade without the write lock",
       [] {
          RWLock lock;
          lock.ReadLock();
          lock.DowngradeWriteLock();
       },
       "IsWriteLocked()"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case dies in its own child process, so no lock state from one case reaches the next.
      EXPECT_DEATH(c.misuse(), FailureReport(c.expression, LockSource));
   }
}

TEST_F(RunTimeFailureDeathTest, MultiSynchronizedMisuse)
{
   // Thing only combines the two base classes that MultiSynchronized needs in the objects it is
   // given.
   class Thing : public Basalt::System::RWLockableObjectImpl, public Basalt::ObjectImpl {};
   // Adding an object after the guard has taken its locks fails the !_held check.
   EXPECT_DEATH(
      {
         Thing a;
         Thing b;
         MultiSynchronized guard;
         guard.Add(&a);
         guard.ReadLock();
         guard.Add(&b);
      },
      FailureReport("!_held", "src/basalt/multiSynchronized"));
   // Asking for a read lock while the guard already holds the write lock fails the same check.
   EXPECT_DEATH(
      {
         Thing a;
         MultiSynchronized guard;
         guard.Add(&a);
         guard.WriteLock();
         guard.ReadLock();
      },
      FailureReport("!_held", "src/basalt/multiSynchronized"));
}

} // namespace
