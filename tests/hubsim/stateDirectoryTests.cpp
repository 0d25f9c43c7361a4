// A Hub that keeps its key and certificate in a state directory shows its clients the same
// thumbprint from one run to the next, and refuses what it kept there when it cannot be used.

#include <hubsim/hub.h>

#include <basalt/exception.h>

#include <support/tempDir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace HubSimTest {
namespace {

namespace fs = std::filesystem;

// Each call is one run: the Hub is started on the directory and destroyed at return, so a second
// call reads back what the first one left.
std::string ThumbprintOfRun(const std::string& stateDirectory)
{
   HubSim::HubOptions options;
   options.stateDirectory = stateDirectory;
   HubSim::Hub hub(options);
   hub.Start();
   return hub.GetThumbprint();
}

// What the constructor refuses, or "" when it accepts.
std::string Refusal(const std::string& stateDirectory)
{
   HubSim::HubOptions options;
   options.stateDirectory = stateDirectory;
   try {
      // Only constructed, not started: a directory that cannot be used is refused when the Hub is
      // constructed.
      HubSim::Hub hub(options);
   } catch (const Basalt::InvalidArgumentException& e) {
      return e.what();
   }
   return std::string();
}

TEST(HubStateDirectoryTest, TheCertificateIsMadeOnceAndShownAgainAfterARestart)
{
   TestSupport::TempDir scratch;
   const std::string state = scratch.File("state");
   const std::string first = ThumbprintOfRun(state);
   // The directory may only be used by its owner, and the key may only be read and written by its
   // owner.
   EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
   EXPECT_EQ(fs::status(state + "/hub.key").permissions(), fs::perms::owner_read | fs::perms::owner_write);
   EXPECT_TRUE(fs::is_regular_file(state + "/hub.crt"));
   EXPECT_EQ(ThumbprintOfRun(state), first);
   // An empty directory option keeps nothing between runs, so a fresh certificate is made each
   // time.
   EXPECT_NE(ThumbprintOfRun(std::string()), first) << "without a state directory every run makes its own";
}

TEST(HubStateDirectoryTest, WhatCannotBeUsedIsRefusedWithThePath)
{
   TestSupport::TempDir scratch;
   const std::string made = scratch.File("made");
   const std::string other = scratch.File("other");
   // Two good directories, each with its own key and certificate, to copy from below.
   ThumbprintOfRun(made);
   ThumbprintOfRun(other);
   const auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
   const auto fresh = [&](const std::string& name) {
      const std::string directory = scratch.File(name);
      fs::create_directory(directory);
      return directory;
   };

   struct Case {
      std::string directory;
      // For example, keyOnly names keyOnly/hub.crt, the file that is missing rather than the
      // directory.
      std::string named; // the path the refusal names
   };
   std::vector<Case> cases;
   write(scratch.File("plain"), "a file");
   cases.push_back({scratch.File("plain"), scratch.File("plain")});
   // A directory cannot be made under a regular file, so the refusal names the path that was asked
   // for.
   cases.push_back({scratch.File("plain") + "/below", scratch.File("plain") + "/below"});
   const std::string garbage = fresh("garbage");
   write(garbage + "/hub.key", "not a key");
   write(garbage + "/hub.crt", "not a certificate");
   // Both files are garbage, but the refusal names the key.
   cases.push_back({garbage, garbage + "/hub.key"});
   const std::string keyOnly = fresh("keyOnly");
   fs::copy_file(made + "/hub.key", keyOnly + "/hub.key");
   cases.push_back({keyOnly, keyOnly + "/hub.crt"});
   const std::string certificateOnly = fresh("certificateOnly");
   fs::copy_file(made + "/hub.crt", certificateOnly + "/hub.crt");
   cases.push_back({certificateOnly, certificateOnly + "/hub.key"});
   const std::string mixed = fresh("mixed");
   fs::copy_file(made + "/hub.key", mixed + "/hub.key");
   fs::copy_file(other + "/hub.crt", mixed + "/hub.crt");
   // The key and certificate each read well, but come from different runs; the refusal names the
   // certificate.
   cases.push_back({mixed, mixed + "/hub.crt"});
   const std::string keyIsDirectory = fresh("keyIsDirectory");
   fs::create_directory(keyIsDirectory + "/hub.key");
   fs::copy_file(made + "/hub.crt", keyIsDirectory + "/hub.crt");
   // A directory where the key file should be is refused by the key's path.
   cases.push_back({keyIsDirectory, keyIsDirectory + "/hub.key"});

   for (const Case& c : cases) {
      SCOPED_TRACE(c.directory);
      const std::string refusal = Refusal(c.directory);
      // find, not equality: the refusal may say more after the path.
      EXPECT_NE(refusal.find("Cannot keep the simulator's certificate in " + c.named), std::string::npos) << refusal;
   }
   // The refusals above leave made's own files as they were.
   EXPECT_EQ(Refusal(made), "") << "the good one is still read";
}

} // namespace
} // namespace HubSimTest
