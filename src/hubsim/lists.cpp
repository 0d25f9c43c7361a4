/*
 * Makes new lists from old ones and leaves the input array untouched. WithItem copies any existing
 * array and appends one item; WithoutRef copies an array of references without those that point at
 * one identifier.
 */
#include "lists.h"

namespace HubSim {

Basalt::Ref<Orrery::DataArray> WithItem(const Orrery::Any* list, const Orrery::Type& element, Orrery::Any* item)
{
   Basalt::Ref<Orrery::DataArray> copy(new Orrery::DataArray(element));
   // Anything that is not a DataArray, null included, counts as an empty list, so the result then
   // holds only item.
   if (auto* items = dynamic_cast<const Orrery::DataArray*>(list)) {
      for (size_t i = 0; i < items->GetLength(); ++i) {
         copy->Append(items->GetItem(i));
      }
   }
   copy->Append(item);
   return copy;
}

Basalt::Ref<Orrery::DataArray> WithoutRef(const Orrery::Any* list, const std::string& moId)
{
   auto* items = dynamic_cast<const Orrery::DataArray*>(list);
   if (items == nullptr || items->GetElementType().GetKind() != Orrery::TypeKind::MoRef) {
      return nullptr;
   }
   Basalt::Ref<Orrery::DataArray> copy(new Orrery::DataArray(items->GetElementType()));
   for (size_t i = 0; i < items->GetLength(); ++i) {
      auto* ref = static_cast<Orrery::MoRef*>(items->GetItem(i));
      if (ref->GetId() != moId) {
         copy->Append(ref);
      }
   }
   // Null when no reference matched, so callers can tell that nothing changed.
   return copy->GetLength() != items->GetLength() ? copy : nullptr;
}

} // namespace HubSim
