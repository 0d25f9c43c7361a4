/*
 * Appends a process-wide counter, read and incremented atomically from 0, to prefix: "t" gives
 * "t0", then "t1".
 */
#include <common/uniqueMoid.h>

#include <basalt/atomic.h>

namespace Dr {

std::string UniqueMoid(const std::string& prefix)
{
   static Basalt::Atomic<uint64_t> counter(0);
   return prefix + std::to_string(counter.ReadAndIncrement());
}

} // namespace Dr
