/*
 * Checks how DatastorePath parses "[name] path" text into datastore, file path, leaf and branch,
 * and how it prints back. Also checks the fault for text without a leading bracketed name,
 * construction from separate parts, and how DatastoreFilePath prints and orders.
 */
#include <common/datastorePath.h>

#include <cairn/faults.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using Dr::DatastorePath;

// Expected parts for one input. string is the text printed back, always with one space after the
// closing bracket.
struct ParseCase {
   const char* fullName;
   const char* datastore;
   const char* filePath;
   const char* leaf;
   const char* branch; // string() of branch_path()
   const char* string;
};

TEST(DatastorePathTest, ParsesTheHubsNotation)
{
   // Leading whitespace is skipped, and the space after the bracket is optional. A path with a
   // trailing slash has an empty leaf and a branch without the slash.
   const ParseCase cases[] = {
      {"  [ds 1]   vms/a/a.cfg", "ds 1", "vms/a/a.cfg", "a.cfg", "[ds 1] vms/a", "[ds 1] vms/a/a.cfg"},
      {"[ds1]", "ds1", "", "", "[ds1] ", "[ds1] "},
      {"[ds1] a.cfg", "ds1", "a.cfg", "a.cfg", "[ds1] ", "[ds1] a.cfg"},
      {"[ds1]a/b", "ds1", "a/b", "b", "[ds1] a", "[ds1] a/b"},
      // The name ends at the first closing bracket; the rest belongs to the path.
      {"[a]b] c", "a", "b] c", "b] c", "[a] ", "[a] b] c"},
      {"[] x/y", "", "x/y", "y", "[] x", "[] x/y"},
      {"\t[ds]\n dir/", "ds", "dir/", "", "[ds] dir", "[ds] dir/"},
   };
   for (const ParseCase& c : cases) {
      SCOPED_TRACE(c.fullName);
      const DatastorePath path(c.fullName);
      EXPECT_EQ(path.datastore(), c.datastore);
      EXPECT_EQ(path.filePath(), c.filePath);
      EXPECT_EQ(path.leaf(), c.leaf);
      EXPECT_EQ(path.branch_path().string(), c.branch);
      EXPECT_EQ(path.string(), c.string);
   }
}

TEST(DatastorePathTest, TextWithoutBracketedNameIsRefusedWithTheInvalidPathFault)
{
   for (const char* text : {"", "ds1 vms/a.cfg", "x [ds1] a", "[ds1 vms/a.cfg", "]ds1[ a", "   "}) {
      SCOPED_TRACE(text);
      try {
         DatastorePath path(text);
         ADD_FAILURE() << "parsed";
      } catch (const Cairn::Fault::InvalidDatastorePath::Exception& e) {
         // The fault carries the original text unchanged.
         EXPECT_EQ(e.GetFault()->GetDatastorePath(), text);
      }
   }
}

TEST(DatastorePathTest, BuiltFromPartsAndBranchKeepsANameWithABracket)
{
   // Printed as text, this would parse back with the name "odd", so branch_path must keep the
   // separate parts to return "odd]name".
   const DatastorePath path("odd]name", "a/b");
   EXPECT_EQ(path.string(), "[odd]name] a/b");
   EXPECT_EQ(path.branch_path().datastore(), "odd]name");
   EXPECT_EQ(path.branch_path().filePath(), "a");
}

TEST(DatastoreFilePathTest, PrintsByIdentifierAndOrdersByDatastoreThenPath)
{
   Basalt::Ref<Orrery::MoRef> ds1(new Orrery::MoRef("cairn.Datastore", "datastore-1"));
   Basalt::Ref<Orrery::MoRef> ds2(new Orrery::MoRef("cairn.Datastore", "datastore-2"));
   Basalt::Ref<Dr::DatastoreFilePath> a(new Dr::DatastoreFilePath(ds2.Get(), "a/a.cfg"));
   Basalt::Ref<Dr::DatastoreFilePath> b(new Dr::DatastoreFilePath(ds1.Get(), "z/z.cfg"));
   Basalt::Ref<Dr::DatastoreFilePath> c(new Dr::DatastoreFilePath(ds1.Get(), "b/b.cfg"));
   // Printed with the reference identifier, not a datastore name.
   EXPECT_EQ(Dr::GetAsString(a.Get()), "[datastore-2] a/a.cfg");

   std::set<const Dr::DatastoreFilePath*, Dr::DatastoreFilePathCompare> ordered{a.Get(), b.Get(), c.Get()};
   std::vector<std::string> texts;
   for (const auto* path : ordered) {
      texts.push_back(Dr::GetAsString(path));
   }
   EXPECT_EQ(texts, (std::vector<std::string>{"[datastore-1] b/b.cfg", "[datastore-1] z/z.cfg", "[datastore-2] a/a.cfg"}));
   Basalt::Ref<Dr::DatastoreFilePath> same(new Dr::DatastoreFilePath(ds1.Get(), "b/b.cfg"));
   // Neither compares less than the other, so the two count as the same key in an ordered set.
   EXPECT_FALSE(Dr::DatastoreFilePathCompare()(c.Get(), same.Get()));
   EXPECT_FALSE(Dr::DatastoreFilePathCompare()(same.Get(), c.Get()));
}

} // namespace
