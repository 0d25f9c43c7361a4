/*
 * Checks MessageFormatter::ASPrint, which replaces %N placeholders (counting from 1) with the text
 * of the Nth argument and turns %% into a single %. Placeholders with no matching argument, and
 * percent signs not followed by a digit, are left as written. Each argument becomes text according
 * to its type: numbers, bools, C strings, Basalt objects through ToString, a FormatArgument found
 * beside the type, or operator<<.
 */
#include <basalt/messageFormatter.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

using Basalt::Service::MessageFormatter;

namespace {

struct Point {
   int x;
   int y;
};
// Point has no FormatArgument, so the formatter falls back to this stream operator.
std::ostream& operator<<(std::ostream& out, const Point& p)
{
   return out << "(" << p.x << "," << p.y << ")";
}

} // namespace

namespace Shapes {
struct Circle {
   int radius;
};
// Found by argument-dependent lookup; preferred over operator<<.
inline std::string FormatArgument(const Circle& c)
{
   return "circle r=" + std::to_string(c.radius);
}
} // namespace Shapes

namespace {

// Its ToString text is what the formatter prints for Object pointers and Refs to it.
class Named : public Basalt::ObjectImpl {
public:
   std::string ToString() const override { return "named-object"; }
};

TEST(MessageFormatterTest, SubstitutesPositionalPlaceholders)
{
   struct Case {
      std::string_view format;
      std::string expected;
   };
   // %0 has no argument because numbering starts at 1. Digits are read greedily: "%12" asks for
   // argument 12 and stays as written, while "%3rd" is argument 3 followed by "rd".
   const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"%1", "one"},
      {"%1 then %2 then %3", "one then two then three"},
      {"%3 %2 %1", "three two one"},
      {"%1%1%2", "oneonetwo"},
      {"x%2y", "xtwoy"},
      // Escapes and lone percent signs.
      {"100%%", "100%"},
      {"%%1 is literal", "%1 is literal"},
      {"%%%1", "%one"},
      {"ends with %", "ends with %"},
      {"% spaced", "% spaced"},
      {"%a", "%a"},
      // Placeholders without an argument stay as they are.
      {"%4", "%4"},
      {"%0", "%0"},
      {"%1 and %9", "one and %9"},
      {"%00", "%00"},
      // Digits after a placeholder belong to it.
      {"%12", "%12"},
      {"%3rd", "threerd"},
   };
   for (const Case& c : cases) {
      // Three arguments of different string types, so every placeholder from %4 upward has no
      // match.
      EXPECT_EQ(MessageFormatter::ASPrint(c.format, "one", std::string("two"), std::string_view("three")), c.expected)
         << "format: " << c.format;
   }
}

TEST(MessageFormatterTest, MultiDigitPlaceholdersReachTheTenthArgumentAndBeyond)
{
   // With 11 arguments "%10" reads both digits and picks the tenth; with 9 it stays literal. In
   // "%1%10" the two placeholders give "1" and "10".
   EXPECT_EQ(MessageFormatter::ASPrint("%10-%1-%11", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), "10-1-11");
   EXPECT_EQ(MessageFormatter::ASPrint("%10", 1, 2, 3, 4, 5, 6, 7, 8, 9), "%10");
   EXPECT_EQ(MessageFormatter::ASPrint("%1%10", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), "110");
   // An index far too large for any argument list is left as written.
   EXPECT_EQ(MessageFormatter::ASPrint("%99999999999999999999", 1), "%99999999999999999999");
}

TEST(MessageFormatterTest, WithoutArgumentsOnlyEscapesChange)
{
   EXPECT_EQ(MessageFormatter::ASPrint("50%% of %1"), "50% of %1");
   EXPECT_EQ(MessageFormatter::ASPrint(""), "");
}

TEST(MessageFormatterTest, ArgumentsPrintByType)
{
   const char* nullText = nullptr;
   const Basalt::Object* nullObject = nullptr;
   Basalt::Ref<Named> named(new Named);
   EXPECT_EQ(MessageFormatter::ASPrint("%1 %2 %3", 42, -7L, uint64_t{18446744073709551615u}),
             "42 -7 18446744073709551615");
   EXPECT_EQ(MessageFormatter::ASPrint("%1 %2", true, false), "true false");
   // A null C string prints as "(null)", and a null Object pointer as "(null pointer)".
   EXPECT_EQ(MessageFormatter::ASPrint("[%1]", nullText), "[(null)]");
   EXPECT_EQ(MessageFormatter::ASPrint("[%1]", nullObject), "[(null pointer)]");
   EXPECT_EQ(MessageFormatter::ASPrint("[%1]", static_cast<const Basalt::Object*>(named.Get())), "[named-object]");
   EXPECT_EQ(MessageFormatter::ASPrint("[%1]", named), "[named-object]");
   EXPECT_EQ(MessageFormatter::ASPrint("[%1]", Point{3, 4}), "[(3,4)]");
   EXPECT_EQ(MessageFormatter::ASPrint("[%1]", Shapes::Circle{2}), "[circle r=2]");
   EXPECT_EQ(MessageFormatter::ASPrint("[%1]", "literal"), "[literal]");
}

TEST(MessageFormatterTest, ArgumentTextIsNotScannedForPlaceholders)
{
   // Substituted text is not scanned again, so the "%2" coming from an argument appears as-is.
   EXPECT_EQ(MessageFormatter::ASPrint("%1 %2", "%2", "x"), "%2 x");
   EXPECT_EQ(MessageFormatter::ASPrint("%1", "100%%"), "100%%");
}

} // namespace
