#include "inventoryFixture.h"
