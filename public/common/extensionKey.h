#pragma once
// The extension key under which this DR server registers with the Hub and logs in to it.

#include <basalt/lock.h>
#include <basalt/object.h>

#include <string>

namespace Dr {

// "com.tandrel.hubDr": the key that every DR server shares, and the prefix of the identifiers of
// the message resources uploaded when registering.
const std::string& GetBaseResourceId();

// The key in use, from the process-wide ExtensionKey.
std::string GetExtensionKey();
// Throws Basalt::InvalidArgumentException ("Bad extension key format.") and keeps the key in use
// when key is not a Keel key.
void SetExtensionKey(const std::string& key);

// Whether key is the base key alone, or the base key, '-' and runs of letters and digits separated
// by one of "-|._", at most 80 characters long.
bool IsKeelKey(const std::string& key);

// The key in use, read and replaced from any thread.
class ExtensionKey : public Basalt::ObjectImpl {
public:
   // The process-wide key, made on first use.
   static ExtensionKey* GetInstance();

   // Reads the key from the "extension.key" setting; the base key when it is unset.
   ExtensionKey();

   std::string GetKey() const;
   // As SetExtensionKey.
   void SetKey(const std::string& key);

private:
   mutable Basalt::System::Mutex _mutex;
   std::string _key; // under _mutex
};

} // namespace Dr
