#include "../discardPages.h"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace Orrery::Soap {

void DiscardPages(char* begin, char* end)
{
   static const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
   const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + pageSize - 1) / pageSize * pageSize;
   const uintptr_t last = reinterpret_cast<uintptr_t>(end) / pageSize * pageSize;
   if (first < last) {
      // Only a saving: where the system declines, the memory simply stays resident.
      (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
   }
}

} // namespace Orrery::Soap
