/*
 * Exercises the logger tree. A Logger has a level, a list of writers and an optional parent.
 * LogInternal formats its message only when the level is enabled, and the resulting LogRecord
 * reaches the logger's own writers and then the writers of each ancestor. Children are made by
 * name through CreateChild. They follow the parent's level until given their own, and the same
 * child is handed out again while anyone still holds it. The default root logger, CreateLogger and
 * the log manager provide named children of that root. MemoryWriter captures records so tests can
 * compare messages, record fields and reference counts.
 */
#include <basalt/application.h>
#include <basalt/lock.h>
#include <basalt/logger.h>
#include <support/logCapture.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Basalt::Ref;
using Basalt::Service::CreateLogger;
using Basalt::Service::GetDefaultLogger;
using Basalt::Service::LogInternal;
using Basalt::Service::Logger;
using Basalt::Service::LogRecord;
using Basalt::Service::Writer;

namespace LoggerTestTypes {
// Counts how often a log line formats it.
struct Counted {
   // Points at a counter owned by the test, which must outlive this object; FormatArgument bumps
   // it each time the value is turned into text.
   int* formatted;
};
// Sits in the same namespace as Counted so the formatter finds it by argument lookup; the count
// shows whether a log call formatted its arguments at all.
inline std::string FormatArgument(const Counted& c)
{
   ++*c.formatted;
   return "counted";
}
} // namespace LoggerTestTypes

using LoggerTestTypes::Counted;

namespace {

using TestSupport::MemoryWriter;

TEST(LoggerTest, WritesLinesAtOrBelowItsLevel)
{
   // Level 3 enables every line whose level is 3 or lower; higher numbers are the more detailed
   // levels.
   Ref<Logger> logger(new Logger("levels", nullptr, 3));
   Ref<MemoryWriter> writer(new MemoryWriter);
   logger->AddWriter(writer.Get());

   struct Case {
      int level;
      bool written;
   };
   // With the logger at 3, levels 0, 2 and 3 pass and 4 and 7 are dropped, so only three messages
   // reach the writer.
   for (const Case& c : {Case{0, true}, Case{2, true}, Case{3, true}, Case{4, false}, Case{7, false}}) {
      EXPECT_EQ(logger->IsEnabled(c.level), c.written) << "level " << c.level;
      // "%1" is replaced by the level, so level 2 yields the message "line at 2".
      LogInternal(logger.Get(), c.level, "line at %1", c.level);
   }
   EXPECT_EQ(writer->Messages(), (std::vector<std::string>{"line at 0", "line at 2", "line at 3"}));
}

TEST(LoggerTest, RecordCarriesLevelNameTimeAndThread)
{
   Ref<Logger> logger(new Logger("recorder", nullptr, 7));
   Ref<MemoryWriter> writer(new MemoryWriter);
   logger->AddWriter(writer.Get());
   // Readings taken just before and after the write bracket the time the record must carry.
   const auto before = Basalt::System::GetUtcDateTime();
   logger->Write(4, "hello");
   const auto after = Basalt::System::GetUtcDateTime();

   const auto records = writer->Lines();
   ASSERT_EQ(records.size(), 1u);
   EXPECT_EQ(records[0].level, 4);
   EXPECT_EQ(records[0].logger, "recorder");
   EXPECT_EQ(records[0].message, "hello");
   EXPECT_GE(records[0].time, before);
   EXPECT_LE(records[0].time, after);
   EXPECT_EQ(records[0].threadId, Basalt::System::CurrentThreadId());
   // The full line is the time, the thread id in brackets, the level name (4 gives "warning"), the
   // quoted logger name and the message.
   EXPECT_EQ(records[0].line, records[0].time.ToString() + " [" + std::to_string(records[0].threadId) +
                                 "] warning 'recorder' hello");
}

TEST(LoggerTest, FormatLogLineNamesEachLevel)
{
   const std::string name = "n";
   const std::string message = "m";
   const Basalt::System::DateTime time(0);
   // Indexed by level, 0 through 7. Time 0 prints as the Unix epoch with six fractional digits.
   const char* const names[] = {"panic", "fatal", "severe", "error", "warning", "info", "verbose", "trivia"};
   for (int level = 0; level < 8; ++level) {
      const LogRecord record{level, name, message, time, 9};
      EXPECT_EQ(Basalt::Service::FormatLogLine(record),
                std::string("1970-01-01T00:00:00.000000Z [9] ") + names[level] + " 'n' m");
   }
   // A level past the last named one, here 8, prints as "all".
   const LogRecord beyond{8, name, message, time, 9};
   EXPECT_EQ(Basalt::Service::FormatLogLine(beyond), "1970-01-01T00:00:00.000000Z [9] all 'n' m");
}

TEST(LoggerTest, ChildFollowsItsParentsLevelUntilItHasItsOwn)
{
   Ref<Logger> parent(new Logger("parent", nullptr, 2));
   Ref<Logger> child;
   parent->CreateChild("child", child);
   ASSERT_TRUE(child);
   EXPECT_EQ(child->GetParent(), parent.Get());
   EXPECT_EQ(child->GetName(), "child");

   // The child has no level of its own, so it reports the parent's current level, and it keeps
   // doing so after the parent changes (2, then 5).
   EXPECT_EQ(child->GetLevel(), 2);
   parent->SetLevel(5);
   EXPECT_EQ(child->GetLevel(), 5);
   EXPECT_TRUE(child->IsEnabled(5));

   // Once the child has its own level, later changes to the parent no longer reach it: it stays at
   // 1 while the parent moves to 7.
   child->SetLevel(1);
   EXPECT_EQ(child->GetLevel(), 1);
   EXPECT_EQ(parent->GetLevel(), 5);
   parent->SetLevel(7);
   EXPECT_EQ(child->GetLevel(), 1);

   // InheritLevel makes the child follow again, so it reports the 7 the parent holds now.
   child->SetLevel(Logger::InheritLevel);
   EXPECT_EQ(child->GetLevel(), 7);

   Ref<Logger> grandchild;
   child->CreateChild("grandchild", grandchild);
   // The grandchild follows the child, which follows the parent; setting the parent to 3 reaches
   // both.
   EXPECT_EQ(grandchild->GetLevel(), 7);
   parent->SetLevel(3);
   EXPECT_EQ(grandchild->GetLevel(), 3);
}

TEST(LoggerTest, ChildrenOfOneNameAreSharedWhileAnyHolderKeepsThem)
{
   Ref<Logger> parent(new Logger("sharing", nullptr, 2));
   Ref<Logger> first;
   Ref<Logger> second;
   parent->CreateChild("part", first);
   parent->CreateChild("part", second);
   ASSERT_TRUE(first);
   // A second request for the same name returns the same object, so a level set through one Ref is
   // seen through the other.
   EXPECT_EQ(first.Get(), second.Get());
   first->SetLevel(6);
   EXPECT_EQ(second->GetLevel(), 6);

   Ref<Logger> other;
   parent->CreateChild("other", other);
   EXPECT_NE(other.Get(), first.Get());

   first.Reset();
   Ref<Logger> third;
   // Dropping one holder does not drop the child, because second still refers to it.
   parent->CreateChild("part", third);
   EXPECT_EQ(third.Get(), second.Get()) << "still held by second";

   second.Reset();
   third.Reset();
   // Every holder is gone now, so the child that had level 6 no longer exists and a fresh one is
   // built that inherits the parent's 2.
   parent->CreateChild("part", third);
   ASSERT_TRUE(third);
   EXPECT_EQ(third->GetLevel(), 2) << "a new child once the old one is gone";
}

TEST(LoggerTest, ChildrenMadeAndDroppedConcurrentlyStayUsable)
{
   Ref<Logger> parent(new Logger("churn", nullptr, 7));
   Ref<MemoryWriter> writer(new MemoryWriter);
   parent->AddWriter(writer.Get());
   constexpr int Threads = 4;
   constexpr int Rounds = 500;
   std::vector<std::thread> threads;
   for (int t = 0; t < Threads; ++t) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < Rounds; ++i) {
            Ref<Logger> child;
            // Threads keep asking for and releasing the same two names, so one thread may get a
            // child just as another drops it.
            parent->CreateChild(i % 2 == 0 ? "even" : "odd", child);
            if (child->GetName() != (i % 2 == 0 ? "even" : "odd") || child->GetParent() != parent.Get()) {
               ADD_FAILURE() << "wrong child in thread " << t;
               return;
            }
            if (i % 100 == 0) {
               // Logged when i is 0, 100, 200, 300 or 400: five lines per thread.
               LogInternal(child.Get(), 1, "%1", i);
            }
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   // 4 threads × 500 rounds / 100 = 20 lines.
   EXPECT_EQ(writer->Lines().size(), static_cast<size_t>(Threads * Rounds / 100));
   // Each child holds a reference to its parent, as the test below shows, so a count of 1 means
   // every child made here was released.
   EXPECT_EQ(parent->GetRefCount(), 1) << "no child is left holding the parent";
}

TEST(LoggerTest, LinesReachTheLoggersWritersAndThenItsAncestors)
{
   Ref<Logger> root(new Logger("top", nullptr, 7));
   Ref<Logger> middle;
   root->CreateChild("middle", middle);
   Ref<Logger> leaf;
   middle->CreateChild("leaf", leaf);

   Ref<MemoryWriter> atRoot(new MemoryWriter);
   Ref<MemoryWriter> atMiddle(new MemoryWriter);
   Ref<MemoryWriter> atLeaf(new MemoryWriter);
   root->AddWriter(atRoot.Get());
   middle->AddWriter(atMiddle.Get());
   leaf->AddWriter(atLeaf.Get());

   LogInternal(leaf.Get(), 4, "from %1", "leaf");
   LogInternal(middle.Get(), 4, "from %1", "middle");
   LogInternal(root.Get(), 4, "from %1", "top");

   EXPECT_EQ(atLeaf->Messages(), (std::vector<std::string>{"from leaf"}));
   // A line goes to the writers of the logger it was written to and to those of every ancestor, so
   // the middle writer sees leaf and middle lines but never root lines.
   EXPECT_EQ(atMiddle->Messages(), (std::vector<std::string>{"from leaf", "from middle"}));
   EXPECT_EQ(atRoot->Messages(), (std::vector<std::string>{"from leaf", "from middle", "from top"}));
   // The record keeps the name of the logger the line was written to.
   EXPECT_EQ(atRoot->Lines()[0].logger, "leaf");
}

TEST(LoggerTest, ChildLevelDecidesEvenWhenTheParentIsQuieter)
{
   Ref<Logger> parent(new Logger("quiet", nullptr, 1));
   Ref<Logger> child;
   parent->CreateChild("chatty", child);
   child->SetLevel(6);
   Ref<MemoryWriter> atParent(new MemoryWriter);
   parent->AddWriter(atParent.Get());

   // The child's level of 6 decides whether its line is written; the parent's level of 1 does not
   // filter the line on its way to the parent's writers.
   LogInternal(child.Get(), 6, "detail");
   // The parent's own level-6 line is over its level 1 and is dropped.
   LogInternal(parent.Get(), 6, "dropped");
   EXPECT_EQ(atParent->Messages(), (std::vector<std::string>{"detail"}));
}

TEST(LoggerTest, RemovedWriterGetsNothingMore)
{
   Ref<Logger> logger(new Logger("removal", nullptr, 7));
   Ref<MemoryWriter> first(new MemoryWriter);
   Ref<MemoryWriter> second(new MemoryWriter);
   logger->AddWriter(first.Get());
   logger->AddWriter(second.Get());
   logger->Write(1, "both");
   logger->RemoveWriter(first.Get());
   logger->Write(1, "second only");
   logger->RemoveWriter(first.Get()); // not there any more: no effect
   EXPECT_EQ(first->Messages(), (std::vector<std::string>{"both"}));
   EXPECT_EQ(second->Messages(), (std::vector<std::string>{"both", "second only"}));
}

TEST(LoggerTest, LoggerKeepsItsWritersAndChildKeepsItsParentAlive)
{
   Ref<MemoryWriter> writer(new MemoryWriter);
   Ref<Logger> child;
   {
      Ref<Logger> parent(new Logger("owner", nullptr, 7));
      parent->AddWriter(writer.Get());
      // Two references: the test's Ref and the logger's hold on its writer.
      EXPECT_EQ(writer->GetRefCount(), 2);
      parent->CreateChild("kept", child);
      // The child's reference to its parent raises the count from 1 to 2.
      EXPECT_EQ(parent->GetRefCount(), 2);
   }
   // Only the child holds the parent now, yet the line still reaches the parent's writer.
   LogInternal(child.Get(), 0, "parent still there");
   EXPECT_EQ(writer->Messages(), (std::vector<std::string>{"parent still there"}));
   child.Reset();
   // Releasing the child frees the parent, which releases its writer, leaving only the test's
   // reference.
   EXPECT_EQ(writer->GetRefCount(), 1);
}

TEST(LoggerTest, LogInternalFormatsOnlyForEnabledLevels)
{
   Ref<Logger> logger(new Logger("lazy", nullptr, 2));
   Ref<MemoryWriter> writer(new MemoryWriter);
   logger->AddWriter(writer.Get());
   int formatted = 0;
   const Counted counted{&formatted};

   // Level 5 is above the logger's 2, so the argument is never formatted.
   LogInternal(logger.Get(), 5, "%1", counted);
   EXPECT_EQ(formatted, 0);
   LogInternal(logger.Get(), 2, "%1", counted);
   EXPECT_EQ(formatted, 1);
   // A null logger writes nothing and formats nothing.
   LogInternal(nullptr, 0, "%1", counted);
   EXPECT_EQ(formatted, 1);
   EXPECT_EQ(writer->Messages(), (std::vector<std::string>{"counted"}));
}

TEST(LoggerTest, ConcurrentWritersSeeEveryLine)
{
   Ref<Logger> logger(new Logger("busy", nullptr, 7));
   Ref<MemoryWriter> writer(new MemoryWriter);
   logger->AddWriter(writer.Get());
   constexpr int Threads = 4;
   constexpr int Lines = 500;
   std::vector<std::thread> threads;
   for (int t = 0; t < Threads; ++t) {
      threads.emplace_back([&, t] {
         Ref<Logger> child;
         logger->CreateChild("worker" + std::to_string(t), child);
         for (int i = 0; i < Lines; ++i) {
            LogInternal(child.Get(), 4, "%1:%2", t, i);
         }
      });
   }
   for (auto& t : threads) {
      t.join();
   }
   // Each of the 4 threads writes 500 lines through its own child; all 2000 must reach the
   // parent's writer.
   EXPECT_EQ(writer->Lines().size(), static_cast<size_t>(Threads * Lines));
}

TEST(DefaultLoggerTest, RootIsNamedRootAtLevelFourAndNamedLoggersAreItsChildren)
{
   // The default root is shared by every test in the process and is returned again on each call.
   Logger* root = GetDefaultLogger();
   ASSERT_NE(root, nullptr);
   EXPECT_EQ(root, GetDefaultLogger());
   EXPECT_EQ(root->GetName(), "root");
   EXPECT_EQ(root->GetParent(), nullptr);
   // 4 is the "warning" level in FormatLogLine's naming.
   EXPECT_EQ(root->GetLevel(), 4);
   EXPECT_EQ(root->ToString(), "root");

   Ref<Logger> first;
   Ref<Logger> second;
   CreateLogger("loggerTests.named", first);
   CreateLogger("loggerTests.named", second);
   ASSERT_TRUE(first);
   EXPECT_EQ(first.Get(), second.Get());
   EXPECT_EQ(first->GetParent(), root);
   EXPECT_EQ(first->GetName(), "loggerTests.named");

   Ref<Logger> other;
   CreateLogger("loggerTests.other", other);
   EXPECT_NE(other.Get(), first.Get());

   // The log manager hands out the same root and the same named loggers as the free functions.
   auto* manager = Basalt::Service::GetApp()->GetLogManager();
   EXPECT_EQ(manager->GetRootLogger(), root);
   Ref<Logger> viaManager;
   manager->GetLogger("loggerTests.named", viaManager);
   EXPECT_EQ(viaManager.Get(), first.Get());
}

TEST(DefaultLoggerTest, NamedLoggersWriteToTheRootsWriters)
{
   Ref<MemoryWriter> writer(new MemoryWriter);
   Logger* root = GetDefaultLogger();
   root->AddWriter(writer.Get());
   Ref<Logger> named;
   CreateLogger("loggerTests.toRoot", named);
   LogInternal(named.Get(), 3, "via %1", "root");
   // Level 5 is above the root's level of 4 and the named child has none of its own, so this line
   // is dropped.
   LogInternal(named.Get(), 5, "below the root's level");
   // The root is shared process-wide, so the writer is removed before checking to keep later lines
   // out of it.
   root->RemoveWriter(writer.Get());
   const auto records = writer->Lines();
   ASSERT_EQ(records.size(), 1u);
   EXPECT_EQ(records[0].message, "via root");
   EXPECT_EQ(records[0].logger, "loggerTests.toRoot");
}

} // namespace
