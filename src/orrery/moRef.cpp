#include <orrery/moRef.h>

namespace Orrery {

std::string MoRef::ToString() const
{
   return "'" + _moType + ":" + _id + "'";
}

bool MoRef::AreEqual(const MoRef* a, const MoRef* b)
{
   if (a == nullptr || b == nullptr) {
      return a == b;
   }
   return a->_id == b->_id && a->_moType == b->_moType;
}

bool MoRef::Less::operator()(const MoRef* a, const MoRef* b) const
{
   // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
   return a->GetId() < b->GetId();
}

} // namespace Orrery
