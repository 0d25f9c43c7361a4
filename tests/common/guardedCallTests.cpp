/*
 * Tests Dr::GuardedCall and the formatter proxies. GuardedCall runs a callable under a log prefix,
 * and the test code goes on normally after an exception is thrown inside it. A parameterized suite
 * throws one exception of each kind and checks the captured lines: first the prefixed text, then a
 * backtrace line for every kind except an Orrery fault, and last "Ignoring exception", all at
 * level 4. The other tests check the text that OrreryFormatterProxy and ExceptionFormatterProxy
 * give for objects, null, boxed values and exceptions.
 */
#include <support/logCapture.h>

#include <common/formatterProxy.h>
#include <common/guardedCall.h>

#include <basalt/exception.h>
#include <orrery/faults.h>
#include <orrery/formatObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using Basalt::Ref;
using TestSupport::LogCapture;
using ::testing::StartsWith;

// One row of the suite: name labels the instance and its listing, raise throws, firstLine is the
// expected first log message, and backtrace says whether a backtrace line sits between the first
// and last lines, making three lines instead of two.
struct ThrownCase {
   const char* name;
   std::function<void()> raise;
   std::string firstLine;
   bool backtrace;
};

// Listings, and so ctest's test names, show the case instead of its bytes.
void PrintTo(const ThrownCase& c, std::ostream* out)
{
   *out << c.name;
}

// A fault whose fields, not only its message, must reach the log.
Ref<Orrery::Fault::SystemError> FaultWithFields()
{
   // Called twice per run, once to throw and once to build the expected text, so both calls must
   // set the same fields for the two formatted forms to match.
   Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
   fault->SetFaultMessage("later");
   fault->SetReason("disk gone");
   return fault;
}

class GuardedCallTest : public ::testing::TestWithParam<ThrownCase> {};

TEST_P(GuardedCallTest, LogsAndDropsTheException)
{
   const ThrownCase& c = GetParam();
   LogCapture log;
   Dr::GuardedCall(log.Logger(), "Unexpected exception from callback", c.raise);
   const auto lines = log.Writer().Lines();
   // ASSERT, not EXPECT, because the checks below index lines[0] and lines[1].
   ASSERT_EQ(c.backtrace ? 3u : 2u, lines.size());
   EXPECT_EQ(c.firstLine, lines[0].message);
   if (c.backtrace) {
      EXPECT_THAT(lines[1].message, StartsWith("Backtrace: \n"));
   }
   // The closing line is checked through back(), so it is found at index 1 or 2 alike.
   EXPECT_EQ("Ignoring exception", lines.back().message);
   for (const auto& line : lines) {
      EXPECT_EQ(4, line.level);
   }
}

// The last lambda names each instance after its row, e.g.
// Exceptions/GuardedCallTest.LogsAndDropsTheException/Fault; the double thrown by "Other" is
// neither a fault nor a std::exception and is logged as "Unknown exception".
INSTANTIATE_TEST_SUITE_P(
   Exceptions, GuardedCallTest,
   ::testing::Values(
      ThrownCase{"Fault", [] { FaultWithFields()->Throw(); },
                 "Unexpected exception from callback: " + Orrery::FormatObject(FaultWithFields().Get()), false},
      ThrownCase{"StdException", [] { throw std::out_of_range("index 9"); },
                 "Unexpected exception from callback: index 9", true},
      ThrownCase{"RuntimeException", [] { throw Basalt::TimeoutException("too slow"); },
                 "Unexpected exception from callback: too slow", true},
      ThrownCase{"Other", [] { throw 3.5; }, "Unexpected exception from callback: Unknown exception", true}),
   [](const auto& info) { return std::string(info.param.name); });

TEST(GuardedCallQuietTest, CallWithoutExceptionLogsNothing)
{
   LogCapture log;
   bool called = false;
   Dr::GuardedCall(log.Logger(), "unused", [&] { called = true; });
   EXPECT_TRUE(called);
   // A call that returns normally leaves the capture empty, so the prefix text is never used.
   EXPECT_TRUE(log.Writer().Lines().empty());
}

TEST(FormatterProxyTest, ValuesPrintInTheirTextForm)
{
   Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
   fault->SetReason("gone");
   EXPECT_EQ(Orrery::FormatObject(fault.Get()), Dr::OrreryFormatterProxy(fault.Get()).ToString());
   // A null object gives the fixed text "(null pointer)" rather than failing.
   EXPECT_EQ("(null pointer)", Dr::OrreryFormatterProxy(nullptr).ToString());
   // ASPrint puts the proxy's text in place of %1; a boxed string prints inside double quotes.
   EXPECT_EQ("value: \"x\"", Basalt::Service::MessageFormatter::ASPrint(
                                "value: %1", Dr::OrreryFormatterProxy(Orrery::Box(std::string("x")).Get())));
}

TEST(FormatterProxyTest, ExceptionsPrintByKind)
{
   Ref<Orrery::Fault::RequestCanceled> fault(new Orrery::Fault::RequestCanceled);
   const Orrery::Fault::RequestCanceled::Exception faultException(fault.Get());
   EXPECT_EQ(Orrery::FormatObject(fault.Get()), Dr::ExceptionFormatterProxy(faultException).ToString());

   const Basalt::SystemException system("open failed", 13);
   // A Basalt::SystemException prints its type, its quoted message and its code in parentheses.
   EXPECT_EQ("Basalt::SystemException \"open failed\" (13)", Dr::ExceptionFormatterProxy(system).ToString());

   const std::runtime_error other("disk full");
   // Any other std::exception prints "std::exception", its dynamic type name in single quotes,
   // then its quoted what().
   EXPECT_EQ("std::exception 'std::runtime_error' \"disk full\"", Dr::ExceptionFormatterProxy(other).ToString());
}

} // namespace
