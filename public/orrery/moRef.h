#pragma once
// References to managed objects: a managed type name and an identifier.

#include <orrery/any.h>

#include <string>

namespace Orrery {

class MoRef : public Any, public Basalt::ObjectImpl {
public:
   MoRef(std::string moType, std::string id) : _moType(std::move(moType)), _id(std::move(id)) {}

   const std::string& GetMoType() const { return _moType; }
   const std::string& GetId() const { return _id; }
   const Type& GetType() const override { return StaticType(); }
   static const Type& StaticType() { return Type::Primitive(TypeKind::MoRef); }
   // 'cairn.Task:T-4'
   std::string ToString() const override;

   // Same type and identifier; two nulls are equal.
   static bool AreEqual(const MoRef* a, const MoRef* b);

   // Orders references by identifier, byte by byte, for maps and sets.
   struct Less {
      bool operator()(const MoRef* a, const MoRef* b) const;
      bool operator()(const Basalt::Ref<MoRef>& a, const Basalt::Ref<MoRef>& b) const
      {
         return (*this)(a.Get(), b.Get());
      }
   };

private:
   const std::string _moType;
   const std::string _id;
};

} // namespace Orrery
