#pragma once
// Gives memory that is no longer read back to the system while the block that holds it stays
// allocated: a large message read once need not stay resident while its values are made.

#include <cstddef>

namespace Orrery::Soap {

// The whole pages within [begin, end) go back to the system; what they held reads as zeros from
// then on. Only for memory whose content nobody reads again; a range within one page does nothing.
void DiscardPages(char* begin, char* end);

} // namespace Orrery::Soap
