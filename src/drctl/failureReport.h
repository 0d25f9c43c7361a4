#pragma once
// The one line a person at the terminal sees for a failure. The library keeps its own account of
// a failure for the log, in its own words; drctl says it once, in plain words, with the fault type
// where there is one.

#include <exception>
#include <string>

namespace DrCtl {

// The plain text of error: a fault as "type: message" (a socket failure as the connection fault it
// stands for), a credentials-store fault in this platform's words, a refused certificate with the
// thumbprint that would be accepted.
std::string DescribeFailure(const std::exception_ptr& error);

// In a catch block: prints "drctl: " and the plain text of the exception being handled on standard
// error. Returns the exit code for it.
int ReportFailure();

} // namespace DrCtl
