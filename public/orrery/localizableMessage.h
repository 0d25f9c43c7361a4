#pragma once
// A message identified by a catalogue key, with its default text.

#include <orrery/dataObject.h>

namespace Orrery {

class LocalizableMessage : public DataObject {
public:
   LocalizableMessage() : DataObject(StaticType()) {}
   static const Type& StaticType();

   std::string GetKey() const { return GetValue<std::string>(0); }
   void SetKey(std::string key) { SetValue(0, std::move(key)); }
   std::string GetMessage() const { return GetValue<std::string>(1); }
   void SetMessage(std::string message) { SetValue(1, std::move(message)); }
};

} // namespace Orrery
