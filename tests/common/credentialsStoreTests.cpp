/*
 * Exercises the credentials store through its public static calls, with the store directory and
 * the fsync setting pointed into a temporary directory by the fixture's own configuration. Tests
 * store entries and then inspect what lands on disk: entry files, the machine key file and
 * directory modes. Protect and Unprotect are used directly to open or reseal records, so tampered
 * data, wrong keys, malformed records and unsafe directories can each be checked for refusal. A
 * failure is checked by its exception type and by a level-4 line caught by an in-memory writer.
 * SetUp attaches that writer to the store's logger, and TearDown removes it.
 */
#include "../../src/common/credentialsStore/protection.h"
#include "../../src/common/credentialsStore/storeDirectory.h"

#include <support/logCapture.h>
#include <support/tempDir.h>

#include <common/config.h>
#include <common/credentialsStore.h>

#include <basalt/application.h>
#include <basalt/config.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using Dr::CredentialsStore;
using Dr::Credentials::SecretBytes;
using TestSupport::TempDir;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty vector, because
// the stream fails and the two iterators compare equal at once.
std::vector<unsigned char> ReadBytes(const std::string& file)
{
   std::ifstream in(file, std::ios::binary);
   return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates before writing, so a shorter vector (as in the truncation case) replaces the whole
// file rather than overlaying its first bytes.
void WriteBytes(const std::string& file, const std::vector<unsigned char>& bytes)
{
   std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

// Copies the bytes into a SecretBytes of the same size, which is the form Unprotect and Protect
// take.
SecretBytes ToSecret(const std::vector<unsigned char>& bytes)
{
   SecretBytes secret(bytes.size());
   std::copy(bytes.begin(), bytes.end(), secret.Data());
   return secret;
}

// Uses lstat, so a symbolic link reports its own mode rather than its target's. The mask 07777
// drops the file-type bits, so results compare directly with values such as 0700. A failed lstat
// records a test failure and returns 0 from the zeroed struct.
unsigned Mode(const std::string& path)
{
   struct stat status {};
   EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
   return status.st_mode & 07777;
}

// Assembles four bytes little-endian, so the bytes 78 56 34 12 read back as 0x12345678. The caller
// must keep offset + 4 within the record.
uint32_t Uint32At(const SecretBytes& record, size_t offset)
{
   const unsigned char* at = record.Data() + offset;
   return at[0] | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

class CredentialsStoreTest : public ::testing::Test {
protected:
   // Installs a fresh Config backed by config.xml in the temporary directory before setting keys,
   // so both settings land in it. Fsync starts off here; one test turns it on. Level 7 with
   // propagation off sends every message down to level 7 to _writer only.
   void SetUp() override
   {
      Basalt::Service::GetApp()->SetConfig(Ref<Basalt::Service::Config>(new Basalt::Service::Config(_dir.File("config.xml"))).Get());
      Dr::Config::SetString(Store(), "security.credentialsDir");
      Dr::Config::SetBool(false, "security.credentialsFsync");
      Basalt::Service::CreateLogger("CredentialsStore", _logger);
      _logger->SetLevel(7);
      _logger->SetPropagate(false);
      _logger->AddWriter(_writer.Get());
   }

   // Undoes SetUp in reverse order and clears the application config, so the next test's SetUp
   // starts from no config.
   void TearDown() override
   {
      _logger->RemoveWriter(_writer.Get());
      _logger->SetPropagate(true);
      _logger->SetLevel(Basalt::Service::Logger::InheritLevel);
      Basalt::Service::GetApp()->SetConfig(nullptr);
   }

   // The store directory is a not-yet-existing subdirectory, so the first store call has to create
   // it.
   std::string Store() const { return _dir.File("creds"); }
   // Goes through EntryFileName, so tests do not depend on how a key maps to a file name.
   std::string EntryPath(const std::string& key) const { return Store() + "/" + Dr::Credentials::EntryFileName(key); }
   // Read from disk on each call, so after a key change or reset it reflects the file as it is
   // now.
   SecretBytes MachineKey() const { return ToSecret(ReadBytes(Store() + "/" + Dr::Credentials::MachineKeyFileName)); }

   // The plain record stored under key, opened with the machine key.
   SecretBytes Record(const std::string& key) const
   {
      std::string description;
      SecretBytes record;
      // The key name is passed as well as the machine key; the copy case below shows an entry
      // opens only under the key it was sealed for.
      EXPECT_TRUE(Dr::Credentials::Unprotect(MachineKey(), key, ToSecret(ReadBytes(EntryPath(key))), description, record));
      EXPECT_EQ(description, Dr::Credentials::Description);
      return record;
   }

   // The crypto flag picks the exception type: StoreCryptoError for data or key problems,
   // StoreAccessError for missing or refused files. Both outputs are preset to "before" so a
   // failed retrieve is shown to leave them untouched. The reason must appear in a level-4 line.
   void ExpectRetrieveFails(const std::string& key, const std::string& reason, bool crypto)
   {
      std::string username = "before";
      std::string password = "before";
      if (crypto) {
         EXPECT_THROW(CredentialsStore::RetrieveCredentials(key, username, password), Dr::Fault::StoreCryptoError::Exception);
      } else {
         EXPECT_THROW(CredentialsStore::RetrieveCredentials(key, username, password), Dr::Fault::StoreAccessError::Exception);
      }
      EXPECT_TRUE(_writer->Contains(reason, 4)) << reason;
      EXPECT_EQ(username, "before");
      EXPECT_EQ(password, "before");
   }

   // Holds the configuration file and the store directory for one test.
   TempDir _dir;
   Ref<Basalt::Service::Logger> _logger;
   // A new writer per fixture instance, so captured lines never carry over between tests.
   Ref<TestSupport::MemoryWriter> _writer{new TestSupport::MemoryWriter};
};

TEST_F(CredentialsStoreTest, StoredCredentialsReadBackWithoutThePasswordInTheLog)
{
   struct Case {
      std::string key, username, password;
   };
   // Covers empty texts, a long user and password, and multibyte UTF-8 bytes, each under its own
   // key.
   const std::vector<Case> cases = {
      {"hub.site-a", "admin@site-a.example", "s3cr3t!"},
      {"empty", "", ""},
      {"exactly35", "u", std::string(35, 'p')},
      {"long", std::string(300, 'u'), std::string(5000, 'q')},
      {"utf8", "J\xC3\xBCrgen", "p\xC3\xA4ss\xE2\x82\xAC"},
   };
   // All entries are stored before any is read, so they must coexist without overwriting one
   // another.
   for (const Case& c : cases) {
      CredentialsStore::StoreCredentials(c.key, c.username, c.password);
   }
   for (const Case& c : cases) {
      std::string username, password;
      CredentialsStore::RetrieveCredentials(c.key, username, password);
      EXPECT_EQ(username, c.username) << c.key;
      EXPECT_EQ(password, c.password) << c.key;
   }
   // The store and retrieve lines are matched together with their levels, 7 and 6. Only the user
   // name, never the password, may appear.
   EXPECT_TRUE(_writer->Contains("Storing credentials, key='hub.site-a', username='admin@site-a.example'", 7));
   EXPECT_TRUE(_writer->Contains("Stored credentials, key='hub.site-a', username='admin@site-a.example'", 6));
   EXPECT_TRUE(_writer->Contains("Retrieving credentials, key='hub.site-a'", 7));
   EXPECT_TRUE(_writer->Contains("Retrieved credentials, key='hub.site-a'", 7));
   // Every captured line at every level is searched for the password text.
   for (const auto& line : _writer->Lines()) {
      EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos) << line.message;
   }
}

TEST_F(CredentialsStoreTest, StoringAgainReplacesAndLeavesNoTemporaryFiles)
{
   CredentialsStore::StoreCredentials("k", "first", "one");
   // The second store runs with fsync on, so both write paths leave the directory in the same
   // state.
   Dr::Config::SetBool(true, "security.credentialsFsync"); // the flushing path as well
   CredentialsStore::StoreCredentials("k", "second", "two");
   std::string username, password;
   CredentialsStore::RetrieveCredentials("k", username, password);
   EXPECT_EQ(username, "second");
   EXPECT_EQ(password, "two");
   std::vector<std::string> names;
   // After two stores, the sorted listing must hold exactly the one entry and the key file; any
   // scratch file left behind by a store would show up here.
   for (const auto& entry : fs::directory_iterator(Store())) {
      names.push_back(entry.path().filename());
   }
   std::sort(names.begin(), names.end());
   EXPECT_EQ(names, (std::vector<std::string>{Dr::Credentials::EntryFileName("k"), "machine.key"}));
}

// The checks below give the plain record layout: 4 unchecked bytes, 0x12345678 at offset 4, zero
// at 8, the user length at 12, the password length at 16, the user bytes from 20, one zero byte,
// the password, then zero bytes.
TEST_F(CredentialsStoreTest, RecordKeepsItsLayoutAndPadsShortPasswords)
{
   struct Case {
      std::string password;
      size_t extra; // record size minus the user name length
   };
   const std::string username = "operator";
   // With the 8-byte user, a 10-byte password gives 68 bytes: 20 + 8 + 1 + 10 + 29 zero bytes. A
   // 34-byte password gives 5 zero bytes, and 36- and 40-byte passwords give 4 each.
   for (const Case& c : {Case{std::string(10, 'x'), 60}, Case{std::string(40, 'y'), 65}, Case{std::string(34, 'z'), 60},
                         Case{std::string(36, 'w'), 61}}) {
      CredentialsStore::StoreCredentials("layout", username, c.password);
      const SecretBytes record = Record("layout");
      const size_t u = username.size();
      const size_t p = c.password.size();
      ASSERT_EQ(record.Size(), u + c.extra) << p;
      EXPECT_EQ(Uint32At(record, 4), 0x12345678u);
      EXPECT_EQ(Uint32At(record, 8), 0u);
      EXPECT_EQ(Uint32At(record, 12), u);
      EXPECT_EQ(Uint32At(record, 16), p);
      EXPECT_EQ(std::memcmp(record.Data() + 20, username.data(), u), 0);
      EXPECT_EQ(record.Data()[20 + u], 0);
      EXPECT_EQ(std::memcmp(record.Data() + 21 + u, c.password.data(), p), 0);
      // Everything after the password must be zero, covering both the padding and any trailing
      // bytes.
      EXPECT_TRUE(std::all_of(record.Data() + 21 + u + p, record.Data() + record.Size(), [](unsigned char b) { return b == 0; }));
   }
}

TEST_F(CredentialsStoreTest, AlteredDataIsRefused)
{
   CredentialsStore::StoreCredentials("k", "user", "password");
   const std::vector<unsigned char> original = ReadBytes(EntryPath("k"));
   // Magic, description length, description, nonce, cipher text, tag.
   for (size_t offset : {size_t(0), size_t(4), size_t(10), size_t(45), size_t(60), original.size() - 1}) {
      std::vector<unsigned char> altered = original;
      altered[offset] ^= 0x01;
      WriteBytes(EntryPath("k"), altered);
      ExpectRetrieveFails("k", "Could not decrypt data from registry.", true);
   }
   // A file cut to 30 bytes must also be refused as undecryptable rather than read short.
   std::vector<unsigned char> truncated(original.begin(), original.begin() + 30);
   WriteBytes(EntryPath("k"), truncated);
   ExpectRetrieveFails("k", "Could not decrypt data from registry.", true);
}

TEST_F(CredentialsStoreTest, DataOfAnotherProgramKeyOrMachineIsRefused)
{
   CredentialsStore::StoreCredentials("mine", "user", "password");
   CredentialsStore::StoreCredentials("other", "user2", "password2");

   // Read before "mine" is overwritten below.
   SecretBytes record = Record("mine");
   std::vector<unsigned char> foreign;
   // Sealed correctly but under another description, so decryption succeeds and the description
   // check must catch it, with a message distinct from a decrypt failure.
   ASSERT_TRUE(Dr::Credentials::Protect(MachineKey(), "Some Other Program Data", "mine", record, foreign));
   WriteBytes(EntryPath("mine"), foreign);
   ExpectRetrieveFails("mine", "Description string mismatch while reading from registry.", true);

   // An entry copied over another key's file does not open under that key.
   fs::copy_file(EntryPath("other"), EntryPath("mine"), fs::copy_options::overwrite_existing);
   ExpectRetrieveFails("mine", "Could not decrypt data from registry.", true);

   // A key file of the right size but different bytes must make a valid entry undecryptable.
   std::vector<unsigned char> otherMachineKey(Dr::Credentials::MachineKeySize, 0x5A);
   WriteBytes(Store() + "/machine.key", otherMachineKey);
   ExpectRetrieveFails("other", "Could not decrypt data from registry.", true);
}

// The machine key is kept in memory once read; a key file changed afterwards, in any of the ways
// a rotation may take, is read again instead of the kept one being used.
TEST_F(CredentialsStoreTest, AChangedMachineKeyIsPickedUp)
{
   const std::string keyFile = Store() + "/" + Dr::Credentials::MachineKeyFileName;
   const std::vector<unsigned char> otherKey(Dr::Credentials::MachineKeySize, 0xA5);
   // Dated well before the reads, as a key that has been in place for a while, so that it is kept.
   const auto age = [&keyFile] {
      const timespec hourAgo{std::time(nullptr) - 3600, 0};
      const timespec times[2] = {hourAgo, hourAgo};
      ASSERT_EQ(::utimensat(AT_FDCWD, keyFile.c_str(), times, 0), 0);
   };
   const struct {
      const char* how;
      std::function<void()> change;
   } changes[] = {
      {"rewritten in place", [&] { WriteBytes(keyFile, otherKey); }},
      {"replaced by a renamed file",
       [&] {
          const std::string fresh = Store() + "/fresh";
          WriteBytes(fresh, otherKey);
          // Set to 0600 because a key file open to others is refused outright, which would hide
          // what this case checks.
          fs::permissions(fresh, fs::perms(0600));
          fs::rename(fresh, keyFile);
       }},
      {"rewritten and dated back", [&] {
          WriteBytes(keyFile, otherKey);
          const timespec longAgo{std::time(nullptr) - 7200, 0};
          const timespec times[2] = {longAgo, longAgo};
          ASSERT_EQ(::utimensat(AT_FDCWD, keyFile.c_str(), times, 0), 0);
       }},
   };
   for (const auto& c : changes) {
      SCOPED_TRACE(c.how);
      // Each case starts from an empty store, so a key kept from the previous case cannot mask
      // this one.
      fs::remove_all(Store());
      CredentialsStore::StoreCredentials("k", "user", "password");
      age();
      std::string username, password;
      // Two reads, so the key is read once and then served from what is kept, before the change.
      CredentialsStore::RetrieveCredentials("k", username, password);
      CredentialsStore::RetrieveCredentials("k", username, password);
      EXPECT_EQ(password, "password");

      c.change();
      ExpectRetrieveFails("k", "Could not decrypt data from registry.", true);
      // Storing after the change must seal under the new file's key, which Record then opens with
      // the bytes now on disk.
      CredentialsStore::StoreCredentials("k", "user", "rotated");
      CredentialsStore::RetrieveCredentials("k", username, password);
      EXPECT_EQ(password, "rotated");
      Record("k"); // sealed under the key now in the file
   }
}

// A lost machine key is never silently replaced: every entry sealed under it would be lost with
// it. A reset is the explicit way to start over, and a kept key does not outlive it.
TEST_F(CredentialsStoreTest, ALostMachineKeyIsNotRemadeUntilTheStoreIsReset)
{
   CredentialsStore::StoreCredentials("a", "user", "first");
   CredentialsStore::StoreCredentials("b", "user", "second");
   const std::vector<unsigned char> sealed = ReadBytes(EntryPath("a"));
   fs::remove(Store() + "/" + Dr::Credentials::MachineKeyFileName);

   try {
      CredentialsStore::StoreCredentials("c", "user", "third");
      // ADD_FAILURE rather than FAIL, so the checks below still run when no exception is thrown.
      ADD_FAILURE() << "a new key was made over sealed entries";
   } catch (const Dr::Fault::StoreCryptoError::Exception& e) {
      const std::string message = e.GetFault()->GetFaultMessage();
      EXPECT_NE(message.find("'" + Store() + "'"), std::string::npos) << message;
      EXPECT_NE(message.find("missing"), std::string::npos) << message;
   }
   EXPECT_FALSE(fs::exists(Store() + "/" + Dr::Credentials::MachineKeyFileName));
   EXPECT_FALSE(CredentialsStore::CredentialsExist("c"));
   // The entry sealed under the lost key must be left byte for byte as it was.
   EXPECT_EQ(ReadBytes(EntryPath("a")), sealed);

   // Counts the entries removed: "a" and "b" give 2, while the key file, already gone, is not
   // counted. After storing "c" a reset returns 1, even though the key file is also present.
   EXPECT_EQ(CredentialsStore::ResetStore(), 2u);
   EXPECT_TRUE(fs::is_empty(Store()));
   CredentialsStore::StoreCredentials("c", "user", "third");
   std::string username, password;
   CredentialsStore::RetrieveCredentials("c", username, password);
   EXPECT_EQ(password, "third");
   Record("c"); // sealed under the new key, not a kept copy of the old one

   EXPECT_EQ(CredentialsStore::ResetStore(), 1u);
   fs::remove_all(Store());
   EXPECT_EQ(CredentialsStore::ResetStore(), 0u); // nothing there: nothing to do
}

TEST_F(CredentialsStoreTest, RecordsThatDoNotCheckOutAreRefused)
{
   // User "user" and password "password" put 4 at offset 12 and 8 at offset 16.
   CredentialsStore::StoreCredentials("k", "user", "password");
   struct Case {
      size_t offset;
      unsigned char value;
      std::string reason;
   };
   const std::vector<Case> cases = {
      {4, 0x00, "Header signature mismatch while reading from registry."},
      {12, 0x05, "Data length mismatch while reading from registry."},
      {12, 0xFF, "Data length mismatch while reading from registry."},
      {16, 0x07, "Password length mismatch while reading from registry."},
      {16, 0xFF, "Password length mismatch while reading from registry."},
   };
   const SecretBytes good = Record("k");
   // Each case edits one byte of a valid plain record and reseals it properly, so decryption
   // passes and the named field check must refuse it. Lengths are moved both below and above their
   // true values.
   for (const Case& c : cases) {
      SecretBytes bad(good.Size());
      // Copied afresh from the good record each pass, so only one byte differs at a time.
      std::memcpy(bad.Data(), good.Data(), good.Size());
      bad.Data()[c.offset] = c.value;
      std::vector<unsigned char> sealed;
      ASSERT_TRUE(Dr::Credentials::Protect(MachineKey(), Dr::Credentials::Description, "k", bad, sealed));
      WriteBytes(EntryPath("k"), sealed);
      ExpectRetrieveFails("k", c.reason, true);
   }
}

TEST_F(CredentialsStoreTest, UnknownKeyIsAnAccessError)
{
   // With no store directory and with a store lacking the key, both must give the same access
   // error and message.
   ExpectRetrieveFails("never", "Could not get size of data from registry.", false); // no directory yet
   CredentialsStore::StoreCredentials("some", "user", "password");
   ExpectRetrieveFails("never", "Could not get size of data from registry.", false);
}

TEST_F(CredentialsStoreTest, KeysNeverNameAPathOutsideTheStore)
{
   // Covers traversal, absolute, empty, the key file's own name, a 2000-byte key and an embedded
   // NUL.
   const std::vector<std::string> keys = {"../escape", "..", ".", "a/b/c", "/etc/passwd", "", "machine.key",
                                          std::string(2000, 'k'), std::string("x\0y", 3)};
   for (size_t i = 0; i < keys.size(); ++i) {
      // A different user per key lets the read-back below prove that no two keys share a file.
      CredentialsStore::StoreCredentials(keys[i], "user" + std::to_string(i), "pw");
   }
   for (size_t i = 0; i < keys.size(); ++i) {
      std::string username, password;
      CredentialsStore::RetrieveCredentials(keys[i], username, password);
      EXPECT_EQ(username, "user" + std::to_string(i));
      EXPECT_TRUE(CredentialsStore::CredentialsExist(keys[i]));
   }
   size_t entries = 0;
   for (const auto& entry : fs::directory_iterator(Store())) {
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
      // The bool adds 0 or 1, counting only entry files. Nine keys must give nine entries.
      entries += entry.path().extension() == ".cred";
   }
   EXPECT_EQ(entries, keys.size());
   std::vector<std::string> outside;
   for (const auto& entry : fs::directory_iterator(_dir.Path())) {
      outside.push_back(entry.path().filename());
   }
   std::sort(outside.begin(), outside.end());
   // The configuration, its writers' lock file and the store only.
   EXPECT_EQ(outside, (std::vector<std::string>{"config.xml", "config.xml.lock", "creds"}));
   for (const std::string& key : keys) {
      // Each removal must report true, so every key is found again by name.
      EXPECT_TRUE(CredentialsStore::RemoveCredentials(key));
   }
}

TEST_F(CredentialsStoreTest, StoreIsPrivateToItsOwner)
{
   CredentialsStore::StoreCredentials("k", "user", "password");
   // A directory mode of 0700 and file modes of 0600 are required exactly, not just masked by the
   // umask.
   EXPECT_EQ(Mode(Store()), 0700u);
   EXPECT_EQ(Mode(EntryPath("k")), 0600u);
   EXPECT_EQ(Mode(Store() + "/machine.key"), 0600u);

   // Loosening only the key file to 0644 makes retrieval fail as a crypto error with this message.
   fs::permissions(Store() + "/machine.key", fs::perms(0644));
   ExpectRetrieveFails("k", "Could not load crypto library.", true);
}

TEST_F(CredentialsStoreTest, MadeUnderAnOpenUmaskTheStoreIsStillPrivate)
{
   // With umask 0, nothing masks the creation modes, so the 0700 below must come from the store
   // itself.
   const mode_t previous = ::umask(0);
   CredentialsStore::StoreCredentials("k", "user", "password");
   ::umask(previous);
   EXPECT_EQ(Mode(Store()), 0700u);
}

// A directory the setting names but the store did not make is used as it is or refused, by reads
// as by writes: never re-moded, and no machine key is made in it.
TEST_F(CredentialsStoreTest, AStoreDirectoryFoundLooseOrForeignIsRefusedAndLeftAsItIs)
{
   struct Case {
      const char* name;
      unsigned mode;
      bool foreign;
      const char* reason;
   };
   const Case cases[] = {
      {"group may read", 0750, false, "is open to group or others (mode 0750)"},
      {"others may enter", 0701, false, "is open to group or others (mode 0701)"},
      {"another user's", 0700, true, "belongs to another user (uid 65534)"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(Store());
      fs::create_directory(Store());
      ::chmod(Store().c_str(), c.mode);
      // chown to another uid needs privilege, so without it this case is skipped.
      if (c.foreign && ::chown(Store().c_str(), 65534, 65534) != 0) {
         continue; // only a privileged test run can hand a directory to another user
      }
      const std::string refusal = "The credentials directory '" + Store() + "' " + c.reason;
      // Cleared before each call, so the refusal found must come from that call.
      _writer->Clear();
      EXPECT_THROW(CredentialsStore::StoreCredentials("k", "user", "password"), Dr::Fault::StoreAccessError::Exception);
      EXPECT_TRUE(_writer->Contains(refusal, 4));
      ExpectRetrieveFails("k", refusal, false);
      _writer->Clear();
      EXPECT_FALSE(CredentialsStore::CredentialsExist("k"));
      EXPECT_TRUE(_writer->Contains(refusal, 4));
      EXPECT_FALSE(CredentialsStore::RemoveCredentials("k"));
      EXPECT_EQ(Mode(Store()), c.mode);
      // Empty shows that no machine key was made and no entry was written in the refused
      // directory.
      EXPECT_TRUE(fs::is_empty(Store()));
   }
}

TEST_F(CredentialsStoreTest, ALinkedStoreDirectoryIsRefused)
{
   // The real directory takes its attributes from the temporary directory; the store path is a
   // link to it.
   fs::create_directory(_dir.File("real"), _dir.Path());
   fs::create_directory_symlink(_dir.File("real"), Store());
   EXPECT_THROW(CredentialsStore::StoreCredentials("k", "user", "password"), Dr::Fault::StoreAccessError::Exception);
   EXPECT_TRUE(_writer->Contains("Could not store credentials to registry.", 4));
   EXPECT_TRUE(_writer->Contains("The credentials directory '" + Store() + "' is a symbolic link", 4));
   ExpectRetrieveFails("k", "The credentials directory '" + Store() + "' is a symbolic link", false);
   // Nothing may be written through the link.
   EXPECT_TRUE(fs::is_empty(_dir.File("real")));
}

TEST_F(CredentialsStoreTest, TextsWithANulByteAreRefusedBeforeAnythingIsStored)
{
   // A NUL in either the password or the user name throws StoreUnknownError, and no entry is left
   // behind.
   EXPECT_THROW(CredentialsStore::StoreCredentials("k", "user", std::string("pa\0ss", 5)),
                Dr::Fault::StoreUnknownError::Exception);
   EXPECT_THROW(CredentialsStore::StoreCredentials("k", std::string("us\0er", 5), "pass"),
                Dr::Fault::StoreUnknownError::Exception);
   EXPECT_FALSE(CredentialsStore::CredentialsExist("k"));
}

TEST_F(CredentialsStoreTest, ExistenceAndRemovalReportByTheirResult)
{
   EXPECT_FALSE(CredentialsStore::CredentialsExist("k"));
   // Removal with no store directory reports false rather than throwing.
   EXPECT_FALSE(CredentialsStore::RemoveCredentials("k")); // no directory yet
   CredentialsStore::StoreCredentials("k", "user", "password");
   EXPECT_TRUE(CredentialsStore::CredentialsExist("k"));
   EXPECT_TRUE(_writer->Contains("Checking existence of stored credentials, key='k'", 7));
   EXPECT_TRUE(_writer->Contains("Stored credentials for key='k' exist: True", 7));
   EXPECT_TRUE(CredentialsStore::RemoveCredentials("k"));
   EXPECT_TRUE(_writer->Contains("Removing stored credentials associated with key='k'", 6));
   EXPECT_FALSE(CredentialsStore::CredentialsExist("k"));
   EXPECT_TRUE(_writer->Contains("Stored credentials for key='k' exist: False", 7));
   // A second removal reports false and logs the failure at level 4.
   EXPECT_FALSE(CredentialsStore::RemoveCredentials("k"));
   EXPECT_TRUE(_writer->Contains("CredentialsStore: Failed to delete registry entry: 2", 4));
   ExpectRetrieveFails("k", "Could not get size of data from registry.", false);
}

TEST_F(CredentialsStoreTest, ConcurrentStoresOfDifferentKeysAllLand)
{
   // Every thread starts on an empty store, so they also race to make the machine key.
   constexpr int Threads = 6;
   // Six threads of 15 keys each give 90 distinct keys, such as "key3.7", all read back only after
   // every thread has joined.
   constexpr int KeysPerThread = 15;
   std::vector<std::thread> threads;
   for (int t = 0; t < Threads; ++t) {
      threads.emplace_back([t] {
         for (int i = 0; i < KeysPerThread; ++i) {
            const std::string id = std::to_string(t) + "." + std::to_string(i);
            CredentialsStore::StoreCredentials("key" + id, "user" + id, "password" + id);
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   for (int t = 0; t < Threads; ++t) {
      for (int i = 0; i < KeysPerThread; ++i) {
         const std::string id = std::to_string(t) + "." + std::to_string(i);
         std::string username, password;
         CredentialsStore::RetrieveCredentials("key" + id, username, password);
         EXPECT_EQ(username, "user" + id);
         EXPECT_EQ(password, "password" + id);
      }
   }
}

TEST(CredentialsRandomTest, FillsTheWholeBuffer)
{
   std::vector<unsigned char> first(4096, 0), second(4096, 0);
   // Two 4096-byte fills must differ from each other.
   ASSERT_TRUE(CredentialsStore::Random_Crypto(first.size(), first.data()));
   ASSERT_TRUE(CredentialsStore::Random_Crypto(second.size(), second.data()));
   EXPECT_NE(first, second);
   // Uniform random bytes give about 4096 / 256 = 16 zeros, so fewer than 64 shows the
   // zero-initialized buffer was overwritten.
   EXPECT_LT(std::count(first.begin(), first.end(), 0), 64); // about 16 expected: the buffer was filled
}

} // namespace
