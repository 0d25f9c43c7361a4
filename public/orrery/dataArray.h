/*
 * DataArray keeps an ordered list of reference-counted values under an array type built from its
 * element type. Array<T> adds typed reading and appending over the same storage.
 */
#pragma once
// Reference-counted arrays of values.

#include <orrery/any.h>

#include <vector>

namespace Orrery {

class DataArray : public Any, public Basalt::ObjectImpl {
public:
   explicit DataArray(const Type& elementType) : _type(Type::ArrayOf(elementType)) {}

   const Type& GetType() const override { return _type; }
   const Type& GetElementType() const { return *_type.GetElementType(); }
   size_t GetLength() const { return _items.size(); }
   // at() throws std::out_of_range for an index at or past GetLength().
   Any* GetItem(size_t index) const { return _items.at(index).Get(); }
   void Append(Any* item) { _items.emplace_back(item); }
   std::string ToString() const override;

private:
   const Type& _type;
   std::vector<Basalt::Ref<Any>> _items;
};

// A DataArray whose items are all T.
template <typename T>
class Array : public DataArray {
public:
   Array() : DataArray(T::StaticType()) {}
   // The cast is unchecked. It holds only for items added through the typed Append, since
   // DataArray::Append takes any Any.
   T* Get(size_t index) const { return static_cast<T*>(GetItem(index)); }
   void Append(T* item) { DataArray::Append(item); }
};

} // namespace Orrery
