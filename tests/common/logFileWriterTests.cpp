/*
 * Exercises the rotating file writer made by the system factory, plus the log-line format and the
 * console writer. The writer keeps app.log as its current file and keeps older contents in
 * numbered files. app-1.log is the newest of them, and past maxFileNum files the oldest are
 * dropped. The tests check what each file holds, how the directory and file are created, what
 * happens when the directory vanishes, when buffered bytes reach disk, and how lines are ordered
 * under concurrent writes. Each test works in its own TempDir.
 */
#include <support/readFile.h>
#include <support/tempDir.h>

#include <basalt/clock.h>
#include <basalt/exception.h>
#include <basalt/logger.h>
#include <basalt/systemFactory.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using Basalt::Service::Writer;
using TestSupport::ReadFile;
using TestSupport::TempDir;

// File names in directory, sorted.
std::vector<std::string> FilesIn(const std::string& directory)
{
   std::vector<std::string> names;
   for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
   }
   // Sorting makes the list comparable with ElementsAre whatever order the directory yields.
   std::sort(names.begin(), names.end());
   return names;
}

// Every writer uses the base name app. append decides whether an existing app.log is continued or
// moved aside when the writer opens, as the append test shows.
Ref<Writer> RotatingWriter(const std::string& directory, int64_t maxFileSize, int maxFileNum, bool append = true)
{
   Ref<Writer> writer;
   Basalt::System::GetSystemFactory()->CreateRotatingFileWriter(directory, "app", maxFileSize, maxFileNum, append,
                                                                writer);
   return writer;
}

void WriteText(Writer* writer, const std::string& text)
{
   writer->Write(text.data(), text.size());
}

// A line of exactly length bytes, line feed included, that starts with label.
std::string Line(const std::string& label, size_t length)
{
   // Dots pad between the label and the line feed: Line("L0", 40) is L0, 37 dots and a line feed.
   // length must exceed label.size(), or the size_t subtraction wraps.
   return label + std::string(length - label.size() - 1, '.') + "\n";
}

TEST(RotatingFileWriterTest, KeepsTheNewestFilesUnderNumberedNames)
{
   TempDir dir;
   Ref<Writer> writer = RotatingWriter(dir.Path(), 100, 3);
   std::vector<std::string> lines;
   for (int i = 0; i < 7; ++i) {
      lines.push_back(Line("L" + std::to_string(i), 40));
      WriteText(writer.Get(), lines.back());
   }
   // Close comes before any read because writes stay buffered until close or the flush delay, as
   // the flush test shows.
   writer->Close();
   // Two 40-byte lines fit in 100 bytes; a third would cross the limit and opens the next file.
   EXPECT_THAT(FilesIn(dir.Path()), ::testing::ElementsAre("app-1.log", "app-2.log", "app.log"));
   // Traced: the writes fill {L0,L1}, {L2,L3}, {L4,L5} and {L6}. With three files kept the first
   // is dropped, and the newer of the two older ones is app-1.
   EXPECT_EQ(lines[2] + lines[3], ReadFile(dir.File("app-2.log")));
   EXPECT_EQ(lines[4] + lines[5], ReadFile(dir.File("app-1.log")));
   EXPECT_EQ(lines[6], ReadFile(dir.File("app.log")));
}

TEST(RotatingFileWriterTest, WriteLargerThanAFileGetsAFileOfItsOwn)
{
   TempDir dir;
   Ref<Writer> writer = RotatingWriter(dir.Path(), 100, 5);
   const std::string small = Line("small", 30);
   const std::string large = Line("large", 250);
   WriteText(writer.Get(), small);
   // The 250-byte line fits no file. It closes the file holding the first small line and fills one
   // of its own, and the next small line rotates again, leaving three files.
   WriteText(writer.Get(), large);
   WriteText(writer.Get(), small);
   writer->Close();
   EXPECT_EQ(small, ReadFile(dir.File("app-2.log")));
   EXPECT_EQ(large, ReadFile(dir.File("app-1.log")));
   EXPECT_EQ(small, ReadFile(dir.File("app.log")));
}

TEST(RotatingFileWriterTest, SingleFileStartsAgainFromEmpty)
{
   TempDir dir;
   Ref<Writer> writer = RotatingWriter(dir.Path(), 100, 1);
   // With one file allowed, every rotation discards the current contents: L0 L1, then L2 L3, then
   // L4 alone remains.
   for (int i = 0; i < 5; ++i) {
      WriteText(writer.Get(), Line("L" + std::to_string(i), 40));
   }
   writer->Close();
   EXPECT_THAT(FilesIn(dir.Path()), ::testing::ElementsAre("app.log"));
   EXPECT_EQ(Line("L4", 40), ReadFile(dir.File("app.log")));
}

TEST(RotatingFileWriterTest, AppendContinuesTheFileElseMovesItAside)
{
   struct Case {
      bool append;
      std::string current;
      std::string previous;
   };
   // With append the second writer adds to app.log. Without it the earlier app.log becomes
   // app-1.log, and app.log starts empty.
   for (const Case& c : {Case{true, "earlier\nlater\n", ""}, Case{false, "later\n", "earlier\n"}}) {
      TempDir dir;
      Ref<Writer> first = RotatingWriter(dir.Path(), 1000, 3);
      WriteText(first.Get(), "earlier\n");
      first->Close();
      Ref<Writer> second = RotatingWriter(dir.Path(), 1000, 3, c.append);
      WriteText(second.Get(), "later\n");
      second->Close();
      EXPECT_EQ(c.current, ReadFile(dir.File("app.log"))) << "append " << c.append;
      EXPECT_EQ(c.previous, ReadFile(dir.File("app-1.log"))) << "append " << c.append;
   }
}

TEST(RotatingFileWriterTest, MakesTheDirectoryAndAPrivateCloseOnExecFile)
{
   TempDir dir;
   const std::string nested = dir.File("a/b/c");
   // The directory three levels deep does not exist yet; the writer must create it, and app.log
   // must exist before anything is written.
   Ref<Writer> writer = RotatingWriter(nested, 1000, 2);

   struct stat info;
   ASSERT_EQ(0, ::stat((nested + "/app.log").c_str(), &info));
   // The mask selects mode bits that must all be clear for the file to count as private; on
   // failure the permission bits print in octal.
   EXPECT_EQ(0u, info.st_mode & 0137) << std::oct << (info.st_mode & 0777);
   bool found = false;
   // Each entry of /proc/self/fd links to what one descriptor of this process opened. The
   // descriptor whose target is the log file must have FD_CLOEXEC set.
   for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // The error_code overload returns an empty path instead of throwing for an entry that cannot
      // be read, such as a descriptor closed meanwhile.
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error).string() == nested + "/app.log") {
         found = true;
         EXPECT_NE(0, ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC);
      }
   }
   EXPECT_TRUE(found);
   writer->Close();
}

TEST(RotatingFileWriterTest, UnusableDirectoryIsReported)
{
   TempDir dir;
   // A regular file stands where a parent directory would have to be made, so creating the writer
   // throws.
   std::ofstream(dir.File("plain")) << "a file, not a directory";
   EXPECT_THROW(RotatingWriter(dir.File("plain/logs"), 1000, 2), Basalt::SystemException);
}

TEST(RotatingFileWriterTest, LinkPlantedAtTheLogsNameIsNeverFollowed)
{
   TempDir dir;
   std::filesystem::create_directory(dir.File("logs"));
   std::ofstream(dir.File("victim")) << "untouched\n";
   // app.log is a symlink to a file outside the directory. Creating the writer must throw, and
   // victim's unchanged content shows nothing was written or truncated through the link.
   std::filesystem::create_symlink(dir.File("victim"), dir.File("logs/app.log"));
   EXPECT_THROW(RotatingWriter(dir.File("logs"), 1000, 2), Basalt::SystemException);
   EXPECT_EQ("untouched\n", ReadFile(dir.File("victim")));
}

// A file that cannot be opened again after a rotation costs the lines written meanwhile, says so
// once, and is tried again at every write until it opens.
TEST(RotatingFileWriterTest, FailedReopenIsToldOnceAndTriedAgainAtTheNextWrite)
{
   TempDir dir;
   const std::string logs = dir.File("logs");
   Ref<Writer> writer = RotatingWriter(logs, 100, 3);
   // kept-1 fills 60 of the 100 bytes, so lost-1 would reach 120 and forces a rotation. The reopen
   // fails because logs is then a plain file, so lost-1 and lost-2 are lost.
   WriteText(writer.Get(), Line("kept-1", 60));
   // The directory goes away under the writer; a file stands at its path.
   std::filesystem::rename(logs, dir.File("moved"));
   std::ofstream(logs) << "not a directory";
   ::testing::internal::CaptureStderr();
   WriteText(writer.Get(), Line("lost-1", 60)); // rotates: the next file cannot be opened
   WriteText(writer.Get(), Line("lost-2", 60));
   // Putting the directory back lets the retry at the next write open app.log again.
   std::filesystem::remove(logs);
   std::filesystem::rename(dir.File("moved"), logs);
   WriteText(writer.Get(), Line("kept-2", 60));
   const std::string told = ::testing::internal::GetCapturedStderr();
   writer->Close();

   EXPECT_EQ(2, std::count(told.begin(), told.end(), '\n')) << told; // the trouble once, then its end
   EXPECT_THAT(told, ::testing::HasSubstr("Cannot open log file " + logs + "/app.log"));
   EXPECT_THAT(told, ::testing::HasSubstr("Log file " + logs + "/app.log is open again"));
   // Lines are searched across every remaining file, because this test does not check which file
   // holds kept-2 after the failed rotation.
   std::string everything;
   for (const std::string& name : FilesIn(logs)) {
      everything += ReadFile(logs + "/" + name);
   }
   EXPECT_THAT(everything, ::testing::HasSubstr("kept-1"));
   EXPECT_THAT(everything, ::testing::HasSubstr("kept-2"));
   EXPECT_THAT(everything, ::testing::Not(::testing::HasSubstr("lost-")));
}

TEST(RotatingFileWriterTest, BytesReachTheFileAtCloseOrAfterTheFlushDelay)
{
   // A manual clock holds time still, so only the explicit Advance can let the flush delay pass.
   Basalt::System::ScopedManualClock clock;
   TempDir dir;
   Ref<Writer> writer = RotatingWriter(dir.Path(), 1 << 20, 2);
   WriteText(writer.Get(), "waiting\n");
   // Right after the write nothing is on disk yet; the bytes wait in the writer.
   EXPECT_EQ("", ReadFile(dir.File("app.log")));
   // Moves the manual clock past the flush delay, which lets the timed flush run.
   clock->Advance(100'000);
   // The flush runs on the pool; the real-time limit only keeps a broken test from hanging.
   const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (ReadFile(dir.File("app.log")).empty() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
   }
   EXPECT_EQ("waiting\n", ReadFile(dir.File("app.log")));

   WriteText(writer.Get(), "closing\n");
   writer->Close();
   // A write after Close is dropped rather than reopening the file, so the file holds only the two
   // earlier lines.
   WriteText(writer.Get(), "dropped\n");
   EXPECT_EQ("waiting\nclosing\n", ReadFile(dir.File("app.log")));
}

TEST(RotatingFileWriterTest, ReleasingTheWriterFlushesIt)
{
   Basalt::System::ScopedManualClock clock; // no timed flush can help
   TempDir dir;
   // The temporary Ref is released at the end of this statement, with no Close and no timed flush.
   // The line can only reach the file through that release.
   RotatingWriter(dir.Path(), 1 << 20, 2)->Write("last words\n", 11);
   EXPECT_EQ("last words\n", ReadFile(dir.File("app.log")));
}

// Lines of every length from 20 to 300 bytes (some longer than a file) from many threads.
class ConcurrentRotationTest : public ::testing::Test {
protected:
   // MaxFileSize is the per-file limit shared by the writer and by ReadAll's check; LineOf makes
   // some lines longer than it.
   static constexpr int Threads = 8;
   static constexpr int LinesPerThread = 1500;
   static constexpr int64_t MaxFileSize = 16384;

   static std::string LineOf(int thread, int n)
   {
      const size_t length = n % 499 == 0 ? MaxFileSize + 100 : 20 + static_cast<size_t>((n * 31 + thread) % 281);
      return Line("t" + std::to_string(thread) + " n" + std::to_string(n) + " ", length);
   }

   // All threads share one writer. Close comes only after every thread has joined, so no write
   // races the close.
   void WriteFromThreads(Writer* writer)
   {
      std::vector<std::thread> threads;
      for (int t = 0; t < Threads; ++t) {
         threads.emplace_back([writer, t] {
            for (int n = 0; n < LinesPerThread; ++n) {
               WriteText(writer, LineOf(t, n));
            }
         });
      }
      for (auto& thread : threads) {
         thread.join();
      }
      writer->Close();
   }

   // Contents from the oldest file to the newest, each file checked against the size limit.
   std::vector<std::string> ReadAll(int maxFileNum)
   {
      std::vector<std::string> contents;
      // Counting k down reads app-(maxFileNum-1).log, the oldest, first and app.log last; names
      // never created are skipped.
      for (int k = maxFileNum - 1; k >= 0; --k) {
         const std::string name = k == 0 ? "app.log" : "app-" + std::to_string(k) + ".log";
         if (!std::filesystem::exists(_dir.File(name))) {
            continue;
         }
         contents.push_back(ReadFile(_dir.File(name)));
         const std::string& file = contents.back();
         EXPECT_FALSE(file.empty()) << name;
         EXPECT_EQ('\n', file.back()) << name << " ends inside a line";
         // A file may exceed MaxFileSize only when it holds a single line, meaning its first line
         // feed is its last byte, as with an oversized line in a file of its own.
         const bool singleLine = file.find('\n') == file.size() - 1;
         EXPECT_TRUE(static_cast<int64_t>(file.size()) <= MaxFileSize || singleLine) << name << ": " << file.size();
      }
      return contents;
   }

   TempDir _dir;
};

TEST_F(ConcurrentRotationTest, EveryLineLandsWholeExactlyOnceInOrderOfItsThread)
{
   // This limit is large enough that no file is dropped, so the final check can demand every line
   // of every thread.
   constexpr int MaxFileNum = 500;
   Ref<Writer> writer = RotatingWriter(_dir.Path(), MaxFileSize, MaxFileNum);
   WriteFromThreads(writer.Get());

   // next[t] is the line number expected next from thread t. Reading from oldest to newest, each
   // thread's lines must appear as 0, 1, 2 and so on, with none skipped or repeated.
   std::vector<int> next(Threads, 0);
   for (const std::string& file : ReadAll(MaxFileNum)) {
      std::istringstream lines(file);
      for (std::string line; std::getline(lines, line);) {
         int thread = -1;
         int n = -1;
         ASSERT_EQ(2, std::sscanf(line.c_str(), "t%d n%d ", &thread, &n)) << line;
         ASSERT_TRUE(thread >= 0 && thread < Threads) << line;
         ASSERT_EQ(next[thread], n) << "thread " << thread;
         // getline strips the line feed, so it is added back before the whole line is compared
         // with what was written.
         EXPECT_EQ(LineOf(thread, n), line + "\n");
         ++next[thread];
      }
   }
   EXPECT_EQ(std::vector<int>(Threads, LinesPerThread), next);
}

TEST_F(ConcurrentRotationTest, NeverKeepsMoreThanMaxFileNumFiles)
{
   // With only three files allowed many rotations happen. Exactly three files must remain, and
   // each must still pass ReadAll's per-file checks.
   constexpr int MaxFileNum = 3;
   Ref<Writer> writer = RotatingWriter(_dir.Path(), MaxFileSize, MaxFileNum);
   WriteFromThreads(writer.Get());
   EXPECT_THAT(FilesIn(_dir.Path()), ::testing::ElementsAre("app-1.log", "app-2.log", "app.log"));
   const std::vector<std::string> contents = ReadAll(MaxFileNum);
   EXPECT_EQ(3u, contents.size());
}

TEST(LogLineTest, TimeIsWrittenAsDateTimeWritesIt)
{
   // Neighbours within one second, across a second, and before the epoch.
   for (int64_t micros : {int64_t{1'781'000'000'123'456}, int64_t{1'781'000'000'999'999}, int64_t{1'781'000'001'000'000},
                          int64_t{1'781'000'001'000'007}, int64_t{0}, int64_t{-1}, int64_t{-1'000'000}, int64_t{-1'000'001}}) {
      const std::string logger = "n";
      const std::string message = "m";
      // The record holds level 5, logger n, message m, the time and 9. The expected line shows 5
      // as info and 9 in brackets, and the time must match DateTime's own ToString, even for zero
      // and negative values.
      const Basalt::Service::LogRecord record{5, logger, message, Basalt::System::DateTime(micros), 9};
      EXPECT_EQ(Basalt::System::DateTime(micros).ToString() + " [9] info 'n' m", Basalt::Service::FormatLogLine(record))
         << micros;
   }
}

TEST(ConsoleWriterTest, WritesToStandardOutputUntilClosed)
{
   Ref<Writer> writer;
   Basalt::System::GetSystemFactory()->CreateConsoleWriter(writer);
   ::testing::internal::CaptureStdout();
   // The carriage return must pass through unchanged, and the write after Close must never reach
   // standard output.
   WriteText(writer.Get(), "to the console\r\n");
   writer->Close();
   WriteText(writer.Get(), "dropped\r\n");
   EXPECT_EQ("to the console\r\n", ::testing::internal::GetCapturedStdout());
}

} // namespace
