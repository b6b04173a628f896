/* Hardware context ids of address spaces: the e500 definitions. */
#pragma once

#include <e500/mmu_context.h>
