/*
 * Checks that a peer's reported product version reaches a required one, and throws a typed fault
 * when it does not. ParseProductVersion reads a text of the form "d.d" or "d.d.d", each part a
 * single digit, into three numbers. CheckVersion parses the found text into a ProductVersion,
 * compares it with the required one, logs the reason when it falls short or cannot be parsed, and
 * hands the fault to ThrowIncompatible. VerifyHubProductVersion first requires the hub's product
 * line id and only then checks its version; VerifyDrProductVersion checks the version alone.
 */
#include <common/productVersion.h>

#include <common/drConstants.h>

#include <drtypes/faults.h>

#include <regex>
#include <tuple>

namespace Dr {

namespace {

using Basalt::Service::LogInternal;

// The product line id VerifyHubProductVersion demands before it looks at the version.
const std::string hubProductLine = "hubd";

// A version with an absent part left at zero, so "7.1" compares as 7.1.0.
struct ProductVersion {
   unsigned major = 0;
   unsigned minor = 0;
   unsigned patch = 0;

   std::string ToString() const
   {
      return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
   }
   // Compares major first, then minor, then patch: 1.9.9 < 2.0.0, and 2.0.0 < 2.0.1.
   bool operator<(const ProductVersion& other) const
   {
      return std::tie(major, minor, patch) < std::tie(other.major, other.minor, other.patch);
   }
};

// Fills the fault with the peer's name, the found text as given and the required version, and
// throws its Exception; it never returns.
template <typename Fault>
[[noreturn]] void ThrowIncompatible(const std::string& name, const std::string& found, const std::string& required)
{
   Basalt::Ref<Fault> fault(new Fault);
   fault->SetName(name);
   fault->SetVersion(found);
   fault->SetRequiredVersion(required);
   fault->SetFaultMessage(name + " runs version '" + found + "'; required " + required);
   throw typename Fault::Exception(fault.Get());
}

// Returns when found is at least required; otherwise logs why and throws Fault.
template <typename Fault>
void CheckVersion(const std::string& shortName, const std::string& found, const ProductVersion& required,
                  const std::string& name, Basalt::Service::Logger* logger)
{
   ProductVersion parsed;
   // An unparsable text is logged and then thrown on like a version that is too low.
   if (!ParseProductVersion(found, parsed.major, parsed.minor, parsed.patch)) {
      LogInternal(logger, 3, "Can not parse %1 version %2; Required %3", shortName, found, required.ToString());
   } else if (!(parsed < required)) {
      return;
   } else {
      LogInternal(logger, 3, "Found %1 version %2; Required %3", shortName, parsed.ToString(), required.ToString());
   }
   ThrowIncompatible<Fault>(name, found, required.ToString());
}

} // namespace

// Accepts only single-digit parts: "1.2" and "1.2.3" match, while "10.2", "1.2." and "v1.2" do not
// and return false with the outputs untouched.
bool ParseProductVersion(const std::string& text, unsigned& major, unsigned& minor, unsigned& patch)
{
   static const std::regex pattern("^([[:digit:]])[\\.]([[:digit:]])([\\.]([[:digit:]]))??$");
   std::smatch match;
   if (!std::regex_match(text, match, pattern)) {
      return false;
   }
   // Each group holds exactly one digit, so subtracting '0' gives its value: "7" gives 7.
   major = static_cast<unsigned>(match[1].str()[0] - '0');
   minor = static_cast<unsigned>(match[2].str()[0] - '0');
   // Without a third part, patch keeps whatever the caller put in it; CheckVersion passes a zeroed
   // ProductVersion.
   if (match[4].matched && match[4].length() > 0) {
      patch = static_cast<unsigned>(match[4].str()[0] - '0');
   }
   return true;
}

void VerifyHubProductVersion(const Cairn::AboutInfo& about, unsigned major, unsigned minor, unsigned patch,
                             const std::string& name, Basalt::Service::Logger* logger)
{
   const std::string& shortName = DrConstants::GetHubShortName();
   const std::string productLine = about.GetProductLineId();
   // A server of another product line is refused with WrongServerType before its version is even
   // parsed.
   if (productLine != hubProductLine) {
      LogInternal(logger, 3, "%1 expected at %2. Found %3 instead.", shortName, name, productLine);
      Basalt::Ref<Fault::WrongServerType> fault(new Fault::WrongServerType);
      fault->SetReason(shortName + " expected at " + name);
      fault->SetFaultMessage(fault->GetReason());
      throw Fault::WrongServerType::Exception(fault.Get());
   }
   // For example, a hub reporting "6.5" against a required 6.5.1 is parsed as 6.5.0, found lower,
   // logged, and answered with IncompatibleHubFault.
   CheckVersion<Fault::IncompatibleHubFault>(shortName, about.GetVersion(), {major, minor, patch}, name, logger);
}

void VerifyDrProductVersion(const Dr::AboutInfo& about, unsigned major, unsigned minor, unsigned patch,
                            const std::string& name, Basalt::Service::Logger* logger)
{
   CheckVersion<Fault::IncompatibleDrFault>(DrConstants::GetKeelShortName(), about.GetVersion(), {major, minor, patch},
                                            name, logger);
}

} // namespace Dr
