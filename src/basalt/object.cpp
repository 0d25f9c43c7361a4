/*
 * Default text form of an object, its dynamic type name and address, and self-deletion for
 * ObjectImpl.
 */
#include <basalt/object.h>

#include <cstdio>
#include <typeinfo>

namespace Basalt {

std::string Object::ToString() const
{
   char address[32];
   std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
   return std::string(typeid(*this).name()) + "@" + address;
}

void ObjectImpl::Destroy()
{
   delete this;
}

} // namespace Basalt
