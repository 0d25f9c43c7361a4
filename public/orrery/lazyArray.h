#pragma once
// An array whose items are made only as someone goes through them: a large answer is written out
// item by item and never held whole. Whoever needs the array itself makes it once, with
// ToDataArray.

#include <orrery/dataArray.h>

#include <functional>

namespace Orrery {

class LazyArray : public Any, public Basalt::ObjectImpl {
public:
   explicit LazyArray(const Type& elementType) : _type(Type::ArrayOf(elementType)) {}

   const Type& GetType() const override { return _type; }
   const Type& GetElementType() const { return *_type.GetElementType(); }

   // Makes the items in order and hands each to take; an item the caller does not keep is gone once
   // take returns. Every pass makes the items anew.
   virtual void ForEach(const std::function<void(Any* item)>& take) const = 0;

   Basalt::Ref<DataArray> ToDataArray() const;
   std::string ToString() const override;

private:
   const Type& _type;
};

// value as it is, or, for a lazy array, the array its items make.
Basalt::Ref<Any> Materialise(Any* value);

} // namespace Orrery
