/*
 * Gives a data array the same text form as every other formatted value.
 */
#include <orrery/dataArray.h>

#include <orrery/formatObject.h>

namespace Orrery {

std::string DataArray::ToString() const
{
   return FormatObject(this);
}

} // namespace Orrery
