#include <common/sessionWriter.h>

#include <basalt/exception.h>
#include <basalt/threadPool.h>
#include <orrery/activation.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Basalt::Ref;

// Keeps every byte written to it, and what happened in which order.
class ByteWriter : public Basalt::Service::Writer, public Basalt::ObjectImpl {
public:
   // The events list is not owned and may be shared by several writers, so Close calls from each
   // land in one list in order; name tells them apart.
   explicit ByteWriter(std::vector<std::string>* events = nullptr, std::string name = std::string())
      : _events(events), _name(std::move(name))
   {}

   using Writer::Write;
   // Appends under the mutex, because writes may arrive from several pool threads while Bytes
   // reads from the test thread.
   void Write(const char* buffer, size_t length) override
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _bytes.append(buffer, length);
   }
   // Only records the close; the bytes stay readable afterwards.
   void Close() override
   {
      if (_events != nullptr) {
         _events->push_back(_name + " closed");
      }
   }

   std::string Bytes() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _bytes;
   }

private:
   std::vector<std::string>* const _events;
   const std::string _name;
   mutable std::mutex _mutex;
   std::string _bytes;
};

// Runs call on one of the pool's threads, under an activation of session key (none when key
// is empty), and waits for it.
void OnPoolThread(const std::string& key, const std::function<void()>& call)
{
   // The promise makes the caller block until the queued work has finished. This keeps key and
   // call, captured by reference, alive, and lets the test read the bytes only after the write.
   std::promise<void> done;
   Basalt::System::GetThreadPool()->QueueWork([&] {
      // With an empty key the activation is still made, but with a null session.
      Ref<Orrery::Session> session(key.empty() ? nullptr : new Orrery::Session(key, "user"));
      Orrery::SetCurrentActivation(Ref<Orrery::Activation>(new Orrery::Activation(session.Get())).Get());
      call();
      // Clears the activation so the pool thread does not carry this session into later queued
      // work.
      Orrery::SetCurrentActivation(nullptr);
      done.set_value();
   });
   done.get_future().wait();
}

class SessionWriterTest : public ::testing::Test {
protected:
   void Write(const std::string& text) { _writer->Write(text.data(), text.size()); }

   Ref<ByteWriter> _common{new ByteWriter};
   Ref<ByteWriter> _console{new ByteWriter};
   Ref<Dr::SessionWriter> _writer{new Dr::SessionWriter(_common.Get(), _console.Get())};
};

TEST_F(SessionWriterTest, LinesEndInCrLfAndLinesAfterTheFirstOffThePoolAreMarkedUnknown)
{
   struct Case {
      std::string written;
      std::string expected;
   };
   const Case cases[] = {
      {"x\n", "x\r\n"},
      {"a\nb\n", "a\r\n[??] b\r\n"},
      {"a\r\nb\r\n", "a\r\n[??] b\r\n"},
      {"a\rb\r", "ab"},
      {"no line end", "no line end"},
      {"a\n\nb", "a\r\n[??] \r\n[??] b"},
      {"\n", "\r\n"},
      {"", ""},
   };
   for (const Case& c : cases) {
      Ref<ByteWriter> common(new ByteWriter);
      // A null console is accepted; only the common writer is required.
      Ref<Dr::SessionWriter> writer(new Dr::SessionWriter(common.Get(), nullptr));
      writer->Write(c.written.data(), c.written.size());
      EXPECT_EQ(c.expected, common->Bytes()) << "written: " << ::testing::PrintToString(c.written);
   }
}

TEST_F(SessionWriterTest, PoolThreadsTagBySessionNumberInOrderOfFirstTaggedLine)
{
   // The third session writes first, but its only line is the first of its write and so is
   // untagged. It gets its number only with its first tagged line "d", after the first and second
   // sessions have taken #1 and #2.
   OnPoolThread("third-session", [&] { Write("untagged\n"); });
   OnPoolThread("first-session", [&] { Write("one\ntwo\n"); });
   OnPoolThread("second-session", [&] { Write("a\nb\n"); });
   OnPoolThread("third-session", [&] { Write("c\nd\n"); });
   OnPoolThread("first-session", [&] { Write("e\nf"); });
   EXPECT_EQ("untagged\r\n"
             "one\r\n[#1] two\r\n"
             "a\r\n[#2] b\r\n"
             "c\r\n[#3] d\r\n"
             "e\r\n[#1] f",
             _common->Bytes());
   // None of these writes comes near the console limit, so the console sees exactly the same
   // bytes.
   EXPECT_EQ(_common->Bytes(), _console->Bytes());
}

TEST_F(SessionWriterTest, PoolThreadsWithoutASessionGetNoTag)
{
   // Both a pool thread whose activation has no session and a pool thread with no activation at
   // all write later lines without any tag.
   OnPoolThread("", [&] { Write("a\nb\n"); });
   std::promise<void> done;
   Basalt::System::GetThreadPool()->QueueWork([&] {
      Write("c\nd\n");
      done.set_value();
   });
   done.get_future().wait();
   EXPECT_EQ("a\r\nb\r\nc\r\nd\r\n", _common->Bytes());
}

TEST_F(SessionWriterTest, ConsoleGetsAtMost2048BytesOfOneWriteAndANoteOfTheCut)
{
   const std::string notice = "... (WARNING: the message was too long and was truncated to 2048 bytes)";
   struct Case {
      std::string name;
      std::string written;
      std::string console;
   };
   const Case cases[] = {
      {"one line of 3000 bytes", std::string(2999, 'x') + "\n", std::string(2048, 'x') + notice + "\r\n"},
      {"without a line end", std::string(3000, 'x'), std::string(2048, 'x') + notice},
      {"cut between CR and LF", std::string(2047, 'x') + "\n", std::string(2047, 'x') + "\r\n" + notice + "\r\n"},
      {"line ending exactly at the limit", std::string(2046, 'x') + "\n", std::string(2046, 'x') + "\r\n" + notice + "\r\n"},
      {"one byte below the limit", std::string(2045, 'x') + "\n", std::string(2045, 'x') + "\r\n"},
      {"lines after the cut", std::string(2100, 'x') + "\nsecond\nthird\n", std::string(2048, 'x') + notice + "\r\n"},
      {"second line crosses the limit", "a\n" + std::string(3000, 'y'),
       "a\r\n[??] " + std::string(2048 - 8, 'y') + notice},
   };
   for (const Case& c : cases) {
      Ref<ByteWriter> common(new ByteWriter);
      Ref<ByteWriter> console(new ByteWriter);
      Ref<Dr::SessionWriter> writer(new Dr::SessionWriter(common.Get(), console.Get()));
      writer->Write(c.written.data(), c.written.size());
      EXPECT_EQ(c.console, console->Bytes()) << c.name;
      Ref<ByteWriter> alone(new ByteWriter);
      // A writer with no console gives the full converted output, which the common writer must
      // match whatever the console dropped.
      Ref<Dr::SessionWriter>(new Dr::SessionWriter(alone.Get(), nullptr))->Write(c.written.data(), c.written.size());
      EXPECT_EQ(alone->Bytes(), common->Bytes()) << c.name << ": the file gets everything";
   }
}

// Close must close the common writer before the console, and once closed, writes reach neither
// writer.
TEST_F(SessionWriterTest, CloseClosesCommonThenConsoleAndLaterWritesAreDropped)
{
   std::vector<std::string> events;
   Ref<ByteWriter> common(new ByteWriter(&events, "common"));
   Ref<ByteWriter> console(new ByteWriter(&events, "console"));
   Ref<Dr::SessionWriter> writer(new Dr::SessionWriter(common.Get(), console.Get()));
   writer->Write("kept\n", 5);
   writer->Close();
   writer->Write("dropped\n", 8);
   EXPECT_THAT(events, ::testing::ElementsAre("common closed", "console closed"));
   EXPECT_EQ("kept\r\n", common->Bytes());
   EXPECT_EQ("kept\r\n", console->Bytes());
}

// The constructor itself throws for a null common writer, so FAIL is reached only if construction
// succeeds.
TEST_F(SessionWriterTest, MissingCommonWriterIsRefused)
{
   try {
      Ref<Dr::SessionWriter> writer(new Dr::SessionWriter(nullptr, _console.Get()));
      FAIL() << "no exception";
   } catch (const Basalt::NotInitializedException& e) {
      EXPECT_STREQ("Not initialized", e.what());
   }
}

// Eight sessions each make 200 two-line writes on pool threads. The check shows that every write's
// two lines stay adjacent, no write is lost, each session keeps one tag, and the tags are exactly
// "[#1] " to "[#8] ".
TEST_F(SessionWriterTest, ConcurrentSessionsGetOneNumberEachAndWritesStayWhole)
{
   constexpr int Sessions = 8;
   constexpr int WritesPerSession = 200;
   std::vector<std::promise<void>> done(Sessions);
   for (int s = 0; s < Sessions; ++s) {
      Basalt::System::GetThreadPool()->QueueWork([this, s, &done] {
         const std::string key = "session-" + std::to_string(s);
         Ref<Orrery::Session> session(new Orrery::Session(key, "user"));
         Orrery::SetCurrentActivation(Ref<Orrery::Activation>(new Orrery::Activation(session.Get())).Get());
         for (int i = 0; i < WritesPerSession; ++i) {
            Write("from " + key + "\n" + key + "\n");
         }
         Orrery::SetCurrentActivation(nullptr);
         done[s].set_value();
      });
   }
   for (auto& d : done) {
      d.get_future().wait();
   }

   // Every write is "from K" then "[#N] K" on the next line, and K keeps its N.
   std::istringstream lines(_common->Bytes());
   std::map<std::string, std::string> tagOf;
   std::string first;
   std::string second;
   int writes = 0;
   // getline splits on LF only, so each line keeps its trailing CR.
   while (std::getline(lines, first) && std::getline(lines, second)) {
      ASSERT_EQ(0u, first.rfind("from ", 0)) << first;
      // Drops the five characters of "from " and the trailing CR; "from session-3\r" gives
      // "session-3".
      const std::string key = first.substr(5, first.size() - 6);
      const size_t blank = second.find("] ");
      ASSERT_NE(std::string::npos, blank) << second;
      EXPECT_EQ(key + "\r", second.substr(blank + 2));
      const std::string tag = second.substr(0, blank + 2);
      // emplace leaves an existing entry as it was, so a second sighting of a key compares against
      // the tag it first had.
      EXPECT_EQ(tag, tagOf.emplace(key, tag).first->second) << key;
      ++writes;
   }
   EXPECT_EQ(Sessions * WritesPerSession, writes);
   std::set<std::string> tags;
   for (const auto& [key, tag] : tagOf) {
      tags.insert(tag);
   }
   std::set<std::string> expected;
   for (int n = 1; n <= Sessions; ++n) {
      expected.insert("[#" + std::to_string(n) + "] ");
   }
   EXPECT_EQ(expected, tags);
}

} // namespace
