/*
 * Tests CmdPipe, which creates sequentially named pipes with a non-blocking parent end and
 * close-on-exec on every end. It also tests CmdPipeStreamPosix, which reads and writes a pipe
 * descriptor synchronously or with completions run on event-service threads. ReadChain starts each
 * read from the previous completion and fulfils a promise once the chain ends by end of stream,
 * failure or close. The fixture compares open descriptor counts around every test, so a leak fails
 * the test, and the suite setup creates the event service's descriptors before any count is taken.
 */
#include <basalt/clock.h>
#include <basalt/eventService.h>
#include <basalt/lock.h>
#include <basalt/runtimeThread.h>
#include <common/sysCommand/cmdPipe.h>
#include <common/sysCommand/cmdPipeStream.h>

#include <support/logCapture.h>

#include "childProcesses.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Basalt::Ref;
using Basalt::System::Stream;
using Dr::CmdPipe;
using Dr::CmdPipeStreamPosix;
using TestSupport::CountOpenDescriptors;

// What a chain of reads saw, up to the end of the stream or a failure.
struct ReadChain {
   // data collects every byte read. reads counts every completion, including the last one that
   // ends the chain; an empty failureType means the chain stopped at end of stream.
   std::string data;
   int reads = 0;
   std::string failureType;
   std::promise<void> finished;
   // 64-byte block, so 1000 bytes need at least 16 completions before the end.
   std::vector<char> block = std::vector<char>(64);

   void Start(Stream* stream)
   {
      // The completion captures this, so the ReadChain must outlive any read it has started.
      stream->Read(block.data(), static_cast<int>(block.size()),
                   [this](Stream* s, Basalt::Exception* failure, int bytes) { OnRead(s, failure, bytes); });
   }

   // A failure is classed as canceled or other, and positive bytes are appended before the next
   // read is chained. Zero bytes with no failure means end of stream. Every path except a
   // successful restart reaches set_value exactly once.
   void OnRead(Stream* stream, Basalt::Exception* failure, int bytes)
   {
      ++reads;
      if (failure != nullptr) {
         failureType = dynamic_cast<Basalt::CanceledException*>(failure) != nullptr ? "canceled" : "other";
      } else if (bytes > 0) {
         data.append(block.data(), bytes);
         try {
            Start(stream);
            return;
         } catch (const Basalt::InvalidStateException&) {
            // Closed after this read completed and before the chain asked again: it ends here.
            failureType = "closed";
         }
      }
      finished.set_value();
   }
};

class PipeStreamTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // The event service's own descriptors are made once, on first use.
      CmdPipe pipe;
      pipe.Create(true);
      Ref<CmdPipeStreamPosix> warmUp(new CmdPipeStreamPosix(pipe.DuplicateReadHandle()));
      warmUp->Close();
   }

   void SetUp() override { _descriptorsBefore = CountOpenDescriptors(); }
   // Any descriptor left open, or closed twice, by a test changes the count and fails it here.
   void TearDown() override { EXPECT_EQ(_descriptorsBefore, CountOpenDescriptors()); }

private:
   int _descriptorsBefore = 0;
};

TEST_F(PipeStreamTest, PipesAreNumberedInOrderAndOnlyTheParentEndIsNonBlocking)
{
   for (bool parentReads : {true, false}) {
      CmdPipe first;
      CmdPipe second;
      // The number the next Create will use; the two creates must take it and the one after it.
      const uint64_t next = CmdPipe::PeekNextNumber();
      first.Create(parentReads);
      second.Create(parentReads);
      EXPECT_EQ("tandrel-dr-" + std::to_string(next), first.GetName());
      EXPECT_EQ("tandrel-dr-" + std::to_string(next + 1), second.GetName());
      const int parentEnd = parentReads ? first.GetReadHandle() : first.GetWriteHandle();
      const int childEnd = parentReads ? first.GetWriteHandle() : first.GetReadHandle();
      EXPECT_TRUE(::fcntl(parentEnd, F_GETFL) & O_NONBLOCK);
      EXPECT_FALSE(::fcntl(childEnd, F_GETFL) & O_NONBLOCK);
      // The two duplicates are new descriptors owned by the test and closed here; the pipe's own
      // ends stay with the pipe.
      for (int end : {parentEnd, childEnd, first.DuplicateReadHandle(), first.DuplicateWriteHandle()}) {
         EXPECT_TRUE(::fcntl(end, F_GETFD) & FD_CLOEXEC);
         if (end != parentEnd && end != childEnd) {
            ::close(end);
         }
      }
   }
}

TEST_F(PipeStreamTest, ChainedReadsStartedFromTheCompletionDeliverEverythingThenTheEnd)
{
   ReadChain chain;
   Ref<CmdPipeStreamPosix> stream;
   {
      // The stream owns a duplicate of the read end. When the block ends, the pipe closes its own
      // ends, including the only write end, so the chain sees end of stream after the 1000 bytes.
      CmdPipe pipe;
      pipe.Create(true);
      stream.Reset(new CmdPipeStreamPosix(pipe.DuplicateReadHandle()));
      chain.Start(stream.Get());
      const std::string text(1000, 'x');
      ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(pipe.GetWriteHandle(), text.data(), text.size()));
   } // the writer's end goes away here
   chain.finished.get_future().wait();
   EXPECT_EQ(std::string(1000, 'x'), chain.data);
   EXPECT_GT(chain.reads, 1);
   EXPECT_EQ("", chain.failureType);
   // The end of the stream closes it.
   char byte;
   EXPECT_THROW(stream->Read(&byte, 1), Basalt::InvalidStateException);
   EXPECT_THROW(stream->WaitForRead(), Basalt::InvalidStateException);
}

TEST_F(PipeStreamTest, SynchronousReadReturnsTheBytesAndZeroAtTheEnd)
{
   Ref<CmdPipeStreamPosix> stream;
   char buf[16];
   {
      CmdPipe pipe;
      pipe.Create(true);
      stream.Reset(new CmdPipeStreamPosix(pipe.DuplicateReadHandle()));
      ASSERT_EQ(3, ::write(pipe.GetWriteHandle(), "abc", 3));
      ASSERT_EQ(3, stream->Read(buf, sizeof buf));
      EXPECT_EQ("abc", std::string(buf, 3));
   }
   // With the writer gone, the synchronous read returns 0 once and closes the stream, so the next
   // call throws.
   EXPECT_EQ(0, stream->Read(buf, sizeof buf));
   EXPECT_THROW(stream->Read(buf, sizeof buf), Basalt::InvalidStateException);
}

TEST_F(PipeStreamTest, WriteLargerThanThePipeBufferCompletesOnceAfterEveryByte)
{
   CmdPipe pipe;
   // false makes the write end the non-blocking parent end, used by the stream; the read end stays
   // blocking for the loop below.
   pipe.Create(false);
   const int pipeSize = ::fcntl(pipe.GetWriteHandle(), F_GETPIPE_SZ);
   const std::string data = [&] {
      // Eight pipe buffers plus 123 bytes, in a repeating alphabet. If the pipe holds 65536 bytes,
      // that is 524411 bytes, far more than one write can take.
      std::string d(static_cast<size_t>(pipeSize) * 8 + 123, '\0');
      for (size_t i = 0; i < d.size(); ++i) {
         d[i] = static_cast<char>('a' + i % 26);
      }
      return d;
   }();
   Ref<CmdPipeStreamPosix> stream(new CmdPipeStreamPosix(pipe.DuplicateWriteHandle()));
   std::atomic<int> completions{0};
   std::promise<bool> written;
   stream->Write(data.data(), static_cast<int>(data.size()), [&](Stream*, Basalt::Exception* failure) {
      ++completions;
      written.set_value(failure == nullptr);
   });
   std::string received;
   std::vector<char> block(65536);
   // The blocking reads drain the pipe while the stream keeps writing. The completion must then
   // run once, without failure, after the last byte.
   while (received.size() < data.size()) {
      const ssize_t n = ::read(pipe.GetReadHandle(), block.data(), block.size());
      ASSERT_GT(n, 0);
      received.append(block.data(), static_cast<size_t>(n));
   }
   EXPECT_TRUE(written.get_future().get());
   EXPECT_EQ(1, completions.load());
   EXPECT_TRUE(received == data);
   // The synchronous form returns the bytes written.
   EXPECT_EQ(5, stream->Write("hello", 5));
   EXPECT_EQ(5, ::read(pipe.GetReadHandle(), block.data(), block.size()));
   stream->Close();
}

TEST_F(PipeStreamTest, WriteToAPipeWithoutReaderFailsWithBrokenPipe)
{
   CmdPipe pipe;
   pipe.Create(false);
   Ref<CmdPipeStreamPosix> stream(new CmdPipeStreamPosix(pipe.DuplicateWriteHandle()));
   ::close(pipe.GetReadHandle());
   ASSERT_EQ(pipe.GetReadHandle(), ::dup(pipe.GetWriteHandle())); // the pipe keeps a descriptor to close
   try {
      stream->Write("x", 1);
      FAIL() << "the write succeeded";
   } catch (const Basalt::SystemException& e) {
      EXPECT_EQ(EPIPE, e.GetErrorCode());
   }
   // A failed write closes the stream, so the next write is refused as a state error.
   EXPECT_THROW(stream->Write("x", 1), Basalt::InvalidStateException);
}

TEST_F(PipeStreamTest, MisusesAreRefused)
{
   CmdPipe pipe;
   pipe.Create(true);
   Ref<CmdPipeStreamPosix> stream(new CmdPipeStreamPosix(pipe.DuplicateReadHandle()));
   // Waiting with no transfer in progress, negative timeouts, a null buffer and a zero length are
   // all refused. CancelRead is allowed only from inside a completion.
   try {
      stream->WaitForRead();
      FAIL() << "waited on an idle read";
   } catch (const Basalt::NotInProgressException& e) {
      EXPECT_STREQ("Operation is not in progress", e.what());
   }
   EXPECT_THROW(stream->WaitForWrite(), Basalt::NotInProgressException);
   EXPECT_THROW(stream->WaitForRead(-1), Basalt::InvalidArgumentException);
   EXPECT_THROW(stream->WaitForWrite(-5), Basalt::InvalidArgumentException);
   char buf[4];
   EXPECT_THROW(stream->Read(nullptr, 4, [](Stream*, Basalt::Exception*, int) {}), Basalt::InvalidArgumentException);
   EXPECT_THROW(stream->Read(buf, 0, [](Stream*, Basalt::Exception*, int) {}), Basalt::InvalidArgumentException);
   try {
      stream->CancelRead();
      FAIL() << "cancelled from outside a completion";
   } catch (const Basalt::WrongThreadException& e) {
      EXPECT_STREQ("Wrong Thread", e.what());
   }

   ReadChain chain;
   chain.Start(stream.Get());
   // While a completion-based read is pending, neither a wait nor a second read is allowed.
   EXPECT_THROW(stream->WaitForRead(), Basalt::InProgressException);
   EXPECT_THROW(stream->Read(buf, 4, [](Stream*, Basalt::Exception*, int) {}), Basalt::InProgressException);
   // Closing cancels the pending read: its completion runs once with a CanceledException.
   stream->Close();
   chain.finished.get_future().wait();
   EXPECT_EQ("canceled", chain.failureType);
   EXPECT_EQ(1, chain.reads);
}

TEST_F(PipeStreamTest, TimedWaitEndsAtOneDeadlineWhateverWakesItBefore)
{
   Basalt::System::ScopedManualClock clock;
   CmdPipe pipe;
   pipe.Create(true);
   Ref<CmdPipeStreamPosix> stream(new CmdPipeStreamPosix(pipe.DuplicateReadHandle()));
   char buf[4];
   // An empty functor starts a read that WaitForRead may then wait on.
   stream->Read(buf, sizeof buf, Stream::ReadFunctor());
   auto waited = std::async(std::launch::async, [&] {
      try {
         stream->WaitForRead(2'000'000);
         return std::string("read");
      } catch (const Basalt::TimeoutException&) {
         return std::string("timed out");
      } catch (const Basalt::Exception& e) {
         return std::string(e.what());
      }
   });
   // Every step of the clock wakes the waiter before its deadline: the wait goes on until the clock
   // has passed the deadline it took when it began, and no further.
   int64_t advanced = 0;
   // Each 10 ms real-time pause gives the waiter a chance to react before the manual clock steps
   // another 500000 units. At most 40 steps are taken; the deadline of 2000000 falls after the
   // fourth.
   while (waited.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && advanced < 20'000'000) {
      clock->Advance(500'000);
      advanced += 500'000;
   }
   // If the wait has not ended by then, closing the stream releases it, so get() cannot hang and
   // the expectation fails instead.
   if (waited.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      stream->Close();
   }
   EXPECT_EQ("timed out", waited.get());
   EXPECT_GE(advanced, 2'000'000);
   EXPECT_LT(advanced, 20'000'000);
   stream->Close();
}

TEST_F(PipeStreamTest, CancelFromTheCompletionCancelsTheReadItStarted)
{
   CmdPipe pipe;
   pipe.Create(true);
   Ref<CmdPipeStreamPosix> stream(new CmdPipeStreamPosix(pipe.DuplicateReadHandle()));
   char buf[8];
   std::promise<std::string> outcome;
   // The first completion starts a second read and cancels it at once, which is allowed from
   // inside a completion. The second completion gets a CanceledException and 0 bytes, giving
   // "canceled after 2,0".
   stream->Read(buf, sizeof buf, [&](Stream* s, Basalt::Exception*, int bytes) {
      s->Read(buf, sizeof buf, [&, bytes](Stream*, Basalt::Exception* failure, int again) {
         const bool canceled = dynamic_cast<Basalt::CanceledException*>(failure) != nullptr;
         outcome.set_value(canceled ? "canceled after " + std::to_string(bytes) + "," + std::to_string(again)
                                    : "not canceled");
      });
      s->CancelRead();
   });
   ASSERT_EQ(2, ::write(pipe.GetWriteHandle(), "hi", 2));
   EXPECT_EQ("canceled after 2,0", outcome.get_future().get());
   // Cancelling a read leaves the stream closed.
   EXPECT_THROW(stream->Read(buf, sizeof buf), Basalt::InvalidStateException);
}

// The completion runs on an event thread but works for whoever started the read: lines it logs
// carry that caller's session.
TEST_F(PipeStreamTest, CompletionRunsInTheContextOfTheThreadThatStartedTheTransfer)
{
   CmdPipe pipe;
   pipe.Create(true);
   Ref<CmdPipeStreamPosix> stream(new CmdPipeStreamPosix(pipe.DuplicateReadHandle()));
   Ref<Basalt::Object> caller(new Basalt::ObjectImpl);
   char buf[8];
   std::promise<Basalt::Object*> seen;
   {
      // The context is set only while the read is started; the completion, run later on an event
      // thread, must still see it.
      Basalt::System::ThreadContextScope scope(caller.Get());
      stream->Read(buf, sizeof buf, [&](Stream*, Basalt::Exception*, int) {
         seen.set_value(Basalt::System::GetThreadContext());
      });
   }
   ASSERT_EQ(1, ::write(pipe.GetWriteHandle(), "a", 1));
   EXPECT_EQ(caller.Get(), seen.get_future().get());
   stream->Close();
}

TEST_F(PipeStreamTest, ExceptionFromACompletionFunctionIsLoggedAndTheStreamGoesOn)
{
   auto writer = Basalt::MakeRef<TestSupport::MemoryWriter>();
   Basalt::Service::GetDefaultLogger()->AddWriter(writer.Get());
   CmdPipe pipe;
   pipe.Create(true);
   Ref<CmdPipeStreamPosix> stream(new CmdPipeStreamPosix(pipe.DuplicateReadHandle()));
   ReadChain chain;
   char buf[8];
   // The completion starts a new read and then throws. The stream must log the exception and keep
   // that new read going.
   stream->Read(buf, sizeof buf, [&](Stream* s, Basalt::Exception*, int) {
      chain.Start(s);
      throw std::runtime_error("boom");
   });
   ASSERT_EQ(1, ::write(pipe.GetWriteHandle(), "a", 1));
   EXPECT_TRUE(writer->WaitFor("Unexpected exception in readFun.Invoke: boom"));
   ASSERT_EQ(1, ::write(pipe.GetWriteHandle(), "b", 1));
   stream->Close();
   chain.finished.get_future().wait();
   Basalt::Service::GetDefaultLogger()->RemoveWriter(writer.Get());
   // Only one such line is logged, because only the first completion throws.
   EXPECT_EQ(1u, writer->Count("Unexpected exception in readFun.Invoke: boom", 2));
   // The read started before the throw still ran: it saw the second byte or the close.
   EXPECT_TRUE(chain.data == "b" || chain.failureType == "canceled") << chain.data << chain.failureType;
}

TEST_F(PipeStreamTest, EventServicePostsWorkToItsOwnThreads)
{
   std::promise<uint64_t> ranOn;
   // Posted work runs on an event thread, never the caller's; every call returns the same service.
   Basalt::System::GetEventService()->Post([&] { ranOn.set_value(Basalt::System::CurrentThreadId()); });
   EXPECT_NE(Basalt::System::CurrentThreadId(), ranOn.get_future().get());
   EXPECT_EQ(Basalt::System::GetEventService(), Basalt::System::GetEventService());
}

TEST_F(PipeStreamTest, EventServiceTimersFollowTheProcessClock)
{
   Basalt::System::ScopedManualClock clock;
   std::promise<uint64_t> ranOn;
   std::atomic<int> runs{0};
   Ref<Basalt::System::ScheduledItem> fires;
   Ref<Basalt::System::ScheduledItem> cancelled;
   // Both timers follow the manual clock. The one-unit timer is cancelled before it can fire, so
   // Cancel returns true and it never runs.
   Basalt::System::GetEventService()->Schedule(
      [&] {
         ++runs;
         ranOn.set_value(Basalt::System::CurrentThreadId());
      },
      2'000'000, fires);
   Basalt::System::GetEventService()->Schedule([&] { ++runs; }, 1'000'000, cancelled);
   EXPECT_TRUE(cancelled->Cancel());
   // One unit short of the deadline nothing has run; the final unit reaches exactly 2000000 and
   // fires the timer.
   clock->Advance(1'999'999);
   EXPECT_EQ(0, runs.load());
   clock->Advance(1);
   EXPECT_NE(Basalt::System::CurrentThreadId(), ranOn.get_future().get());
   // A timer that has already run can no longer be cancelled, and runs stays at 1 because the
   // cancelled timer never fired.
   EXPECT_FALSE(fires->Cancel());
   EXPECT_EQ(1, runs.load());
}

TEST_F(PipeStreamTest, OperationsAreLoggedAtTrivia)
{
   auto writer = Basalt::MakeRef<TestSupport::MemoryWriter>();
   Basalt::Service::Logger* logger = Basalt::Service::GetDefaultLogger();
   const int level = logger->GetLevel();
   // Level 7 makes trivia lines visible; the previous level is restored before the checks.
   logger->SetLevel(7);
   logger->AddWriter(writer.Get());
   {
      CmdPipe pipe;
      pipe.Create(false);
      Ref<CmdPipeStreamPosix> stream(new CmdPipeStreamPosix(pipe.DuplicateWriteHandle()));
      EXPECT_EQ(5, stream->Write("hello", 5));
      stream->Close();
   }
   logger->RemoveWriter(writer.Get());
   logger->SetLevel(level);
   EXPECT_TRUE(writer->Contains("CmdPipeStreamPosix: Writing 5 bytes", 7));
   // The completion line is matched exactly, including its trailing space.
   EXPECT_TRUE(writer->Contains("CmdPipeStreamPosix: IO completed: 5 bytes, errorId = 0, 'NO ERROR' ", 7));
}

} // namespace
