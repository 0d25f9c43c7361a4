/*
 * Turns a lazy array into an ordinary DataArray holding the same items, which also gives it a text
 * form.
 */
#include <orrery/lazyArray.h>

namespace Orrery {

Basalt::Ref<DataArray> LazyArray::ToDataArray() const
{
   Basalt::Ref<DataArray> array(new DataArray(GetElementType()));
   ForEach([&](Any* item) { array->Append(item); });
   return array;
}

std::string LazyArray::ToString() const
{
   return ToDataArray()->ToString();
}

// Any value that is not a lazy array comes back as it is, held by a Ref.
Basalt::Ref<Any> Materialise(Any* value)
{
   if (const auto* lazy = dynamic_cast<const LazyArray*>(value)) {
      return lazy->ToDataArray();
   }
   return Basalt::Ref<Any>(value);
}

} // namespace Orrery
