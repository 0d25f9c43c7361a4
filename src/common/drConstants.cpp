/*
 * Returns the full and short display names of the hub server and of the Keel component, each a
 * reference to a string that stays fixed for the life of the process.
 */
#include <common/drConstants.h>

namespace Dr {

namespace {
const std::string hubName = "Tandrel Hub Server";
const std::string hubShortName = "Hub";
const std::string keelName = "Tandrel DR";
const std::string keelShortName = "Keel";
} // namespace

const std::string& DrConstants::GetHubName()
{
   return hubName;
}

const std::string& DrConstants::GetHubShortName()
{
   return hubShortName;
}

const std::string& DrConstants::GetKeelName()
{
   return keelName;
}

const std::string& DrConstants::GetKeelShortName()
{
   return keelShortName;
}

} // namespace Dr
