/*
 * Tests MoRef, a type name paired with an id. It covers the accessors, the quoted printing,
 * AreEqual on both parts including nulls, and the Less comparator, which orders by id alone and
 * serves as the ordering of sets keyed by Ref and maps keyed by raw pointer.
 */
#include <orrery/moRef.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using Basalt::Ref;
using Orrery::MoRef;

namespace {

Ref<MoRef> Make(const std::string& type, const std::string& id)
{
   return Ref<MoRef>(new MoRef(type, id));
}

TEST(MoRefTest, KeepsTypeAndIdAndPrintsThemQuoted)
{
   Ref<MoRef> ref = Make("cairn.Task", "T-4");
   EXPECT_EQ(ref->GetMoType(), "cairn.Task");
   EXPECT_EQ(ref->GetId(), "T-4");
   EXPECT_EQ(ref->ToString(), "'cairn.Task:T-4'");
   EXPECT_EQ(&ref->GetType(), &MoRef::StaticType());
   EXPECT_EQ(ref->GetType().GetName(), "MoRef");
}

TEST(MoRefTest, AreEqualComparesTypeAndId)
{
   Ref<MoRef> task4 = Make("cairn.Task", "T-4");
   const Ref<MoRef> none;
   struct Case {
      Ref<MoRef> a;
      Ref<MoRef> b;
      bool equal;
   };
   // The comparison is case-sensitive and uses both type and id. Two nulls are equal; one null
   // against a reference is not.
   const Case cases[] = {
      {task4, task4, true},
      {task4, Make("cairn.Task", "T-4"), true},
      {task4, Make("cairn.Task", "T-5"), false},
      {task4, Make("dr.Group", "T-4"), false},
      {task4, Make("cairn.Task", "t-4"), false},
      {task4, none, false},
      {none, task4, false},
      {none, none, true},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(MoRef::AreEqual(c.a.Get(), c.b.Get()), c.equal)
         << (c.a ? c.a->ToString() : "null") << " vs " << (c.b ? c.b->ToString() : "null");
   }
}

TEST(MoRefTest, LessOrdersByIdByteByByte)
{
   struct Case {
      std::string lower;
      std::string higher;
   };
   // Ids compare as unsigned bytes, so "T-10" comes before "T-9", upper case before lower case,
   // and an embedded zero byte is compared rather than ending the id.
   const Case cases[] = {
      {"a", "b"},
      {"", "a"},
      {"a", "ab"},
      {"B", "a"},        // upper case bytes come first
      {"T-10", "T-9"},   // text, not numbers
      {"a", "\xff"},     // bytes above 0x7f sort after ASCII
      {"\x7f", "\x80"},
      {"z", "\xc3\xa9"}, // UTF-8 after ASCII
      {std::string("a\0b", 3), std::string("a\0c", 3)},
   };
   const MoRef::Less less;
   for (const Case& c : cases) {
      Ref<MoRef> lower = Make("t", c.lower);
      Ref<MoRef> higher = Make("t", c.higher);
      EXPECT_TRUE(less(lower.Get(), higher.Get())) << c.lower << " < " << c.higher;
      EXPECT_FALSE(less(higher.Get(), lower.Get())) << c.higher << " < " << c.lower;
      // The same comparator takes Refs as well as raw pointers.
      EXPECT_TRUE(less(lower, higher)) << "through Ref";
      EXPECT_FALSE(less(lower.Get(), lower.Get())) << "irreflexive";
   }
}

TEST(MoRefTest, LessIgnoresTheTypeSoSameIdsAreEquivalent)
{
   const MoRef::Less less;
   Ref<MoRef> a = Make("cairn.Task", "x");
   Ref<MoRef> b = Make("dr.Group", "x");
   // Neither is less than the other, so a container ordered by Less keeps only one of the two.
   EXPECT_FALSE(less(a, b));
   EXPECT_FALSE(less(b, a));
}

TEST(MoRefTest, SetsAndMapsKeyedByReferenceOrderById)
{
   std::set<Ref<MoRef>, MoRef::Less> refs;
   // The second "b" is equivalent under Less and is not inserted. The map below shows that two
   // distinct objects with one id share a single key.
   for (const char* id : {"\xff-last", "b", "a", "B", "b"}) {
      refs.insert(Make("t", id));
   }
   std::vector<std::string> ids;
   for (const auto& r : refs) {
      ids.push_back(r->GetId());
   }
   EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b", "\xff-last"}));

   std::map<const MoRef*, int, MoRef::Less> counts;
   Ref<MoRef> one = Make("t", "one");
   Ref<MoRef> oneAgain = Make("t", "one");
   ++counts[one.Get()];
   ++counts[oneAgain.Get()];
   EXPECT_EQ(counts.size(), 1u);
   EXPECT_EQ(counts[one.Get()], 2);
}

} // namespace
