#pragma once
// What a property monitor's callback was called with, one line a call: "vm-1 name=\"a\"" or
// "deleted vm-1". The functor shares the record, so a delivery that comes after the test's last
// look finds it intact.

#include <common/propertyMonitor.h>

#include <orrery/core/propertyCollector.h>
#include <orrery/formatObject.h>

#include <support/journal.h>
#include <support/threadWaits.h>

#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

inline std::string DescribeCall(Orrery::MoRef* object, Orrery::DataArray* changes, bool deleted)
{
   if (deleted) {
      return "deleted " + object->GetId();
   }
   std::string line = object->GetId();
   for (auto* change : Orrery::Core::ItemsOf<Orrery::Core::PropertyCollector::Change>(changes)) {
      line += " " + change->GetName() + "=" + Orrery::FormatObject(change->GetVal());
   }
   return line;
}

class CallbackRecord {
public:
   Dr::PropertyMonitor::StatusFunctor Functor()
   {
      return [state = _state](Orrery::MoRef* object, Orrery::DataArray* changes, bool deleted) {
         state->Add(DescribeCall(object, changes, deleted));
      };
   }

   void Record(const std::string& line) { _state->Add(line); }
   std::vector<std::string> Lines() { return _state->Events(); }
   bool WaitForCount(size_t count)
   {
      return Eventually([&] { return Lines().size() >= count; });
   }

private:
   const std::shared_ptr<Journal> _state = std::make_shared<Journal>();
};

} // namespace TestSupport
