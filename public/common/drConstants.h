#pragma once
// Product names that messages print.

#include <string>

namespace Dr {

class DrConstants {
public:
   static const std::string& GetHubName();
   static const std::string& GetHubShortName();
   static const std::string& GetKeelName();
   static const std::string& GetKeelShortName();
};

} // namespace Dr
